// The file-list argument: files="PATH";secondary-files="PATH";count=N. The double quotes are
// literal characters; a path may hold blanks and ';' (but no '"') inside its quotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fennick {

struct FileList {
    std::string primary_file;
    std::optional<std::string> secondary_file;
    int count = 1;
};

constexpr int MAX_CAMERAS = 100000;

// Throws UsageError naming what is wrong.
FileList parse_file_list(std::string_view argument);

}  // namespace fennick
