/*
 * Reads the box's and the host's address from the whitespace-separated reply and lets only numeric
 * ones through; a reply that does not fit ends in a BoxCommandError.
 */
#include "quarvel/box/ssh_connection_addresses.h"

#include <vector>

#include "quarvel/box/ip_literal.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/text.h"

namespace quarvel {
namespace {

// Enough for any address; a longer reply is shown cut, the message stays one readable line.
constexpr size_t SHOWN_REPLY_CHARS = 64;

// A token of 70 characters is shown as its first 64 in quotes, followed by "...".
std::string shown(const std::string& token) {
    if (token.size() <= SHOWN_REPLY_CHARS) {
        return quoted(token);
    }
    return quoted(token.substr(0, SHOWN_REPLY_CHARS)) + "...";
}

// Returns a reference to its own argument, so `token` must outlive the use of the result.
const std::string& numeric_address(const std::string& token, const char* whose) {
    if (!is_ip_literal(token)) {
        throw BoxCommandError("Unable to read SSH connection information: " + std::string(whose) +
                              " address " + shown(token) + " is not a numeric IP address.");
    }
    return token;
}

}  // namespace

SshConnectionAddresses _ssh_connection_addresses(const std::optional<std::string>& output) {
    // Absent output is treated as empty text and so ends in the same error as too few tokens.
    std::vector<std::string> tokens = split_whitespace(output.value_or(""));
    if (tokens.size() < 3) {
        throw BoxCommandError(
            "Unable to read SSH connection information. Check boxLogin and boxPassword in "
            "quarvel.conf");
    }
    // For "A 50000 B 22" the box is B, token 2, and the host is A, token 0.
    return {numeric_address(tokens[2], "the box's"), numeric_address(tokens[0], "the host's")};
}

}  // namespace quarvel
