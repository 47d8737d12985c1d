// The Telnet decoder: received bytes in any chunking give the same data and the same answers,
// data escaped for sending comes back as it was, and the clean-up of a command's reply takes
// any text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarvel/box/box_connection_telnet.h"
#include "quarvel/box/telnet_protocol.h"
#include "support/fuzz_fail.h"

namespace {

using quarvel::fuzzing::fail;

// What the decoder makes of escaped data: the data, less the NUL of each CR NUL pair.
std::string without_nul_after_cr(std::string_view data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (!(data[i] == '\0' && i > 0 && data[i - 1] == '\r')) {
            out += data[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the chunk size of the second decoding.
    size_t chunk = 1 + data[0] % 17;
    std::string_view received(reinterpret_cast<const char*>(data) + 1, size - 1);

    quarvel::TelnetProtocol whole;
    std::string whole_data;
    std::string whole_replies;
    whole.receive(received, whole_data, whole_replies);

    quarvel::TelnetProtocol pieces;
    std::string pieces_data;
    std::string pieces_replies;
    for (size_t at = 0; at < received.size(); at += chunk) {
        pieces.receive(received.substr(at, chunk), pieces_data, pieces_replies);
    }
    if (whole_data != pieces_data || whole_replies != pieces_replies) {
        fail("the chunking changed the result");
    }
    if (whole_data.size() > received.size() || whole_replies.size() % 3 != 0) {
        fail("data or answers out of shape");
    }

    quarvel::TelnetProtocol echo;
    std::string echoed;
    std::string echo_replies;
    echo.receive(quarvel::TelnetProtocol::escape(received), echoed, echo_replies);
    if (echoed != without_nul_after_cr(received) || !echo_replies.empty()) {
        fail("escaped data did not come back");
    }

    quarvel::_remove_service_data_from_command_output(
        whole_data, "--- 0b6c5a2e-1d1f-11ef-9c7a-0242ac120002 ---");
    return 0;
}
