/*
 * Parses text in the /proc/mounts layout into storage records, one for each mount point.
 * _parse_mount_table goes line by line, _parse_mount_line yields a record or nothing, and the
 * table then appends the record or puts it over an earlier one. Mount points keep their escaped
 * form throughout; _decode_mount_point is a separate step for when the real path is needed. The
 * space fields stay 0 here.
 */
#include "quarvel/inspection/mount_table.h"

#include <algorithm>

#include "quarvel/core/log.h"
#include "quarvel/core/output_lines.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/text.h"
#include "quarvel/inspection/decimal_digits.h"

namespace quarvel {
namespace {

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

std::optional<long long> parse_integer(std::string_view text) {
    bool negative = text.starts_with('-');
    // At most one minus is removed, so "-" and "--1" fail. Negating cannot overflow, as the
    // magnitude is at most the largest long long.
    auto magnitude = parse_decimal_digits(negative ? text.substr(1) : text);
    if (!magnitude) {
        return std::nullopt;
    }
    return negative ? -*magnitude : *magnitude;
}

std::map<std::string, MountFlagValue> parse_flags(std::string_view options) {
    std::map<std::string, MountFlagValue> flags;
    size_t start = 0;
    // Without a further comma, end is the text's size and start moves past it, which ends the
    // loop. "rw,size=10k" gives rw as true and size as "10k"; a repeated option keeps its last
    // value.
    while (start <= options.size()) {
        size_t end = std::min(options.find(',', start), options.size());
        std::string_view option = options.substr(start, end - start);
        start = end + 1;
        size_t equals = option.find('=');
        if (equals == std::string_view::npos) {
            flags[std::string(option)] = true;
        } else {
            flags[std::string(option.substr(0, equals))] = std::string(option.substr(equals + 1));
        }
    }
    return flags;
}

}  // namespace

bool StorageRecord::is_writable() const {
    auto found = flags.find("rw");
    // The variant compares the held type too, so an option written "rw=1" holds text and does not
    // count.
    return found != flags.end() && found->second == MountFlagValue(true);
}

std::optional<StorageRecord> _parse_mount_line(std::string_view line) {
    auto fields = split_whitespace(line);
    // Fields beyond the sixth are ignored.
    if (fields.size() < 6) {
        return std::nullopt;
    }
    auto check_priority = parse_integer(fields[5]);
    if (!check_priority) {
        return std::nullopt;
    }
    StorageRecord record;
    record.device = fields[0];
    record.point = fields[1];
    record.fs = fields[2];
    record.flags = parse_flags(fields[3]);
    record.dump = fields[4] == "1";
    record.check_priority = *check_priority;
    return record;
}

StoragesMap _parse_mount_table(std::string_view content) {
    StoragesMap storages;
    for (std::string_view line : split_output_lines(content)) {
        if (trim(line).empty()) {
            continue;
        }
        auto record = _parse_mount_line(line);
        if (!record) {
            log::write("Unable to parse the mount table line: " + quoted(line) + ".");
            continue;
        }
        // Points are compared in their escaped form, as both sides come from the same kind of
        // line.
        auto same_point = std::find_if(storages.begin(), storages.end(), [&](const auto& seen) {
            return seen.point == record->point;
        });
        if (same_point != storages.end()) {
            *same_point = std::move(*record);
        } else {
            storages.push_back(std::move(*record));
        }
    }
    return storages;
}

std::string _decode_mount_point(std::string_view point) {
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
        // A first digit of at most 3 keeps the value within one byte. "\040" gives 0 * 64 + 4 * 8
        // + 0 = 32, a blank; an incomplete escape is copied unchanged.
        if (point[i] == '\\' && i + 3 < point.size() && point[i + 1] >= '0' &&
            point[i + 1] <= '3' && is_octal(point[i + 2]) && is_octal(point[i + 3])) {
            decoded += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 +
                                         (point[i + 3] - '0'));
            // The loop's own increment passes the fourth character. Decoded output is not read
            // again, so "\134040" becomes a backslash followed by 040.
            i += 3;
        } else {
            decoded += point[i];
        }
    }
    return decoded;
}

}  // namespace quarvel
