// A broken property ends the fuzzing run at once: the message says which, the abort leaves the
// input as a reproducer.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quarvel::fuzzing {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace quarvel::fuzzing
