#pragma once
// The host's side of the console: writing to standard output or error, and whether it is a
// terminal.

#include <string_view>

#include "quarvel/core/console.h"

namespace quarvel::console {

// Writes all of `text`: 0 when it arrived, else the errno of the failure (EPIPE when the
// reader has gone).
int write_to_stream(Stream stream, std::string_view text);

bool stream_is_terminal(Stream stream);

}  // namespace quarvel::console
