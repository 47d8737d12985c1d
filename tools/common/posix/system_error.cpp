/*
 * Words errno values as text, alone or after the failed call's name and a colon.
 */
#include "common/system_error.h"

#include <cstring>

namespace toolkit {

SystemError::SystemError(const std::string& what, int error_number)
    : std::runtime_error(what + ": " + std::strerror(error_number)) {}

std::string error_text(int error_number) {
    return std::strerror(error_number);
}

}  // namespace toolkit
