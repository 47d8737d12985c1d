#include "pts_unlooper.h"

#include <charconv>

namespace standin {

void PtsUnlooper::apply(std::int64_t& pts_us, std::int64_t& dts_us) {
    if (_period == 0) {
        return;
    }
    if (_started && dts_us < _last_raw_dts) {
        _offset += _period;
        // A source that skipped repetitions (a reconnect): as many periods as continue the stream.
        if (dts_us + _offset <= _last_dts) {
            _offset += ((_last_dts - (dts_us + _offset)) / _period + 1) * _period;
        }
    }
    _started = true;
    _last_raw_dts = dts_us;
    pts_us += _offset;
    dts_us += _offset;
    _last_dts = dts_us;
}

std::int64_t unloop_period_us(const std::map<std::string, std::string>& ini_settings) {
    const auto correction = ini_settings.find("zv_streaming.enableTimeCorrection");
    const auto modulus = ini_settings.find("zv_streaming.unloopCameraPtsWithModulus");
    if (modulus == ini_settings.end() || correction == ini_settings.end() ||
        correction->second != "0") {
        return 0;
    }
    std::int64_t period = 0;
    const std::string& text = modulus->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), period);
    // Beyond a day no file loops, and the offsets must stay far from overflowing.
    constexpr std::int64_t MAX_PERIOD_US = 86'400'000'000;
    const bool valid = error == std::errc{} && end == text.data() + text.size() && period > 0 &&
                       period <= MAX_PERIOD_US;
    return valid ? period : 0;
}

}  // namespace standin
