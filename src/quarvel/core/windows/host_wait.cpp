#include "quarvel/core/host_wait.h"

#include <windows.h>

#include <cerrno>
#include <vector>

namespace quarvel {

int host_wait(WaitItem* items, WaitCount count, int timeout_ms) {
    std::vector<HANDLE> handles;
    std::vector<WaitCount> positions;
    for (WaitCount i = 0; i < count; ++i) {
        items[i].ready = false;
        if (items[i].handle != NO_WAIT_HANDLE) {
            handles.push_back(items[i].handle);
            positions.push_back(i);
        }
    }
    DWORD timeout = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    if (handles.empty()) {
        Sleep(timeout);
        return 0;
    }
    if (handles.size() > MAXIMUM_WAIT_OBJECTS) {
        errno = EINVAL;
        return -1;
    }
    DWORD woken =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
    if (woken == WAIT_TIMEOUT) {
        return 0;
    }
    if (woken == WAIT_FAILED) {
        errno = EINVAL;
        return -1;
    }
    // The wait names the first signalled handle only (and consumes it when it resets by
    // itself); the others are asked one by one, as poll(2) reports every ready descriptor.
    std::size_t first = woken - WAIT_OBJECT_0;
    if (first >= handles.size()) {
        errno = EINVAL;
        return -1;
    }
    items[positions[first]].ready = true;
    int ready = 1;
    for (std::size_t i = first + 1; i < handles.size(); ++i) {
        if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) {
            items[positions[i]].ready = true;
            ++ready;
        }
    }
    return ready;
}

}  // namespace quarvel
