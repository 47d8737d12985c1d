/*
 * Cuts one fuzz input into canned command outputs, which FuzzBox then replays to code that expects
 * a BoxConnection, matching each command sent against its rules.
 */
#include "support/fuzz_box.h"

namespace quarvel::fuzzing {

std::vector<std::optional<std::string>> split_parts(const uint8_t* data, size_t size,
                                                    size_t count) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::optional<std::string>> parts(count);
    for (size_t i = 0; i < count; ++i) {
        size_t end = input.find('\0');
        parts[i] = std::string(input.substr(0, end));
        // With a count of 3, "a\0b" leaves the third part absent, while "a\0" still yields a
        // present but empty second part.
        if (end == std::string_view::npos) {
            break;
        }
        input.remove_prefix(end + 1);
    }
    return parts;
}

FuzzBox::FuzzBox(std::vector<Rule> rules, const BoxAccessSettings& settings)
    : BoxConnection("10.0.0.2", "SSH", settings), rules_(std::move(rules)) {}

BoxConnectionResult FuzzBox::_run_command(const std::string& command_sent, int /*timeout_s*/,
                                          const ShOptions& options) const {
    for (const auto& [text, reply] : rules_) {
        if (command_sent.find(text) != std::string::npos) {
            if (!reply) {
                // Ends the search, so a later rule whose text also occurs in the command cannot
                // answer in its place.
                break;
            }
            _write_sink(options.stdout_sink, *reply);
            return {0, std::nullopt, command_sent};
        }
    }
    return {1, std::nullopt, command_sent};
}

void FuzzBox::_obtain_connection_addresses() {
    // Must stay the same as the address the constructor passes to BoxConnection.
    ip = "10.0.0.2";
    local_ip = "10.0.0.1";
}

}  // namespace quarvel::fuzzing
