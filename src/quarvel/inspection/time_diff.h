#pragma once
// The box's clock against the host's: stream lag is measured across both.

#include <functional>
#include <optional>
#include <string_view>

#include "quarvel/box/box_connection.h"
#include "quarvel/config/config_parser.h"

namespace quarvel {

// Wall-clock seconds since the epoch, with fractions.
double host_wall_clock_s();

// Raises BoxStateError when the clocks differ by more than timeDiffThresholdSeconds.
// `host_now` is the host's clock, read after the box has answered.
void _check_time_diff(const BoxConnection& connection, const ConfigParser& ini,
                      const std::function<double()>& host_now = host_wall_clock_s);

// The seconds of a "date +%s.%N" output (a busybox date leaves ".%N" unexpanded); absent when
// the text is no decimal number.
std::optional<double> _parse_box_time(std::string_view output);

}  // namespace quarvel
