// RTP timestamps (90 kHz, mod 2^32) made continuous: each step is taken as the shortest signed
// distance, so a stream crossing the wrap goes on counting upwards. The first value is kept as
// it is.
#pragma once

#include <cstdint>
#include <optional>

namespace dorvik {

class TimestampUnwrapper {
public:
    std::int64_t unwrap(std::uint32_t timestamp) {
        if (!_last) {
            _unwrapped = timestamp;
        } else {
            _unwrapped += static_cast<std::int32_t>(timestamp - *_last);
        }
        _last = timestamp;
        return _unwrapped;
    }
    void reset() { _last.reset(); }

private:
    std::optional<std::uint32_t> _last;
    std::int64_t _unwrapped = 0;
};

// Microseconds of a 90 kHz tick count, rounded down: 3000 ticks are 33333 µs.
constexpr std::int64_t ticks_to_us(std::int64_t ticks) {
    return ticks * 100 / 9;
}

}  // namespace dorvik
