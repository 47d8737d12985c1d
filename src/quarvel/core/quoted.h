#pragma once
// The quoted form in which messages show a value.

#include <string>
#include <string_view>

namespace quarvel {

// Single quotes, or double quotes when the text holds a single quote and no double quote;
// backslashes doubled, the enclosing quote escaped, control characters escaped
// (core/control_chars.h).
std::string quoted(std::string_view text);
// Exact-match overloads, so that std::quoted found by argument-dependent lookup never wins.
inline std::string quoted(const std::string& text) {
    return quoted(std::string_view(text));
}
inline std::string quoted(std::string& text) {
    return quoted(std::string_view(text));
}
inline std::string quoted(const char* text) {
    return quoted(std::string_view(text));
}

// What a message shows instead of a password or a session token.
inline constexpr std::string_view MASKED_SECRET = "********";

}  // namespace quarvel
