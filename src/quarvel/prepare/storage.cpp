/*
 * Turns one JSON entry of the server's storage list into a Storage. Small readers fetch a member,
 * check its type and throw their own errors, which the constructor wraps into a single
 * ServerApiError. The storage id and the status flags are not kept: they are examined once and
 * folded, with the free space, into the initialized flag.
 */
#include "quarvel/prepare/storage.h"

#include "quarvel/api/json_reply.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {
namespace {

// Returns a reference into the given JSON, so the result is valid only as long as that entry
// lives.
const nlohmann::json& member(const nlohmann::json& raw, const char* name) {
    if (!raw.is_object()) {
        throw ValueError("storage entry is not an object");
    }
    auto found = raw.find(name);
    if (found == raw.end()) {
        throw KeyError(name);
    }
    return *found;
}

// Sizes come as JSON numbers or as decimal texts, depending on the server version.
long long integer_member(const nlohmann::json& raw, const char* name) {
    return json_integer(member(raw, name));
}

std::string text_member(const nlohmann::json& raw, const char* name) {
    const nlohmann::json& value = member(raw, name);
    if (!value.is_string()) {
        throw ValueError(std::string("not a text: ") + name);
    }
    return value.get<std::string>();
}

bool flag_member(const nlohmann::json& raw, const char* name) {
    const nlohmann::json& value = member(raw, name);
    if (!value.is_boolean()) {
        throw ValueError(std::string("not a truth value: ") + name);
    }
    return value.get<bool>();
}

std::string server_id(const nlohmann::json& raw) {
    // An absent id becomes "{}", which the cut below turns into an empty id, while "{ab}" becomes
    // "ab".
    std::string text = raw.is_object() && raw.contains("serverId") ? text_member(raw, "serverId")
                                                                   : std::string("{}");
    // The id comes in braces; a text too short to carry them gives an empty id.
    return text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
}

}  // namespace

std::string _uuid_hex_digits(std::string_view text) {
    // Braces are stripped from each end separately, so they need not be paired.
    while (!text.empty() && (text.front() == '{' || text.front() == '}')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == '{' || text.back() == '}')) {
        text.remove_suffix(1);
    }
    std::string digits;
    for (char c : text) {
        if (c == '-') {
            continue;
        }
        // The cast matters because std::isxdigit has undefined behaviour for negative values,
        // which a plain char can hold.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw ValueError("badly formed hexadecimal UUID string");
        }
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (digits.size() != 32) {
        throw ValueError("badly formed hexadecimal UUID string");
    }
    return digits;
}

bool _storage_status_has_flag(std::string_view status, std::string_view flag) {
    if (status.empty() || status == "none") {
        return false;
    }
    size_t begin = 0;
    while (true) {
        size_t end = status.find('|', begin);
        // Whole pieces are compared, so a flag that is part of a longer one does not match. For
        // "a|b" the pieces are "a" (begin 0, end 1) and "b" (begin 2, no further bar).
        if (status.substr(begin, end == std::string_view::npos ? end : end - begin) == flag) {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        begin = end + 1;
    }
}

Storage::Storage(const nlohmann::json& raw) {
    try {
        url = text_member(raw, "url");
        free_space = integer_member(raw, "freeSpace");
        reserved_space = integer_member(raw, "reservedSpace");
        is_used_for_writing = flag_member(raw, "isUsedForWriting");
        capacity = integer_member(raw, "totalSpace");
        serverId = server_id(raw);
        // An id of 32 zeros is well formed and does not throw; it just leaves the storage
        // uninitialized.
        bool real_id = _uuid_hex_digits(text_member(raw, "storageId")) != std::string(32, '0');
        bool being_checked =
            _storage_status_has_flag(text_member(raw, "storageStatus"), "beingChecked");
        initialized = real_id && !being_checked && free_space >= 0;
    } catch (const std::exception&) {
        throw ServerApiError("Incorrect Storage info received from the Server.",
                             std::current_exception());
    }
}

}  // namespace quarvel
