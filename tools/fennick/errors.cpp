/*
 * Joins the caller's text and the system's wording of the error number.
 */
#include "fennick/errors.h"

#include <cstring>

namespace fennick {

SystemError::SystemError(const std::string& what, int error_number)
    : std::runtime_error(what + ": " + std::strerror(error_number)) {}

}  // namespace fennick
