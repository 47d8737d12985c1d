/*
 * Closes a Windows handle, ignoring whether the call succeeded.
 */
#include "quarvel/core/unique_fd.h"

#include <windows.h>

namespace quarvel {

void close_handle(WaitHandle handle) noexcept {
    CloseHandle(handle);
}

}  // namespace quarvel
