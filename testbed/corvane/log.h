// The stand-in's own log: timestamped lines on standard error, which the init script sends to
// var/log/corvane.log.
#pragma once

#include <string_view>

namespace standin {

void log_line(std::string_view message);

// Unit tests of the stand-in switch the log off to keep their output readable.
void set_log_enabled(bool enabled);

}  // namespace standin
