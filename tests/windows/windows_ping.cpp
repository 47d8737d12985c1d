// A ping for the Windows tests under Wine: `ping -n COUNT HOST`, one ICMP echo each through the
// system's ICMP API, ending as Windows' own ping does: status 0 when a reply came, 1 when none
// did. Wine's ping.exe ends with 0 even when every request failed, which would hide the very
// failure a test of the ping step looks for.

// In this order: each needs the ones before it.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <icmpapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    int count = 4;
    const char* host = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else {
            host = argv[i];
        }
    }
    IN_ADDR address{};
    if (host == nullptr || InetPtonA(AF_INET, host, &address) != 1) {
        std::printf("Ping request could not find host %s.\n", host ? host : "");
        return 1;
    }
    HANDLE icmp = IcmpCreateFile();
    if (icmp == INVALID_HANDLE_VALUE) {
        std::printf("PING: transmit failed. General failure.\n");
        return 1;
    }
    char request[32] = {};
    char reply[sizeof(ICMP_ECHO_REPLY) + sizeof request + 8];
    int replies = 0;
    for (int i = 0; i < count; ++i) {
        DWORD got = IcmpSendEcho(icmp, address.S_un.S_addr, request, sizeof request, nullptr, reply,
                                 sizeof reply, 1000);
        auto* echo = reinterpret_cast<ICMP_ECHO_REPLY*>(reply);
        if (got > 0 && echo->Status == IP_SUCCESS) {
            std::printf("Reply from %s: bytes=%u\n", host, static_cast<unsigned>(echo->DataSize));
            ++replies;
        } else {
            std::printf("PING: transmit failed. General failure.\n");
        }
    }
    IcmpCloseHandle(icmp);
    return replies > 0 ? 0 : 1;
}
