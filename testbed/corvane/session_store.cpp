/*
 * Holds the sessions in memory, oldest first, and rewrites the whole file whenever one is created
 * or removed. The token itself leaves create() once; find() and remove() hash what they are given
 * and compare digests.
 */
#include "session_store.h"

#include "ids.h"
#include "json_file.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

namespace standin {
namespace {

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing doesn't tell how much of
// a digest matched. It needs equal lengths, hence the size check first.
bool digest_equals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

SessionStore::SessionStore(std::filesystem::path file) : _file(std::move(file)) {
    const auto json = read_json_file(_file);
    // No file yet means no sessions, not an error.
    if (!json) {
        return;
    }
    try {
        for (const auto& entry : json->at("sessions")) {
            _sessions.push_back({entry.at("tokenSha256").get<std::string>(),
                                 entry.at("user").get<std::string>(),
                                 entry.at("createdMs").get<std::int64_t>()});
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("bad session file " + _file.string() + ": " + e.what());
    }
}

std::string SessionStore::create(const std::string& user) {
    std::string token = random_hex(24);
    // New sessions go to the back, so the first is the oldest. With 1000 held, one goes and the
    // new one makes 1000 again.
    if (_sessions.size() >= MAX_SESSIONS) {
        _sessions.erase(_sessions.begin());
    }
    _sessions.push_back({sha256_hex(token), user, now_ms()});
    try {
        save();
    } catch (...) {
        // The caller gets no token when saving fails, so its session must not stay in memory
        // either.
        _sessions.pop_back();
        throw;
    }
    return token;
}

std::optional<Session> SessionStore::find(std::string_view token) const {
    if (token.empty()) {
        return std::nullopt;
    }
    const std::string digest = sha256_hex(token);
    for (const auto& session : _sessions) {
        if (digest_equals(session.token_digest, digest)) {
            return session;
        }
    }
    return std::nullopt;
}

bool SessionStore::remove(std::string_view token) {
    const std::string digest = sha256_hex(token);
    const auto it = std::find_if(_sessions.begin(), _sessions.end(), [&](const Session& s) {
        return digest_equals(s.token_digest, digest);
    });
    // An unknown token leaves the file unwritten.
    if (it == _sessions.end()) {
        return false;
    }
    _sessions.erase(it);
    save();
    return true;
}

// Writes the sessions in their order in memory; the constructor reads them back the same way, so
// the oldest is still first after a restart.
void SessionStore::save() const {
    nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
    for (const auto& s : _sessions) {
        sessions.push_back(
            {{"tokenSha256", s.token_digest}, {"user", s.user}, {"createdMs", s.created_ms}});
    }
    write_json_file(_file, {{"sessions", sessions}});
}

}  // namespace standin
