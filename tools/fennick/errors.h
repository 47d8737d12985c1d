// The tool's two kinds of failure at start: a usage error (exit status 2) and a file or system
// error (exit status 1). main prints the message as one line "fennick: {message}".
#pragma once

#include <stdexcept>
#include <string>

#include "common/system_error.h"

namespace fennick {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using toolkit::SystemError;

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILURE_AT_START = 1;

}  // namespace fennick
