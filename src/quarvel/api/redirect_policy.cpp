/*
 * Judges a redirect from its status code and from two origins that are already parsed, and words
 * the two failures; it sends nothing and keeps no state.
 */
#include "quarvel/api/redirect_policy.h"

#include <algorithm>
#include <cctype>

#include "quarvel/core/quoted.h"

namespace quarvel {
namespace {

// The four-iterator std::equal also compares the lengths, so a host that merely begins with the
// other does not match. The casts matter because std::tolower is undefined for a negative char.
bool same_host(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

bool is_followed_redirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool redirect_keeps_method(long code) {
    return code == 307 || code == 308;
}

bool redirect_allowed(const UrlOrigin& request, const UrlOrigin& target) {
    // The scheme is compared without case too, so "HTTPS" passes.
    return same_host(target.scheme, "https") && same_host(target.host, request.host) &&
           target.port == request.port;
}

std::string refused_redirect_detail(const std::optional<UrlOrigin>& target) {
    const std::string shown =
        target ? quoted(target->scheme + "://" + target->host + ":" + std::to_string(target->port))
               : std::string("an unreadable location");
    return "the reply redirects to " + shown +
           ", which is refused: only HTTPS on the same host and port is followed";
}

std::string too_many_redirects_detail() {
    return "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed";
}

}  // namespace quarvel
