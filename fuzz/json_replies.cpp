// The server's replies: any body through the JSON reader, the login reply's masking and
// every reader of a reply. Each must end in a value or in one of the failures of an
// unusable reply; the masked login reply must never show its token.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "quarvel/api/byte_string_literal.h"
#include "quarvel/api/json_reply.h"
#include "quarvel/api/server_replies.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& body) {
    std::fprintf(stderr, "%s: [%s]\n", what, body.c_str());
    std::abort();
}

// Runs one reader; the failures of an unusable reply are expected, anything else escapes.
template <typename Read>
void read_reply(Read read) {
    try {
        read();
    } catch (const nlohmann::json::parse_error&) {
    } catch (const quarvel::ValueError&) {
    } catch (const quarvel::KeyError&) {
    } catch (const quarvel::ServerApiError&) {
    }
}

bool holds(const nlohmann::json& value, const std::string& secret) {
    if (value.is_string()) {
        return value.get_ref<const std::string&>().find(secret) != std::string::npos;
    }
    if (!value.is_structured()) {
        return false;
    }
    for (const auto& [key, element] : value.items()) {
        if ((value.is_object() && key.find(secret) != std::string::npos) ||
            holds(element, secret)) {
            return true;
        }
    }
    return false;
}

void check_masking(const std::string& body) {
    std::string shown = quarvel::_mask_token_in_reply(body);
    nlohmann::json reply;
    try {
        reply = quarvel::parse_json_reply(body);
    } catch (const nlohmann::json::parse_error&) {
        if (shown != body) {
            fail("a body that is no JSON was changed", body);
        }
        return;
    }
    if (!reply.is_object() || !reply.contains("token") || !reply["token"].is_string()) {
        return;
    }
    std::string token = reply["token"];
    // Only tokens like the server's: a short one ("t") also stands in JSON's own escapes
    // ("\t") of a reply shown re-written, and one of asterisks in the mask itself.
    if (token.size() < 8 || !std::all_of(token.begin(), token.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        })) {
        return;
    }
    if (shown.find(token) != std::string::npos) {
        fail("the token shows in the masked reply", body);
    }
    try {
        if (holds(quarvel::parse_json_reply(shown), token)) {
            fail("the token shows in the masked reply once read", body);
        }
    } catch (const nlohmann::json::parse_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    quarvel::byte_string_literal(body);
    check_masking(body);
    read_reply([&] {
        nlohmann::json reply = quarvel::parse_json_reply(body);
        reply.dump(4);
        quarvel::_saved_camera_id(reply);
    });
    read_reply([&] { quarvel::_version_in_module_information(body); });
    read_reply([&] { quarvel::_token_in_login_reply(body); });
    read_reply([&] { quarvel::_test_cameras_in_reply(body, false, nullptr); });
    read_reply([&] { quarvel::_test_cameras_in_reply(body, true, nullptr); });
    read_reply([&] { quarvel::_storage_statuses_in_reply(body); });
    read_reply([&] { quarvel::_events_in_reply(body); });
    read_reply([&] { quarvel::_time_in_reply(body); });
    read_reply([&] {
        try {
            quarvel::_earliest_recorded_start(body);
        } catch (const std::runtime_error& error) {
            std::string text = error.what();
            if (!text.starts_with("API method reported error ") &&
                text != "No recorded periods returned.") {
                throw;
            }
        }
    });
    return 0;
}
