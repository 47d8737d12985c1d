/*
 * Turns the settings into the tool's argument vector, logs it, starts the tool and ties the
 * process to the returned object. The flag for the secondary stream is consulted for rates, files
 * and periods alike, so that stream is described in full or not at all. The free-form extra
 * arguments are decoded as UTF-8, cut at white space and put last.
 */
#include "quarvel/load/test_camera_runner.h"

#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/load/tool_launch.h"

namespace quarvel {
namespace {

// Besides the space, the range 0x1C to 0x20 takes in four separator control characters.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `at` and its length in bytes; a byte that starts no valid sequence is
// taken alone (it is never white space).
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t at) {
    // Through unsigned char, since a plain char may be negative for bytes from 0x80 up.
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return {lead, 1};
    }
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Rejects stray continuation bytes, the leads C0 and C1 that only begin overlong forms, leads
    // beyond U+10FFFF, and a sequence cut off by the end of the text.
    if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) {
        return {0xFFFD, 1};
    }
    // Keeps the payload bits of the lead byte: five for a length of 2, four for 3, three for 4.
    char32_t code = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        // Each further byte adds six bits: E3 80 80 goes 0x3, 0xC0, 0x3000, the ideographic space,
        // which splits.
        code = (code << 6) | (next & 0x3F);
    }
    return {code, length};
}

}  // namespace

std::vector<std::string> _split_at_white_space(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (size_t at = 0; at < text.size();) {
        auto [code, length] = code_point_at(text, at);
        if (is_white_space(code)) {
            // Leading white space and runs of it thus yield no empty pieces.
            if (!piece.empty()) {
                pieces.push_back(std::move(piece));
                // A moved-from string has no specified content, so it is emptied before reuse.
                piece.clear();
            }
        } else {
            // Copies the original bytes, so invalid ones reach the piece unchanged and not as
            // U+FFFD.
            piece.append(text.substr(at, length));
        }
        at += length;
    }
    if (!piece.empty()) {
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::vector<std::string> _fennick_args(const TestCameraRunnerSettings& settings,
                                       const std::string& local_ip, long long primary_fps,
                                       long long secondary_fps, long long count) {
    const bool secondary = settings.enable_secondary_stream;
    std::vector<std::string> argv = {settings.fennick_bin, "--local-interface=" + local_ip, "--pts",
                                     "--fps-primary", std::to_string(primary_fps)};
    if (secondary) {
        argv.insert(argv.end(), {"--fps-secondary", std::to_string(secondary_fps)});
    } else {
        argv.push_back("--no-secondary");
    }
    // The quotes are part of the argument: the tool reads them to delimit the paths.
    std::string files = "files=\"" + settings.test_file_high_resolution + "\"";
    if (secondary) {
        files += ";secondary-files=\"" + settings.test_file_low_resolution + "\"";
    }
    // Files and count travel as one argument, for example files="a";secondary-files="b";count=4,
    // or files="a";count=4 without a secondary stream.
    argv.push_back(files + ";count=" + std::to_string(count));
    // The period for the secondary stream is given only when that stream exists.
    if (settings.unloop_via_fennick) {
        argv.insert(argv.end(), {"--unloop-pts", "--shift-pts-primary-period-us",
                                 std::to_string(settings.test_file_high_period_us)});
        if (secondary) {
            argv.insert(argv.end(), {"--shift-pts-secondary-period-us",
                                     std::to_string(settings.test_file_low_period_us)});
        }
    }
    if (!settings.fennick_frame_log_file.empty()) {
        argv.insert(argv.end(), {"--frame-log", settings.fennick_frame_log_file});
    }
    // Each piece becomes an argument of its own, so quotes in the setting do not hold words
    // together.
    for (std::string& extra : _split_at_white_space(settings.fennick_extra_args)) {
        argv.push_back(std::move(extra));
    }
    return argv;
}

TestCameraRunning test_camera_running(const TestCameraRunnerSettings& settings,
                                      const std::string& local_ip, long long primary_fps,
                                      long long secondary_fps, long long count) {
    std::vector<std::string> argv =
        _fennick_args(settings, local_ip, primary_fps, secondary_fps, count);
    // Logged ahead of the start, so a failed start still leaves its command in the log.
    log::write(_tool_command_log_entry("fennick", argv));
    StartOptions options;
    if (!settings.fennick_output_file.empty()) {
        // One open file for both streams keeps them in the order the tool writes them.
        options.stdout_route = OutputRoute::file(settings.fennick_output_file);
        options.stderr_route = OutputRoute::file(settings.fennick_output_file);
    }
    ChildProcess process =
        _start_tool<FennickError>(argv, options, "Unable to spawn virtual cameras: ");
    // The wrapper takes over the process at once, and its destructor ends the tool when the
    // returned object goes.
    return TestCameraRunning(TerminatingChild(std::move(process)));
}

}  // namespace quarvel
