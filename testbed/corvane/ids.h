// Identifiers the server hands out: ids in braces, session tokens, digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace standin {

// A random (version 4) id in braces, "{xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx}".
std::string random_braced_id();

// The same name always gives the same id: a camera saved twice under one physical id stays one
// camera.
std::string braced_id_from_name(std::string_view name);

// "{abc}" -> "abc"; a text without braces is returned unchanged.
std::string strip_braces(std::string_view id);

// Lower-case ids compare equal whatever the braces and case: "{ABC}" matches "abc".
bool same_id(std::string_view a, std::string_view b);

// Hex text of n random bytes from the system's CSPRNG.
std::string random_hex(std::size_t n_bytes);

std::string sha256_hex(std::string_view data);

std::int64_t now_ms();

}  // namespace standin
