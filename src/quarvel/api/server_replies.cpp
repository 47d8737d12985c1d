/*
 * Turns reply bodies into the values that the client returns, and prepares the login reply for the
 * log. Each reader parses the whole body and then picks out its members. An error reported inside
 * the reply gives no value for events and time, but an exception for recorded periods. For the
 * log, the token is first replaced in the raw text; the result is then parsed to see whether the
 * token survived, and if so the reply is rebuilt from masked JSON.
 */
#include "quarvel/api/server_replies.h"

#include <algorithm>
#include <stdexcept>

#include "quarvel/api/byte_string_literal.h"
#include "quarvel/api/json_reply.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/quoted.h"

namespace quarvel {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` would be found at every position and the loop would not advance past it
    // properly.
    if (from.empty()) {
        return;
    }
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Every copy of `secret` inside the texts and the member names of a JSON value replaced by
// the mask.
void mask_in_json(nlohmann::json& value, const std::string& secret) {
    if (value.is_string()) {
        replace_all(value.get_ref<std::string&>(), secret, MASKED_SECRET);
    } else if (value.is_array()) {
        for (auto& element : value) {
            mask_in_json(element, secret);
        }
    } else if (value.is_object()) {
        // The name of a JSON member cannot be changed in place, so the object is built anew. If
        // two names become equal once masked, the later one overwrites the earlier.
        nlohmann::json masked = nlohmann::json::object();
        for (auto& [key, element] : value.items()) {
            std::string name = key;
            replace_all(name, secret, MASKED_SECRET);
            mask_in_json(element, secret);
            masked[name] = std::move(element);
        }
        value = std::move(masked);
    }
}

// Searches the same places that mask_in_json changes, texts and member names at any depth;
// numbers, booleans and null never match.
bool json_holds(const nlohmann::json& value, const std::string& secret) {
    if (value.is_string()) {
        return value.get_ref<const std::string&>().find(secret) != std::string::npos;
    }
    if (value.is_object()) {
        for (const auto& [key, element] : value.items()) {
            if (key.find(secret) != std::string::npos || json_holds(element, secret)) {
                return true;
            }
        }
        return false;
    }
    if (value.is_array()) {
        for (const auto& element : value) {
            if (json_holds(element, secret)) {
                return true;
            }
        }
    }
    return false;
}

// Reads the length from the first byte alone: 0x7b gives 1, 0xc3 gives 2, 0xe2 gives 3 and 0xf0
// gives 4. A stray continuation byte, below 0xc0, counts as one character.
size_t utf8_sequence_length(unsigned char lead) {
    if (lead >= 0xf0) {
        return 4;
    }
    if (lead >= 0xe0) {
        return 3;
    }
    return lead >= 0xc0 ? 2 : 1;
}

// The text without its first and last characters, whatever they are (the braces of an id).
std::string without_first_and_last(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // The minimum keeps `begin` inside the text when its only character is cut short.
    size_t begin = std::min(text.size(), utf8_sequence_length(text.front()));
    size_t end = text.size() - 1;
    // Bytes of the form 10xxxxxx continue a character, so the end steps back to the byte where the
    // last character starts.
    while (end > begin && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    // For "{ab}" begin is 1 and end is 3, which leaves "ab". A single character gives begin 1 and
    // end 0, hence the empty text.
    return end > begin ? text.substr(begin, end - begin) : std::string();
}

// Removes only braces, however many stand at either end: "{{ab}}" and "ab" both give "ab", where
// without_first_and_last would turn "ab" into an empty text. Braces further in stay.
std::string strip_braces(const std::string& text) {
    size_t begin = text.find_first_not_of("{}");
    if (begin == std::string::npos) {
        return {};
    }
    size_t end = text.find_last_not_of("{}");
    return text.substr(begin, end - begin + 1);
}

bool is_virtual_camera(const nlohmann::json& camera) {
    return json_text_member(camera, "mac").starts_with(VIRTUAL_CAMERA_MAC_PREFIX);
}

bool is_live(const nlohmann::json& camera) {
    // The comparison is exact and minds case, and a status that is not text equals neither word.
    const auto& status = json_member(camera, "status");
    return status == "Online" || status == "Recording";
}

// A value as the reply gives it: text without quotes, anything else in JSON form.
std::string as_given(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

ServerVersion _version_in_module_information(std::string_view body) {
    auto reply = parse_json_reply(body);
    return ServerVersion::parse(json_text_member(json_member(reply, "reply"), "version"));
}

std::string _token_in_login_reply(std::string_view body) {
    return json_text_member(parse_json_reply(body), "token");
}

// The raw bytes stay when the token is written plainly; should the server escape it in a
// way the replacement does not find, the reply is shown re-serialized with the token masked.
std::string _mask_token_in_reply(const std::string& body) {
    nlohmann::json reply;
    try {
        reply = parse_json_reply(body);
    } catch (const nlohmann::json::exception&) {
        return body;
    }
    if (!reply.is_object() || !reply.contains("token") || !reply["token"].is_string()) {
        return body;
    }
    std::string token = reply["token"].get<std::string>();
    // An empty token would be "found" at position 0 by the check below, and the raw bytes would be
    // given up for a re-serialized copy with nothing to mask.
    if (token.empty()) {
        return body;
    }
    std::string shown = body;
    replace_all(shown, token, MASKED_SECRET);
    // Covers a token that JSON has to escape. The token a"b is dumped as "a\"b" with its quotes,
    // six characters; the substr drops the outer two and leaves a\"b to search for.
    std::string escaped = nlohmann::json(token).dump();
    replace_all(shown, std::string_view(escaped).substr(1, escaped.size() - 2), MASKED_SECRET);
    try {
        // The raw text and the parsed values are both checked. A token a/b written as a\/b escapes
        // both replacements and the plain search, yet parses back to the token, and only
        // json_holds notices it.
        if (shown.find(token) == std::string::npos && !json_holds(parse_json_reply(shown), token)) {
            return shown;
        }
    } catch (const nlohmann::json::exception&) {
    }
    // Also reached when the replacements left text that no longer parses, since the empty handler
    // falls through to here. The dump is compact and orders members by name, so it can differ from
    // the bytes received.
    mask_in_json(reply, token);
    return reply.dump();
}

std::vector<Camera> _test_cameras_in_reply(std::string_view body, bool live_only, ServerApi* api) {
    auto reply = parse_json_reply(body);
    std::vector<Camera> cameras;
    for (const auto& camera : json_list(reply, "cameras")) {
        // The status first: with `live_only` every camera object must carry one.
        if ((!live_only || is_live(camera)) && is_virtual_camera(camera)) {
            // The id loses one character at each end, whatever it is, so it has to arrive in
            // braces.
            cameras.push_back({api, without_first_and_last(json_text_member(camera, "id")),
                               json_text_member(camera, "name"), json_text_member(camera, "mac")});
        }
    }
    return cameras;
}

std::optional<nlohmann::json> _storage_statuses_in_reply(const std::string& body) {
    auto reply = parse_json_reply(body);
    // Something other than a list means no value, whereas a list with an unusable element throws.
    // An empty list is returned as it is.
    if (!reply.is_array()) {
        return std::nullopt;
    }
    for (const auto& storage : reply) {
        if (!storage.is_object() || !storage.contains("serverId")) {
            throw ServerApiError(
                "Bad storage status reply: no 'serverId' field for some of the storages. "
                "The server reply is " +
                byte_string_literal(body));
        }
    }
    return reply;
}

std::optional<nlohmann::json> _events_in_reply(std::string_view body) {
    auto reply = parse_json_reply(body);
    // A nonzero error ends the reading before the event list is touched.
    if (json_integer(json_member(reply, "error")) != 0) {
        return std::nullopt;
    }
    return json_list(json_member(reply, "reply"), "events");
}

std::optional<long long> _time_in_reply(std::string_view body) {
    auto reply = parse_json_reply(body);
    // A missing "reply" member counts as no value here, just like a reported error.
    if (json_integer(json_member(reply, "error")) != 0 || !reply.contains("reply")) {
        return std::nullopt;
    }
    return json_integer(json_member(reply["reply"], "vmsTime"));
}

std::string _saved_camera_id(const nlohmann::json& reply) {
    return strip_braces(json_text_member(reply, "id"));
}

long long _earliest_recorded_start(std::string_view body) {
    auto reply = parse_json_reply(body);
    const auto& error = json_member(reply, "error");
    // Fetched before the error code is judged; _recorded_periods fetches it only when there is an
    // error to describe.
    const auto& error_string = json_member(reply, "errorString");
    if (json_integer(error) != 0) {
        throw std::runtime_error("API method reported error " + as_given(error) + ": " +
                                 as_given(error_string));
    }
    std::optional<long long> earliest;
    for (const auto& server : json_list(json_member(reply, "reply"), "servers")) {
        for (const auto& period : json_list(json_member(server, "periods"), "periods")) {
            long long start = json_integer(json_member(period, "startTimeMs"));
            // The first period is compared with itself, which sets the start value: 500, 300, 700
            // gives 500, then 300, then 300. The optional keeps "no periods" apart from a start of
            // 0.
            earliest = std::min(earliest.value_or(start), start);
        }
    }
    if (!earliest) {
        throw std::runtime_error("No recorded periods returned.");
    }
    return *earliest;
}

std::vector<RecordedPeriod> _recorded_periods(std::string_view body) {
    auto reply = parse_json_reply(body);
    const auto& error = json_member(reply, "error");
    if (json_integer(error) != 0) {
        throw std::runtime_error("API method reported error " + as_given(error) + ": " +
                                 as_given(json_member(reply, "errorString")));
    }
    // The periods of all servers in the reply go into one list, which is why it is sorted
    // afterwards. No periods is a valid result here, and a duration is passed on as received,
    // including negative ones.
    std::vector<RecordedPeriod> periods;
    for (const auto& server : json_list(json_member(reply, "reply"), "servers")) {
        for (const auto& period : json_list(json_member(server, "periods"), "periods")) {
            periods.push_back({json_integer(json_member(period, "startTimeMs")),
                               json_integer(json_member(period, "durationMs"))});
        }
    }
    // Periods with the same start come in no fixed order, as std::sort does not keep the order of
    // equals.
    std::sort(periods.begin(), periods.end(),
              [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
    return periods;
}

}  // namespace quarvel
