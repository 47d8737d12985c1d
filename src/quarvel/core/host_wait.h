#pragma once
// The real clock's wait on the host: poll(2), or WaitForMultipleObjects on Windows.

#include "quarvel/core/wait_item.h"

namespace quarvel {

// As Clock::poll, in real time.
int host_wait(WaitItem* items, WaitCount count, int timeout_ms);

}  // namespace quarvel
