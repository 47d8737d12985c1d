#pragma once

#include <string>
#include <vector>

namespace quarvel {

// The outcome of a check made on the box.
struct BoxTestResult {
    bool success = false;
    std::string message;
    std::vector<std::string> details;

    // Empty for an empty message; otherwise the message with {0}, {1}, ... replaced by the
    // detail at that position. A placeholder without its detail stays as written.
    std::string formatted_message() const;
};

}  // namespace quarvel
