// The network interface that carries a given IPv4 address of this host.
#pragma once

#include <string>

namespace fennick {

struct LocalInterface {
    std::string name;
    unsigned index = 0;
};

// Throws FileError when no interface has `address`.
LocalInterface interface_of_address(const std::string& address);

}  // namespace fennick
