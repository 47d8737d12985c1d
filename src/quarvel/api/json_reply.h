#pragma once
// Reading the server's JSON replies. A missing member gives KeyError with its name, a value
// of the wrong kind or one that does not convert gives ValueError, so that the top level
// renders them as "Missing key: ..." and "Invalid value: ...".

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quarvel {

// Far deeper than any reply of the server, and shallow enough for the recursive walks over a
// reply (masking, dump) never to run out of stack.
inline constexpr int MAX_JSON_REPLY_DEPTH = 64;

// Throws nlohmann::json::parse_error for a body that is not UTF-8 JSON, for one with a
// number beyond every double, and for one whose arrays and objects nest deeper than
// MAX_JSON_REPLY_DEPTH.
nlohmann::json parse_json_reply(std::string_view body);

// The member `key` of a JSON object; KeyError when absent, ValueError when `object` is no
// object.
const nlohmann::json& json_member(const nlohmann::json& object, const std::string& key);

// The member `key`, which must be text.
const std::string& json_text_member(const nlohmann::json& object, const std::string& key);

// `value`, which must be a JSON list; `what` names it in the error.
const nlohmann::json& json_list(const nlohmann::json& value, std::string_view what);

// A value converted to an integer: a whole JSON number, a fractional one truncated toward
// zero, or decimal text with an optional sign and surrounding white space.
long long json_integer(const nlohmann::json& value);

}  // namespace quarvel
