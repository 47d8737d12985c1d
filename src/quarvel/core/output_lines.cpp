/*
 * Walks the text once, from line feed to line feed; the views returned point into the caller's
 * buffer, which must outlive them. Empty lines are kept, but empty text gives none.
 */
#include "quarvel/core/output_lines.h"

namespace quarvel {

std::vector<std::string_view> split_output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace quarvel
