// What the run learns about the link after connecting: `id -u`, the `ip a` lines of the
// box's address (and the `ifconfig` fallback), the adapter's directory and speed (the
// input's NUL-separated parts, in that order).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarvel/core/errors.h"
#include "support/fuzz_box.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = quarvel::fuzzing::split_parts(data, size, 5);
    quarvel::fuzzing::FuzzBox box({{"id -u", parts[0]},
                                   {"ip a", parts[1]},
                                   {"ifconfig", parts[2]},
                                   {"test -d", parts[3]},
                                   {"/speed", parts[4]}});
    try {
        box.obtain_connection_info();
        if (!box.eth_name || box.eth_name->empty() ||
            box.eth_name->find(':') != std::string::npos) {
            std::fprintf(stderr, "an adapter name out of shape\n");
            std::abort();
        }
    } catch (const quarvel::BoxCommandError&) {
        // no adapter found, or no directory for it
    }
    return 0;
}
