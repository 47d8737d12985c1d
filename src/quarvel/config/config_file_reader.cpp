/*
 * Turns a configuration file into name and text pairs in file order, leaving types and allowed
 * names to the caller. The file is read whole and checked for UTF-8 first, then each line loses
 * its comment, is trimmed, split at "=" and has its environment references replaced. The first bad
 * line ends the load with an exception that gives its number.
 */
#include "quarvel/config/config_file_reader.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "quarvel/core/errors.h"
#include "quarvel/core/file_reading.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/text.h"
#include "quarvel/core/utf8.h"

namespace quarvel {
namespace {

bool is_name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

std::string _process_env_vars(const std::string& value) {
    std::string out;
    size_t i = 0;
    while (i < value.size()) {
        // Needs two name characters after the "$", so "$A" and "$5x" are copied unchanged, while
        // "$AB/c" looks up AB and keeps "/c".
        if (value[i] == '$' && i + 2 < value.size() && is_name_start(value[i + 1]) &&
            is_name_char(value[i + 2])) {
            size_t end = i + 3;
            while (end < value.size() && is_name_char(value[end])) {
                ++end;
            }
            const char* env = std::getenv(value.substr(i + 1, end - i - 1).c_str());
            // The inserted value is not scanned again, so a "$" inside it stays as it is.
            out += env ? env : "";
            i = end;
        } else {
            out += value[i++];
        }
    }
    return out;
}

std::optional<OrderedTexts> _load_file(const std::string& path, bool is_file_optional) {
    auto content = read_whole_file(path, "the config file " + quoted(path));
    if (!content) {
        if (is_file_optional) {
            return std::nullopt;
        }
        throw NoConfigFile(path);
    }
    if (auto bad = find_invalid_utf8(*content)) {
        throw ValueError("The config file " + quoted(path) +
                         " is not UTF-8 text: invalid byte at position " + std::to_string(*bad) +
                         ".");
    }
    OrderedTexts options;
    int line_number = 0;
    for (const auto& raw_line : split_lines(*content)) {
        // Counts skipped lines too, so messages match what an editor shows.
        ++line_number;
        // Cuts at the first "#" wherever it stands; a value in the file cannot contain one, as
        // there is no quoting or escape.
        std::string line = raw_line.substr(0, raw_line.find('#'));
        line = std::string(trim(line));
        if (line.empty() || (line.front() == '[' && line.back() == ']')) {
            continue;
        }
        // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c".
        auto equals = line.find('=');
        if (equals == std::string::npos) {
            throw InvalidConfigFileContent("Missing \"=\" in " + quoted(path) + ", line " +
                                           std::to_string(line_number) + ".");
        }
        std::string name(trim(std::string_view(line).substr(0, equals)));
        if (name.empty()) {
            throw InvalidConfigFileContent("Missing option name in " + quoted(path) + ", line " +
                                           std::to_string(line_number) + ".");
        }
        for (const auto& [existing, unused] : options) {
            if (existing == name) {
                throw InvalidConfigFileContent("Duplicate option " + quoted(name) + " in " +
                                               quoted(path) + ", line " +
                                               std::to_string(line_number) + ".");
            }
        }
        // Substitution comes last, so a "#" or outer spaces in a variable's value survive. An
        // empty value is kept as an empty text.
        options.emplace_back(
            name, _process_env_vars(std::string(trim(std::string_view(line).substr(equals + 1)))));
    }
    return options;
}

}  // namespace quarvel
