/*
 * Converts settings, box properties and thresholds into the JSON and records that the results
 * keep. The functions hold no state: main in the run sequence calls them as each fact becomes
 * known and stores what they return or fill in.
 */
#include "quarvel/run/run_facts.h"

#include <string>
#include <variant>

#include "quarvel/config/config_loading.h"
#include "quarvel/core/quoted.h"
#include "quarvel/results/results_json.h"

namespace quarvel {
namespace {

using Json = nlohmann::ordered_json;

// An empty secret stays empty, so the results still tell an unset password from a set one. Other
// secrets, also those not held as text, become the mask.
Json option_json(const std::string& key, const OptionValue& value) {
    if (is_secret_option(key)) {
        const auto* text = std::get_if<std::string>(&value);
        return text && text->empty() ? Json("") : Json(std::string(MASKED_SECRET));
    }
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            // Floating-point values go through json_number, the other types straight into Json.
            if constexpr (std::is_same_v<T, double>) {
                return json_number(v);
            } else {
                return Json(v);
            }
        },
        value);
}

Json options_json(const ConfigParser& config) {
    // Starts as an object, so a configuration without options gives {} and not null.
    Json out = Json::object();
    for (const auto& [key, value] : config.options()) {
        out[key] = option_json(key, value);
    }
    return out;
}

}  // namespace

Json _settings_facts(const ConfigParser& conf, const ConfigParser& ini) {
    // nlohmann builds an object here because each inner list is a pair that starts with a string.
    return {{"conf", options_json(conf)}, {"ini", options_json(ini)}};
}

Json _distribution_facts(const LinuxDistribution& linux_distribution) {
    return {{"name", linux_distribution.name},
            {"family", linux_distribution.family_name},
            {"version", linux_distribution.version},
            {"kernel_version", linux_distribution.get_kernel_version()},
            {"with_systemd", linux_distribution.with_systemd}};
}

// Assigns key by key, so entries already in the box object keep their place and value. An unknown
// architecture is written as null, not left out.
void _add_platform_facts(Json& box, const BoxPlatform& box_platform) {
    box["ram_bytes"] = box_platform.ram_bytes;
    box["arch"] = box_platform.arch ? Json(*box_platform.arch) : Json(nullptr);
    box["cpu_count"] = box_platform.cpu_count;
    box["cpu_features"] = box_platform.cpu_features;
}

// The swap limit is copied even when enableSwapThreshold is off; the flag beside it tells whether
// it applied.
ThresholdsRecord _thresholds_record(const ConfigParser& ini) {
    ThresholdsRecord thresholds;
    thresholds.cpu_usage_threshold = ini.number("cpuUsageThreshold");
    thresholds.enable_swap_threshold = ini.flag("enableSwapThreshold");
    thresholds.swap_threshold_kilobytes = ini.integer("swapThresholdKilobytes");
    thresholds.max_allowed_frame_drops = ini.integer("maxAllowedFrameDrops");
    thresholds.worst_allowed_stream_lag_us = ini.integer("worstAllowedStreamLagUs");
    return thresholds;
}

}  // namespace quarvel
