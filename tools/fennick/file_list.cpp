/*
 * Parses the file-list argument from left to right, with `rest` as the part not yet read. Each
 * turn of the loop takes a key up to '=', then its value, then a ';' if more follows. Items may
 * come in any order, a repeated key is refused, and files= is required.
 */
#include "fennick/file_list.h"

#include "common/numbers.h"
#include "fennick/errors.h"

namespace fennick {

namespace {

// `rest` starts with a double quote: takes the quoted path and what follows it.
std::string _take_quoted(std::string_view& rest, std::string_view key) {
    if (rest.empty() || rest.front() != '"') {
        throw UsageError("the file list's " + std::string(key) + " needs a path in double quotes");
    }
    // The search starts after the opening quote, so a ';' inside the path does not end the item:
    // from "a;b";count=3 the path is a;b and ;count=3 is left.
    const auto close = rest.find('"', 1);
    if (close == std::string_view::npos) {
        throw UsageError("the file list's " + std::string(key) + " path has no closing quote");
    }
    std::string path(rest.substr(1, close - 1));
    if (path.empty()) {
        throw UsageError("the file list's " + std::string(key) + " path is empty");
    }
    rest.remove_prefix(close + 1);
    return path;
}

}  // namespace

FileList parse_file_list(std::string_view argument) {
    FileList list;
    bool have_files = false;
    bool have_count = false;
    std::string_view rest = argument;
    while (!rest.empty()) {
        const auto equals = rest.find('=');
        if (equals == std::string_view::npos) {
            throw UsageError("bad file list item '" + std::string(rest) + "'");
        }
        const std::string_view key = rest.substr(0, equals);
        rest.remove_prefix(equals + 1);
        // A second files= fails this test and ends in the last branch as an unexpected item.
        if (key == "files" && !have_files) {
            list.primary_file = _take_quoted(rest, key);
            have_files = true;
        } else if (key == "secondary-files" && !list.secondary_file) {
            list.secondary_file = _take_quoted(rest, key);
        } else if (key == "count" && !have_count) {
            const auto end = rest.find(';');
            const auto value = toolkit::parse_whole_number(rest.substr(0, end), 1, MAX_CAMERAS);
            if (!value) {
                throw UsageError("the file list's count must be a whole number from 1 to " +
                                 std::to_string(MAX_CAMERAS));
            }
            list.count = static_cast<int>(*value);
            have_count = true;
            // Stops at the ';' and does not consume it, so that the separator check below treats
            // quoted and unquoted values alike.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        } else {
            throw UsageError("unexpected file list item '" + std::string(key) + "'");
        }
        if (!rest.empty()) {
            // A lone ';' at the end is refused too: another item must follow it.
            if (rest.front() != ';' || rest.size() == 1) {
                throw UsageError("file list items must be separated by ';'");
            }
            rest.remove_prefix(1);
        }
    }
    if (!have_files) {
        throw UsageError("the file list has no files=\"PATH\"");
    }
    return list;
}

}  // namespace fennick
