/*
 * Expands numbered placeholders in a single pass from left to right, so braces inside an inserted
 * detail are not expanded again.
 */
#include "quarvel/box/box_test_result.h"

namespace quarvel {

std::string BoxTestResult::formatted_message() const {
    std::string out;
    size_t i = 0;
    while (i < message.size()) {
        if (message[i] == '{') {
            size_t close = message.find('}', i);
            std::string index =
                close == std::string::npos ? "" : message.substr(i + 1, close - i - 1);
            // At most eight digits, which std::stoul can always hold. With two details, {1} gives
            // the second and {2} stays as written.
            bool numeric = !index.empty() && index.size() < 9 &&
                           index.find_first_not_of("0123456789") == std::string::npos;
            if (numeric && std::stoul(index) < details.size()) {
                out += details[std::stoul(index)];
                i = close + 1;
                continue;
            }
        }
        out += message[i];
        ++i;
    }
    return out;
}

}  // namespace quarvel
