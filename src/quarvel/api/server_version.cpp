/*
 * Turns a dotted version text into four numbers and back, checking the count of parts before
 * converting any of them, so a text of the wrong shape is reported whole.
 */
#include "quarvel/api/server_version.h"

#include <vector>

#include "quarvel/api/json_reply.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"

namespace quarvel {
namespace {

std::vector<std::string> split_at_dots(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        // At the last part dot is npos, so the count is huge and substr stops at the end of the
        // text. Empty parts are kept: "5..1" gives "5", "" and "1", and an empty text gives one
        // empty part.
        parts.emplace_back(text.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

}  // namespace

ServerVersion ServerVersion::parse(std::string_view text) {
    auto parts = split_at_dots(text);
    if (parts.size() != 4) {
        throw ValueError("Server version " + quoted(text) + " does not have four parts");
    }
    // The same conversion as every number of a reply: decimal text, sign and blanks allowed.
    auto number = [](const std::string& part) { return json_integer(nlohmann::json(part)); };
    return {number(parts[0]), number(parts[1]), number(parts[2]), number(parts[3])};
}

std::string ServerVersion::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
           std::to_string(build);
}

}  // namespace quarvel
