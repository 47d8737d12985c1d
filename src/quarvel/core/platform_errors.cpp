/*
 * Builds the message of a SystemError from the failed operation and a description, and keeps the
 * error number separately for callers.
 */
#include "quarvel/core/platform_errors.h"

#include <cstring>

namespace quarvel {

SystemError::SystemError(const std::string& what, int error_number)
    : std::runtime_error(what + ": " + std::strerror(error_number)), error_number_(error_number) {}

SystemError::SystemError(const std::string& what, int error_number, const std::string& description)
    : std::runtime_error(what + ": " + description), error_number_(error_number) {}

}  // namespace quarvel
