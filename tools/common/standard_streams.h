// The tools' lines end in a line feed on both hosts: on Windows the C library would write
// CR LF to standard output and error in text mode, so they are switched to binary first thing.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

namespace toolkit {

inline void use_line_feeds() {
#ifdef _WIN32
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
#endif
}

}  // namespace toolkit
