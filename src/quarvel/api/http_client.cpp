#include "quarvel/api/http_client.h"

// The request itself is the host's: libcurl in posix/http_transport.cpp, WinHTTP in
// windows/http_transport.cpp.
namespace quarvel {

std::string _reason_phrase(std::string_view status_line) {
    while (!status_line.empty() && (status_line.back() == '\n' || status_line.back() == '\r')) {
        status_line.remove_suffix(1);
    }
    // "HTTP/1.1 SP code SP reason"; the reason may hold blanks of its own.
    size_t first_blank = status_line.find(' ');
    if (first_blank == std::string_view::npos) {
        return {};
    }
    size_t second_blank = status_line.find(' ', first_blank + 1);
    if (second_blank == std::string_view::npos) {
        return {};
    }
    return std::string(status_line.substr(second_blank + 1));
}

HttpClient::Reply HttpClient::get(const HttpRequest& request) const {
    return perform(request, nullptr);
}

HttpClient::Reply HttpClient::post(const HttpRequest& request, std::string_view body) const {
    return perform(request, &body);
}

}  // namespace quarvel
