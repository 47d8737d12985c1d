// A failed system call as an exception: the message ends with the text of errno.
#pragma once

#include <stdexcept>
#include <string>

namespace toolkit {

class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& what, int error_number);
};

}  // namespace toolkit
