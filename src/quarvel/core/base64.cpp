/*
 * Encodes bytes as padded Base64, three at a time into four characters, then handles the one or
 * two bytes left over.
 */
#include "quarvel/core/base64.h"

#include <cstdint>

namespace quarvel {

std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Rounds up to whole groups: 4 bytes need 4 * (6 / 3) = 8 characters.
    encoded.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Going through unsigned char stops bytes above 127 from sign-extending over their
        // neighbours' bits.
        std::uint32_t group =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
            static_cast<unsigned char>(bytes[i + 2]);
        encoded += ALPHABET[group >> 18 & 63];
        encoded += ALPHABET[group >> 12 & 63];
        encoded += ALPHABET[group >> 6 & 63];
        encoded += ALPHABET[group & 63];
    }
    // Missing bytes count as zero bits and "=" fills the group: "M" (0x4D) gives indices 19 and
    // 16, hence "TQ==".
    if (std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                              << 16;
        if (left == 2) {
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        encoded += ALPHABET[group >> 18 & 63];
        encoded += ALPHABET[group >> 12 & 63];
        encoded += left == 2 ? ALPHABET[group >> 6 & 63] : '=';
        encoded += '=';
    }
    return encoded;
}

}  // namespace quarvel
