/*
 * Reads "key=value" text into a map and takes the port from it. Lines that are blank, start a
 * section or have no equals sign are skipped, so bad syntax passes silently, whereas a bad port
 * throws.
 */
#include "conf_file.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace standin {
namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::map<std::string, std::string> parse_conf_text(std::string_view text) {
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // The last line may lack a newline; emptying `text` then ends the loop.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        // The comment is cut before anything else, so a value cannot contain "#".
        line = trim(line.substr(0, line.find('#')));
        if (line.empty() || line.front() == '[') {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        // Splits at the first equals sign: "a=b=c" gives key "a" and value "b=c".
        values[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    return values;
}

int read_conf_port(const std::filesystem::path& conf_path) {
    std::ifstream in(conf_path);
    if (!in) {
        throw std::runtime_error("cannot read " + conf_path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    const auto values = parse_conf_text(text.str());
    const auto it = values.find("port");
    if (it == values.end()) {
        return DEFAULT_PORT;
    }
    int port = 0;
    const auto& value = it->second;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    // The whole value must be consumed, so "7001x" is refused, as is an empty value.
    if (error != std::errc{} || end != value.data() + value.size() || port < 1 || port > 65535) {
        throw std::runtime_error("bad port '" + value + "' in " + conf_path.string());
    }
    return port;
}

}  // namespace standin
