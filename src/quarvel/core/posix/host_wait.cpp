/*
 * Passes the wait straight to poll(2), EINTR failures included.
 */
#include "quarvel/core/host_wait.h"

namespace quarvel {

int host_wait(WaitItem* items, WaitCount count, int timeout_ms) {
    return ::poll(items, count, timeout_ms);
}

}  // namespace quarvel
