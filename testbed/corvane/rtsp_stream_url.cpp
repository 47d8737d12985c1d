/*
 * Turns a request URL into a StreamRequest, or into the base URL to which a client adds the
 * track's control part. Both ways cut that part out first. parse_stream_url() then splits path
 * from query, decodes the path into the camera and checks the values of the query; one bad value
 * refuses the whole URL.
 */
#include "rtsp_stream_url.h"

#include "url.h"

#include <charconv>

namespace standin {
namespace {

// Must agree with the "a=control:trackID=0" line of the session description, which clients append
// to the Content-Base.
constexpr std::string_view CONTROL = "/trackID=0";

// Splits "scheme://authority/path?query" into what follows the authority.
std::string_view after_authority(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return url;
    }
    const auto slash = url.find('/', scheme + 3);
    return slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
}

std::string without_control(std::string_view text) {
    std::string out(text);
    const auto at = out.find(CONTROL);
    if (at != std::string::npos) {
        out.erase(at, CONTROL.size());
    }
    return out;
}

}  // namespace

std::optional<StreamRequest> parse_stream_url(std::string_view url) {
    // The control part goes before the split at '?': "/cam?stream=1/trackID=0" would otherwise
    // give stream the value "1/trackID=0" and be refused.
    const std::string rest = without_control(after_authority(url));
    const auto question = rest.find('?');
    std::string_view path = std::string_view(rest).substr(0, question);
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    auto camera = percent_decode(path, false);
    // Checked after decoding, so that an escaped slash (%2F) is refused like a plain one.
    if (!camera || camera->empty() || camera->find('/') != std::string::npos) {
        return std::nullopt;
    }
    if (camera->size() > 2 && camera->front() == '{' && camera->back() == '}') {
        *camera = camera->substr(1, camera->size() - 2);
    }
    StreamRequest request;
    request.camera = std::move(*camera);
    if (question == std::string::npos) {
        return request;
    }
    const auto query = parse_form(std::string_view(rest).substr(question + 1));
    if (!query) {
        return std::nullopt;
    }
    if (const auto it = query->find("stream"); it != query->end()) {
        if (it->second != "0" && it->second != "1") {
            return std::nullopt;
        }
        request.kind = it->second == "0" ? StreamKind::primary : StreamKind::secondary;
        request.has_query = true;
    }
    if (const auto it = query->find("pos"); it != query->end()) {
        std::int64_t pos = 0;
        const auto& text = it->second;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pos);
        // from_chars stops at the first character that is no digit, so "12x" is caught only by
        // comparing `end`; a number too large for 64 bits sets `error`.
        if (text.empty() || error != std::errc{} || end != text.data() + text.size() || pos < 0) {
            return std::nullopt;
        }
        request.pos_ms = pos;
        request.has_query = true;
    }
    return request;
}

std::string content_base(std::string_view url) {
    std::string base = without_control(url.substr(0, url.find('?')));
    if (base.empty() || base.back() != '/') {
        base += '/';
    }
    return base;
}

}  // namespace standin
