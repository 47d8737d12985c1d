// A bad command line: main prints the message as one line "dorvik: {message}" on standard error
// and exits with status 2.
#pragma once

#include <stdexcept>

namespace dorvik {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILURE_AT_START = 1;

}  // namespace dorvik
