/*
 * Closes a descriptor with close(2) and ignores the result.
 */
#include "quarvel/core/unique_fd.h"

#include <unistd.h>

namespace quarvel {

void close_handle(WaitHandle handle) noexcept {
    ::close(handle);
}

}  // namespace quarvel
