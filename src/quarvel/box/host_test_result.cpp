/*
 * Fills printf-style placeholders in one pass, copying details in as plain text without scanning
 * them again.
 */
#include "quarvel/box/host_test_result.h"

namespace quarvel {

std::string HostTestResult::formatted_message() const {
    std::string out;
    size_t next_detail = 0;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '%' && i + 1 < message.size()) {
            if (message[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            // With the single detail "a", "%s %s 5%%" becomes "a %s 5%": a placeholder without a
            // detail stays as written.
            if (message[i + 1] == 's' && next_detail < details.size()) {
                out += details[next_detail++];
                ++i;
                continue;
            }
        }
        out += message[i];
    }
    return out;
}

}  // namespace quarvel
