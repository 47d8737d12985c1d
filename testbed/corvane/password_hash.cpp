/*
 * Makes and checks salted password digests held as one text of four fields separated by "$".
 * hash_password() writes the scheme, iteration count, salt and hex digest; verify_password()
 * splits that text and repeats the derivation with the stored count and salt. The salt goes into
 * the derivation as its hex characters, undecoded, on both sides.
 */
#include "password_hash.h"

#include "ids.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace standin {
namespace {

// Applies to new digests only: the count is stored with each one, so changing it leaves earlier
// digests verifiable.
constexpr int ITERATIONS = 20000;
constexpr std::size_t DIGEST_SIZE = 32;

std::string pbkdf2_hex(std::string_view password, std::string_view salt, int iterations) {
    unsigned char digest[DIGEST_SIZE];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), DIGEST_SIZE,
                          digest) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        s = s.substr(at + 1);
    }
}

}  // namespace

std::string hash_password(std::string_view password) {
    const std::string salt = random_hex(16);
    return "pbkdf2-sha256$" + std::to_string(ITERATIONS) + "$" + salt + "$" +
           pbkdf2_hex(password, salt, ITERATIONS);
}

bool verify_password(std::string_view password, std::string_view stored) {
    const auto parts = split(stored, '$');
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") {
        return false;
    }
    int iterations = 0;
    const auto [end, error] =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    // The whole field must be a number, so "20000x" is refused; the upper bound limits how long
    // one check can run.
    if (error != std::errc{} || end != parts[1].data() + parts[1].size() || iterations < 1 ||
        iterations > 10'000'000) {
        return false;
    }
    const std::string computed = pbkdf2_hex(password, parts[2], iterations);
    // Sizes are compared first because CRYPTO_memcmp reads that many bytes from both sides.
    return computed.size() == parts[3].size() &&
           CRYPTO_memcmp(computed.data(), parts[3].data(), computed.size()) == 0;
}

}  // namespace standin
