// Thrown by a route handler for a request it refuses: the router answers `status` with the message
// in the API's error object.
#pragma once

#include <stdexcept>
#include <string>

namespace standin {

class RequestError : public std::runtime_error {
public:
    RequestError(int status, const std::string& message)
        : std::runtime_error(message), _status(status) {}
    int status() const { return _status; }

private:
    int _status;
};

}  // namespace standin
