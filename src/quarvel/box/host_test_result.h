#pragma once

#include <string>
#include <vector>

namespace quarvel {

// The outcome of a check made on the host.
struct HostTestResult {
    bool success = false;
    std::string message;
    std::vector<std::string> details;

    // The message with its printf-style %s placeholders filled from `details` in order
    // ("%%" is a percent sign).
    std::string formatted_message() const;
};

}  // namespace quarvel
