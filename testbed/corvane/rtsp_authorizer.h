// Who may open a stream: a request with the API's session token as a bearer token, or with the API
// user's Basic credentials. Verified Basic credentials are remembered for a while (as a digest),
// since RTSP clients send them with every request and the stored password digest is slow to check
// by design.
#pragma once

#include "server_settings.h"
#include "session_store.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace standin {

class RtspAuthorizer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes REMEMBER{5};
    static constexpr std::size_t MAX_REMEMBERED = 64;

    RtspAuthorizer(const SessionStore& sessions, const std::vector<UserSetting>& users)
        : _sessions(sessions), _users(users) {}

    // Whether the request's Authorization header value (nullptr: none) grants access.
    bool allows(const std::string* authorization, Clock::time_point now = Clock::now());

private:
    bool check_basic(std::string_view encoded) const;

    const SessionStore& _sessions;
    const std::vector<UserSetting>& _users;
    std::map<std::string, Clock::time_point> _remembered;  // digest of the header -> verified at
};

}  // namespace standin
