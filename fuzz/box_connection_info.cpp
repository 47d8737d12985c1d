// What the run learns about the link after connecting: `id -u`, the `ip a` lines of the
// box's address (and the `ifconfig` fallback), the adapter's directory and speed, and the
// SSH_CONNECTION variable that gives the addresses over SSH (the input's NUL-separated parts,
// in that order).

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarvel/box/ip_literal.h"
#include "quarvel/box/ssh_connection_addresses.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/text.h"
#include "support/fuzz_box.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The C library's reading of an address, which the program's own must match.
bool inet_pton_takes(const std::string& text) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// Safe as it is in a shell word and in a URL's host.
bool only_address_chars(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
}

void check_ssh_connection(const std::string& output) {
    for (const std::string& token : quarvel::split_whitespace(output)) {
        if (quarvel::is_ip_literal(token) != inet_pton_takes(token)) {
            fail("an address read otherwise than inet_pton reads it");
        }
    }
    try {
        auto addresses = quarvel::_ssh_connection_addresses(output);
        if (!only_address_chars(addresses.box_ip) || !only_address_chars(addresses.local_ip)) {
            fail("an address that is not numeric");
        }
    } catch (const quarvel::BoxCommandError&) {
        // too few words, or a word that is no address
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = quarvel::fuzzing::split_parts(data, size, 6);
    quarvel::fuzzing::FuzzBox box({{"id -u", parts[0]},
                                   {"ip a", parts[1]},
                                   {"ifconfig", parts[2]},
                                   {"test -d", parts[3]},
                                   {"/speed", parts[4]}});
    try {
        box.obtain_connection_info();
        if (!box.eth_name || box.eth_name->empty() ||
            box.eth_name->find(':') != std::string::npos) {
            fail("an adapter name out of shape");
        }
    } catch (const quarvel::BoxCommandError&) {
        // no adapter found, or no directory for it
    }
    if (parts[5]) {
        check_ssh_connection(*parts[5]);
    }
    return 0;
}
