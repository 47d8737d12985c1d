/*
 * Decides from the Authorization header alone: a bearer token is looked up in the session store at
 * each request, Basic credentials are checked against the configured users. Successful Basic
 * checks are kept in a map under the SHA-256 of their encoded text, so repeats skip the password
 * hash until the entry expires. Failures are not kept, so a wrong password costs the full check
 * each time.
 */
#include "rtsp_authorizer.h"

#include "base64.h"
#include "password_hash.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace standin {
namespace {

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string digest(std::string_view text) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
           reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

}  // namespace

bool RtspAuthorizer::check_basic(std::string_view encoded) const {
    const auto decoded = base64_decode(encoded);
    if (!decoded) {
        return false;
    }
    // Splits at the first colon, so a password may contain more: "a:b:c" is user "a" with password
    // "b:c".
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string_view user = std::string_view(*decoded).substr(0, colon);
    const std::string_view password = std::string_view(*decoded).substr(colon + 1);
    return std::any_of(_users.begin(), _users.end(), [&](const UserSetting& known) {
        // The name is compared first, so the slow password check runs only for a user of that
        // name.
        return known.name == user && verify_password(password, known.password_hash);
    });
}

bool RtspAuthorizer::allows(const std::string* authorization, Clock::time_point now) {
    if (!authorization) {
        return false;
    }
    const std::string_view value = *authorization;
    if (istarts_with(value, "Bearer ")) {
        return _sessions.find(value.substr(7)).has_value();
    }
    if (!istarts_with(value, "Basic ")) {
        return false;
    }
    const std::string key = digest(value.substr(6));
    const auto known = _remembered.find(key);
    // The age counts from the last full check, not from the last use: a client that sends requests
    // constantly is still verified again after REMEMBER.
    if (known != _remembered.end() && now - known->second < REMEMBER) {
        return true;
    }
    if (!check_basic(value.substr(6))) {
        return false;
    }
    // Expired entries stay until they are overwritten or cleared here. Dropping them all bounds
    // the map, at the cost of one more slow check per client.
    if (_remembered.size() >= MAX_REMEMBERED) {
        _remembered.clear();
    }
    _remembered[key] = now;
    return true;
}

}  // namespace standin
