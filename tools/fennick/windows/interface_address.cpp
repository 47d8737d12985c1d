/*
 * Finds which network interface of this host carries a given IPv4 address and returns its name in
 * UTF-8 with its index. It takes one snapshot of the adapter list and walks each adapter's unicast
 * addresses until one is equal; no match is an error, not an empty result.
 */
#include "fennick/interface_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock's headers, which it needs first.
#include <iphlpapi.h>

#include <vector>

#include "fennick/errors.h"

namespace fennick {

namespace {

// A length of -1 makes both calls count the terminating zero: "Wi-Fi" gives 6, and the last
// character is dropped afterwards. So 1 means an empty name and 0 a failed conversion; both return
// an empty string.
std::string _narrow(const wchar_t* wide) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // the terminating zero
    return text;
}

// The adapters with their IPv4 addresses; the list's size is known only on the second call.
std::vector<unsigned char> _adapters() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.resize(size);
        // On overflow the call writes the needed size into `size`, and the next round resizes to
        // it. Adapters may appear in between, hence several attempts.
        const ULONG status = ::GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (status == ERROR_SUCCESS) {
            return buffer;
        }
        if (status != ERROR_BUFFER_OVERFLOW) {
            throw SystemError("GetAdaptersAddresses", static_cast<int>(status));
        }
    }
    throw SystemError("GetAdaptersAddresses", ERROR_BUFFER_OVERFLOW);
}

}  // namespace

LocalInterface interface_of_address(const std::string& address) {
    in_addr wanted{};
    ::inet_pton(AF_INET, address.c_str(), &wanted);
    // The list's nodes, addresses and names are pointers into this buffer, so it must outlive the
    // walk.
    std::vector<unsigned char> buffer = _adapters();
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const sockaddr* found = unicast->Address.lpSockaddr;
            // Both sides are in network byte order, so they compare without conversion.
            if (found != nullptr && found->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(found)->sin_addr.s_addr == wanted.s_addr) {
                return {_narrow(adapter->FriendlyName), static_cast<unsigned>(adapter->IfIndex)};
            }
        }
    }
    throw FileError("no network interface of this host has the address " + address);
}

}  // namespace fennick
