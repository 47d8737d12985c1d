// Keeps a stream's timestamps growing when its source loops a file: the server setting
// "zv_streaming.unloopCameraPtsWithModulus" (with enableTimeCorrection=0) names the file's period
// P in microseconds, and each time the decode timestamp jumps back, P more is added to what
// follows. Without the setting (period 0) timestamps pass unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace standin {

class PtsUnlooper {
public:
    explicit PtsUnlooper(std::int64_t period_us = 0) : _period(period_us > 0 ? period_us : 0) {}

    // Unloops one access unit's timestamps in place. The seam is seen on the decode timestamp,
    // which only goes back there (the presentation order of B-frames goes back within a GOP too).
    void apply(std::int64_t& pts_us, std::int64_t& dts_us);

    std::int64_t offset_us() const { return _offset; }

private:
    std::int64_t _period;
    std::int64_t _offset = 0;
    std::int64_t _last_raw_dts = 0;
    std::int64_t _last_dts = 0;
    bool _started = false;
};

// The period of the settings directory's override (keys "{section}.{key}"), 0 when there is none
// or it is not a positive number of microseconds.
std::int64_t unloop_period_us(const std::map<std::string, std::string>& ini_settings);

}  // namespace standin
