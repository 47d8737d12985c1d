// An owned file descriptor, closed when its owner goes.
#pragma once

#include <unistd.h>

#include "common/owned_handle.h"

namespace toolkit {

inline void close_descriptor(int fd) {
    ::close(fd);
}

using FileDescriptor = OwnedHandle<int, -1, close_descriptor>;

}  // namespace toolkit
