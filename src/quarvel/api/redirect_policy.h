#pragma once
// Which redirects the HTTPS transports follow. The login's body carries the password and every
// later request the session token, so a reply may move a request only within the server that
// was asked: to HTTPS on the same host and port. Any other target is an unusable reply, and
// nothing is sent there. Each transport reads the URLs with the parser that it connects with,
// so what is checked is what would be reached.

#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

// As many as libcurl's and WinHTTP's bound was: a loop ends as a transport failure.
inline constexpr int MAX_REDIRECTS = 10;

// Where a URL leads: its scheme, host (as the transport's parser gives it) and port (the
// scheme's own when the URL names none).
struct UrlOrigin {
    std::string scheme;
    std::string host;
    long port = 0;
};

// The statuses that move a request elsewhere when they name a Location.
bool is_followed_redirect(long code);
// 307 and 308 repeat the request with its method and body; 301, 302 and 303 turn a POST into a
// GET without a body, as libcurl and browsers do.
bool redirect_keeps_method(long code);
// True only for HTTPS on the host (case aside) and port of `request`.
bool redirect_allowed(const UrlOrigin& request, const UrlOrigin& target);

// The failure's words. A refused target is named by its origin only: its path and query are
// the peer's choice and may echo what the request carried.
std::string refused_redirect_detail(const std::optional<UrlOrigin>& target);
std::string too_many_redirects_detail();

}  // namespace quarvel
