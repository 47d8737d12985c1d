#pragma once
// What a wait waits on, in the host's own terms: a descriptor and the events wanted (poll(2))
// on POSIX hosts, a handle that becomes signalled (WaitForMultipleObjects) on Windows. Code
// that waits builds items with `wait_item` and asks `is_ready`, and so builds on both hosts.

#ifdef _WIN32
namespace quarvel {
using WaitHandle = void*;  // a HANDLE
struct WaitItem {
    WaitHandle handle;
    bool ready;
};
using WaitCount = unsigned long;
// An item that the wait skips, as poll(2) skips a negative descriptor.
inline constexpr WaitHandle NO_WAIT_HANDLE = nullptr;
inline WaitItem wait_item(WaitHandle handle) {
    return {handle, false};
}
inline bool is_ready(const WaitItem& item) {
    return item.ready;
}
inline void clear_ready(WaitItem& item) {
    item.ready = false;
}
}  // namespace quarvel
#else
#include <poll.h>
namespace quarvel {
using WaitHandle = int;  // a descriptor
using WaitItem = pollfd;
using WaitCount = nfds_t;
inline constexpr WaitHandle NO_WAIT_HANDLE = -1;
// Readable (or hung up).
inline WaitItem wait_item(WaitHandle fd) {
    return {fd, POLLIN, 0};
}
inline bool is_ready(const WaitItem& item) {
    return item.revents != 0;
}
inline void clear_ready(WaitItem& item) {
    item.revents = 0;
}
}  // namespace quarvel
#endif
