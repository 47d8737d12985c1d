// The stream reader's lines: the line matcher against the regex engine running its patterns
// as written (they must agree on every valid UTF-8 line), and the frame source reading the
// whole input as the reader's output.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/utf8.h"
#include "quarvel/load/dorvik_frame_source.h"
#include "quarvel/load/dorvik_line_patterns.h"
#include "support/lib/dorvik_reference_matcher.h"

namespace {

using quarvel::DorvikLineKind;

// Lines longer than this are left to the matcher alone: the engine's backtracking on them
// would cost more than the check is worth.
constexpr size_t MAX_REFERENCE_LINE_BYTES = 2048;

[[noreturn]] void fail(const char* what, std::string_view line) {
    std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(line.size()), line.data());
    std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

void check_line(std::string_view line) {
    static quarvel::DorvikLinePatterns patterns;
    static quarvel::testkit::DorvikReferenceMatcher reference;
    quarvel::DorvikLineMatch match = patterns.match(line);
    if (!inside(match.group, line) || !inside(match.timestamp_digits, line)) {
        fail("a group outside its line", line);
    }
    // Digits of other scripts have values too; the plain ones are easy to check.
    bool plain_digits =
        match.timestamp_digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (match.kind == DorvikLineKind::frame && match.timestamp_fits && plain_digits) {
        if (std::to_string(match.timestamp) != std::string(match.timestamp_digits.substr(std::min(
                                                   match.timestamp_digits.find_first_not_of('0'),
                                                   match.timestamp_digits.size() - 1)))) {
            fail("timestamp differs from its digits", line);
        }
    }
    if (line.size() > MAX_REFERENCE_LINE_BYTES || quarvel::find_invalid_utf8(line)) {
        return;
    }
    quarvel::testkit::DorvikReferenceMatcher::Result expected = reference.match(line);
    if (expected.decided &&
        (match.kind != expected.kind || std::string(match.group) != expected.group ||
         std::string(match.timestamp_digits) != expected.timestamp)) {
        fail("matcher and regex engine differ", line);
    }
}

// The whole input as the reader's output, read until the source gives up.
void read_frames(const uint8_t* data, size_t size) {
    int fd = ::memfd_create("dorvik-output", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        std::perror("memfd");
        std::abort();
    }
    {
        // No time between valid lines is allowed, so the end of the input ends the source at
        // once instead of after the usual wait.
        quarvel::DorvikFrameSource source(fd, {"", 0});
        try {
            for (;;) {
                quarvel::DorvikFrame frame = source.next();
                if (frame.stream_id.empty()) {
                    std::fprintf(stderr, "a frame without a stream id\n");
                    std::abort();
                }
            }
        } catch (const quarvel::DorvikError&) {
        } catch (const quarvel::ValueError&) {
            // a line that is no UTF-8
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        size_t end = input.find('\n');
        check_line(input.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        input.remove_prefix(end + 1);
    }
    read_frames(data, size);
    return 0;
}
