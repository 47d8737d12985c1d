/*
 * Fills a LinuxDistribution from three reads of the box: the kernel release, the os-release file
 * and the target of the init link. detect() runs them in turn and passes each output to a static
 * parser that needs no connection. The results do not depend on each other, so an absent output
 * leaves its own fields at their fallback while the others are still filled.
 */
#include "quarvel/inspection/linux_distribution_detector.h"

#include <cctype>
#include <limits>
#include <optional>

#include "quarvel/core/output_lines.h"
#include "quarvel/core/text.h"
#include "quarvel/inspection/decimal_digits.h"

namespace quarvel {
namespace {

// Reads one run of digits at `pos`; absent when there is none or it does not fit.
std::optional<long long> read_number(std::string_view text, size_t& pos) {
    // On success pos is left on the first character after the digits, which lets the caller check
    // the separator there.
    size_t start = pos;
    long long value = 0;
    while (pos < text.size() && is_decimal_digit(text[pos])) {
        int digit = text[pos] - '0';
        if (value > (std::numeric_limits<long long>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
        ++pos;
    }
    if (pos == start) {
        return std::nullopt;
    }
    return value;
}

std::string value_or_none(const std::map<std::string, std::string>& values,
                          const std::string& key) {
    auto found = values.find(key);
    return found == values.end() ? "None" : found->second;
}

}  // namespace

std::vector<long long> LinuxDistributionDetector::_parse_uname_output(std::string_view output) {
    size_t pos = 0;
    auto major = read_number(output, pos);
    // A major number alone is not enough: without a dot and a minor number the version counts as
    // unknown.
    if (!major || pos >= output.size() || output[pos] != '.') {
        return {};
    }
    ++pos;
    auto minor = read_number(output, pos);
    if (!minor) {
        return {};
    }
    std::vector<long long> version = {*major, *minor};
    // The dot counts only when a digit follows. "5.10.104-arm" gives 5, 10, 104, while "4.9-rc1"
    // stops at 4, 9.
    if (pos + 1 < output.size() && output[pos] == '.' && is_decimal_digit(output[pos + 1])) {
        ++pos;
        auto revision = read_number(output, pos);
        if (!revision) {
            // A revision that does not fit discards the whole version, not just its last part.
            return {};
        }
        version.push_back(*revision);
    }
    return version;
}

std::map<std::string, std::string> LinuxDistributionDetector::_parse_os_release(
    std::string_view content) {
    std::map<std::string, std::string> values;
    for (std::string_view line : split_output_lines(content)) {
        size_t equals = line.find('=');
        if (trim(line).empty() || equals == std::string_view::npos) {
            continue;
        }
        std::string_view value = line.substr(equals + 1);
        // The length test keeps a lone quote from serving as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        values[std::string(line.substr(0, equals))] = std::string(value);
    }
    return values;
}

bool LinuxDistributionDetector::_is_systemd_init(std::string_view link_target) {
    // Only the last path component counts, so "/lib/systemd/systemd" and a bare "systemd" both
    // match.
    size_t slash = link_target.rfind('/');
    std::string_view last =
        slash == std::string_view::npos ? link_target : link_target.substr(slash + 1);
    return last == "systemd";
}

LinuxDistribution LinuxDistributionDetector::detect(const BoxConnection& connection) {
    LinuxDistribution distribution;

    if (auto uname = connection.eval("uname -r")) {
        distribution.kernel_version = _parse_uname_output(*uname);
    }

    auto os_release = connection.get_file_content("/etc/os-release", {.su = true});
    // An unreadable or empty file keeps the struct's defaults, such as the name "custom". A file
    // that merely lacks a key gives "None" for that field instead.
    if (os_release && !os_release->empty()) {
        auto values = _parse_os_release(*os_release);
        distribution.name = value_or_none(values, "ID");
        distribution.family_name = value_or_none(values, "ID_LIKE");
        distribution.version = value_or_none(values, "VERSION_ID");
    }

    auto init = connection.eval("readlink /sbin/init");
    distribution.with_systemd = init && _is_systemd_init(*init);
    return distribution;
}

}  // namespace quarvel
