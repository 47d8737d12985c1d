// RTP timestamps (90 kHz, mod 2^32) made continuous: each step is taken as the shortest signed
// distance, so a stream crossing the wrap goes on counting upwards. The first value is kept as
// it is.
#pragma once

#include <cstdint>
#include <optional>

#include "common/numbers.h"

namespace dorvik {

class TimestampUnwrapper {
public:
    std::int64_t unwrap(std::uint32_t timestamp) {
        if (!_last) {
            _unwrapped = timestamp;
        } else {
            // The steps are the server's: a stream of forward jumps must not overflow.
            _unwrapped =
                toolkit::saturating_add(_unwrapped, static_cast<std::int32_t>(timestamp - *_last));
        }
        _last = timestamp;
        return _unwrapped;
    }
    void reset() { _last.reset(); }

private:
    std::optional<std::uint32_t> _last;
    std::int64_t _unwrapped = 0;
};

// Microseconds of a 90 kHz tick count, rounded down: 3000 ticks are 33333 µs. Divided first,
// so that every count whose microseconds fit comes out exact; beyond (a server's steps can
// take the count there) the range's end.
inline std::int64_t ticks_to_us(std::int64_t ticks) {
    return toolkit::saturating_add(toolkit::saturating_mul(ticks / 9, 100), ticks % 9 * 100 / 9);
}

}  // namespace dorvik
