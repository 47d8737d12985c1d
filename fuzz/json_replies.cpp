// The server's replies: any body through the JSON reader, the login reply's masking and
// every reader of a reply. Each must end in a value or in one of the failures of an
// unusable reply; the masked login reply must never show its token. The numbers of the
// recorded periods, the storages and the server's time go on into what is made of them (the
// recording gaps, the sizing), which must hold whatever the numbers.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarvel/api/byte_string_literal.h"
#include "quarvel/api/json_reply.h"
#include "quarvel/api/recorded_period.h"
#include "quarvel/api/server_replies.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/loadtest/recording_check.h"
#include "quarvel/loadtest/sizing.h"
#include "quarvel/loadtest/storage_free_space.h"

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

constexpr long long MAX = std::numeric_limits<long long>::max();
constexpr long long MIN = std::numeric_limits<long long>::min();

// The gaps lie in the window, in order, apart, and each is longer than allowed.
void check_gaps(const std::vector<quarvel::RecordedPeriod>& periods, long long from_ms,
                long long to_ms, const std::string& body) {
    constexpr long long LONGEST = quarvel::LONGEST_ALLOWED_RECORDING_GAP_MS;
    long long until = from_ms;
    for (const auto& gap : quarvel::recording_gaps(periods, from_ms, to_ms, LONGEST)) {
        if (gap.start_ms < until || gap.end_ms > to_ms || gap.duration_ms() <= LONGEST) {
            fail("a recording gap outside the window, out of order or too short", body);
        }
        until = gap.end_ms;
    }
}

void check_recorded_periods(const std::string& body) {
    std::vector<quarvel::RecordedPeriod> periods;
    try {
        periods = quarvel::_recorded_periods(body);
    } catch (const std::runtime_error& error) {
        if (!std::string(error.what()).starts_with("API method reported error ")) {
            throw;
        }
        return;
    }
    check_gaps(periods, MIN, MAX, body);
    for (const auto& period : periods) {
        const auto [from_ms, to_ms] = quarvel::_measured_span_ms(period.start_ms, 60000);
        check_gaps(periods, from_ms, to_ms, body);
    }
}

void check_time(const std::string& body) {
    if (auto time_ms = quarvel::_time_in_reply(body)) {
        const auto [from_ms, to_ms] = quarvel::_measured_span_ms(*time_ms, 3'600'000);
        if (to_ms < from_ms) {
            fail("a measured span that ends before it starts", body);
        }
    }
}

// Free space before and after a load test, one of them from the reply.
void check_sizing(const std::string& body) {
    auto storages = quarvel::_storage_statuses_in_reply(body);
    if (!storages) {
        return;
    }
    const long long free_bytes = quarvel::_writable_free_bytes(*storages);
    for (long long other : {0LL, MAX, MIN, -(free_bytes / 2)}) {
        quarvel::LoadTestFigures figures;
        figures.camera_count = 3;
        figures.recording_seconds = 60;
        figures.storage_free_before_bytes = free_bytes;
        figures.storage_free_after_bytes = other;
        figures.ram_free_before_bytes = other;
        figures.ram_free_after_bytes = free_bytes;
        const auto sizing = quarvel::compute_sizing(figures, {4, 40, 0.5});
        if (sizing.archive_bytes_per_second_per_camera &&
            *sizing.archive_bytes_per_second_per_camera < 0) {
            fail("a negative archive write rate", body);
        }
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
    read_reply([&] { check_time(body); });
    read_reply([&] { check_recorded_periods(body); });
    read_reply([&] { check_sizing(body); });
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
