// A failed system call as an exception: the message ends with the text of the error, an errno
// value (or on Windows a Winsock error, from WSAGetLastError).
#pragma once

#include <stdexcept>
#include <string>

namespace toolkit {

class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& what, int error_number);
};

// The text of an error number as SystemError words it.
std::string error_text(int error_number);

}  // namespace toolkit
