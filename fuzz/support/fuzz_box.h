#pragma once
// What the box-output fuzz targets share: the fuzz input cut into the outputs of several
// commands, and a box connection that answers each command with one of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvel/box/box_connection.h"

namespace quarvel::fuzzing {

// The input split at NUL bytes into `count` parts. A part the input does not reach is
// absent: its command fails (exit status 1, no output).
std::vector<std::optional<std::string>> split_parts(const uint8_t* data, size_t size, size_t count);

// A box whose commands are answered by the first rule whose text occurs in the command sent;
// an absent reply, or a command no rule names, exits with status 1 and prints nothing.
class FuzzBox : public BoxConnection {
public:
    using Rule = std::pair<std::string, std::optional<std::string>>;
    explicit FuzzBox(std::vector<Rule> rules, const BoxAccessSettings& settings = {});

protected:
    BoxConnectionResult _run_command(const std::string& command_sent, int timeout_s,
                                     const ShOptions& options) const override;
    void _obtain_connection_addresses() override;

private:
    std::vector<Rule> rules_;
};

}  // namespace quarvel::fuzzing
