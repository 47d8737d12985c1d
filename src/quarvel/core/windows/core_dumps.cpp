#include "quarvel/core/core_dumps.h"

#include <windows.h>

namespace quarvel {

// Windows writes no core files; what it would show is a crash dialog that holds the process
// (and an unattended run) until someone clicks it.
void disable_core_dumps() noexcept {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace quarvel
