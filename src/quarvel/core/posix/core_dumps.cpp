#include "quarvel/core/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace quarvel {

void disable_core_dumps() noexcept {
    // Not dumpable alone is not enough: with fs.suid_dumpable 2 the kernel dumps such a
    // process anyway (for root only); a limit of 0 stops that too, also for core handlers
    // that honour it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &limit);
    }
}

}  // namespace quarvel
