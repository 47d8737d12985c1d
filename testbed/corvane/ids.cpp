/*
 * Makes, normalizes and compares identifiers, and supplies digests and the current time. Random
 * and name-derived ids differ only in where their 16 bytes come from; braced() formats both. When
 * OpenSSL reports a failure the functions throw, so no id or token is built from unfilled bytes.
 */
#include "ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace standin {
namespace {

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

std::string braced(std::array<unsigned char, 16> bytes, unsigned version) {
    // Version and variant overwrite six bits of the input. With version 4, byte 6 of 0xab becomes
    // 0x4b, and byte 8 of 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | (version << 4));
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    const std::string h = hex(bytes.data(), bytes.size());
    return "{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
           h.substr(16, 4) + "-" + h.substr(20) + "}";
}

std::array<unsigned char, 32> sha256(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

}  // namespace

std::string random_braced_id() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return braced(bytes, 4);
}

std::string braced_id_from_name(std::string_view name) {
    const auto digest = sha256(name);
    std::array<unsigned char, 16> bytes{};
    // Keeps the first 16 of the 32 digest bytes. Standard version 5 ids use SHA-1 and a namespace,
    // so other generators give different ids for the same name. Changing the hash or the cut would
    // change the id of every name.
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    return braced(bytes, 5);
}

std::string strip_braces(std::string_view id) {
    // Removes one pair at most: "{{a}}" becomes "{a}", and "{a" stays as it is.
    if (id.size() >= 2 && id.front() == '{' && id.back() == '}') {
        id = id.substr(1, id.size() - 2);
    }
    return std::string(id);
}

bool same_id(std::string_view a, std::string_view b) {
    const std::string x = strip_braces(a);
    const std::string y = strip_braces(b);
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char c, char d) {
        return std::tolower(static_cast<unsigned char>(c)) ==
               std::tolower(static_cast<unsigned char>(d));
    });
}

std::string random_hex(std::size_t n_bytes) {
    // The result has two digits per byte, so 16 bytes give 32 characters.
    std::string bytes(n_bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n_bytes)) !=
        1) {
        throw std::runtime_error("no random bytes");
    }
    return hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string sha256_hex(std::string_view data) {
    const auto digest = sha256(data);
    return hex(digest.data(), digest.size());
}

// Wall-clock time since the Unix epoch; it can jump when the system clock is set.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace standin
