// Login sessions: bearer tokens handed out by login/sessions. Only their SHA-256 digests are kept,
// in var/sessions.json, so a token stays valid across a restart of the server without the file
// holding anything a reader could log in with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct Session {
    std::string token_digest;
    std::string user;
    std::int64_t created_ms = 0;
};

class SessionStore {
public:
    static constexpr std::size_t MAX_SESSIONS = 1000;

    // Loads the file when present; throws std::runtime_error when it is malformed.
    explicit SessionStore(std::filesystem::path file);

    // A new token for the user, saved before it is returned (the oldest session goes when there
    // are MAX_SESSIONS). Throws std::runtime_error when the file cannot be written.
    std::string create(const std::string& user);

    // The session of a token, or none.
    std::optional<Session> find(std::string_view token) const;

    // Ends a session; false when the token has none.
    bool remove(std::string_view token);

private:
    void save() const;

    std::filesystem::path _file;
    std::vector<Session> _sessions;
};

}  // namespace standin
