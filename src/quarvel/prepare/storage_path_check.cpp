/*
 * Gives the first reason why a storage may not be used, or nothing if there is none. The url is
 * examined before the server id, and within the url the characters come before the path's
 * structure.
 */
#include "quarvel/prepare/storage_path_check.h"

#include <algorithm>
#include <string_view>

#include "quarvel/core/quoted.h"

namespace quarvel {
namespace {

bool is_control(char c) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // the cast keeps non-ASCII names acceptable.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool is_plain_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Counts the path's components; false when one of them is "." or "..".
bool count_components(std::string_view path, int& count) {
    count = 0;
    while (!path.empty()) {
        size_t end = path.find('/');
        std::string_view component = path.substr(0, end);
        if (component == "." || component == "..") {
            return false;
        }
        // Leading, doubled and trailing slashes give empty components, which do not count:
        // "/a//b/" has 2 and "//" has 0, so the latter is refused as the root.
        count += component.empty() ? 0 : 1;
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    }
    return true;
}

std::optional<std::string> unsafe_url_reason(const std::string& url) {
    if (std::any_of(url.begin(), url.end(), is_control)) {
        return "its path holds control characters";
    }
    if (!url.starts_with('/')) {
        return "its path is not absolute";
    }
    int components = 0;
    if (!count_components(url, components)) {
        return "its path has \".\" or \"..\" components";
    }
    if (components == 0) {
        return "its path is the root directory";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> _unsafe_storage_reason(const Storage& storage) {
    if (auto reason = unsafe_url_reason(storage.url)) {
        return reason;
    }
    // all_of is true for an empty range, so an empty server id is accepted.
    if (!std::all_of(storage.serverId.begin(), storage.serverId.end(), is_plain_name_char)) {
        return "its server id " + quoted(storage.serverId) +
               " is not a plain name of letters, digits, \"-\" and \"_\"";
    }
    return std::nullopt;
}

}  // namespace quarvel
