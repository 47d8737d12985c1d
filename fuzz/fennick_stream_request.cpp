// The virtual cameras' HTTP port: any bytes a client sends as its request head. The parser
// answers only the contract's statuses, never names a camera beyond the count, and never keeps
// waiting for a head past its size limit.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fennick/http_request.h"
#include "support/fuzz_fail.h"

using quarvel::fuzzing::fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    using Outcome = fennick::StreamRequest::Outcome;
    for (const bool has_secondary : {true, false}) {
        const auto request = fennick::parse_stream_request(received, 300, has_secondary);
        switch (request.outcome) {
            case Outcome::incomplete:
                if (size >= fennick::MAX_REQUEST_HEAD_BYTES) {
                    fail("still waiting for a head past the size limit");
                }
                break;
            case Outcome::error:
                if (request.status != 400 && request.status != 404 && request.status != 405) {
                    fail("a status outside 400, 404 and 405");
                }
                break;
            case Outcome::stream:
                if (request.camera < 1 || request.camera > 300) {
                    fail("a camera beyond the count");
                }
                if (!has_secondary && request.kind == fennick::StreamKind::secondary) {
                    fail("a secondary stream without one");
                }
                break;
        }
    }
    return 0;
}
