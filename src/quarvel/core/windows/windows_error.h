#pragma once
// Failures of the Windows API as the program's SystemError, with the system's own text.

#include <string>

#include "quarvel/core/platform_errors.h"

namespace quarvel {

// The calling thread's last error (GetLastError), or `code`.
SystemError windows_error(const std::string& what);
SystemError windows_error(const std::string& what, unsigned long code);

// The system's description of an error code, without a trailing line end.
std::string windows_error_text(unsigned long code);

}  // namespace quarvel
