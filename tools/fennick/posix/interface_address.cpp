/*
 * Finds which interface of this host carries a given IPv4 address by walking the system's address
 * list, and throws when none does.
 */
#include "fennick/interface_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <memory>

#include "fennick/errors.h"

namespace fennick {

LocalInterface interface_of_address(const std::string& address) {
    in_addr wanted{};
    ::inet_pton(AF_INET, address.c_str(), &wanted);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        throw SystemError("getifaddrs", errno);
    }
    // Frees the list on the return from inside the loop as well as on the throw.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address have a null pointer, and other families must not be read as
        // sockaddr_in.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* ip = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (ip->sin_addr.s_addr == wanted.s_addr) {
            return {entry->ifa_name, ::if_nametoindex(entry->ifa_name)};
        }
    }
    throw FileError("no network interface of this host has the address " + address);
}

}  // namespace fennick
