/*
 * Builds the exception's message from the call's name and the error's text.
 */
#include "common/system_error.h"

#include <cstring>

namespace toolkit {

SystemError::SystemError(const std::string& what, int error_number)
    : std::runtime_error(what + ": " + std::strerror(error_number)) {}

}  // namespace toolkit
