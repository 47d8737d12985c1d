// Two connected stream sockets of this process, both non-blocking: what one writes, the other
// reads. A wake-up for the event loop from elsewhere (Windows' console control handler runs on
// a thread of its own), and a ready-made source for tests.
#pragma once

#include <utility>

#include "common/socket_handle.h"

namespace toolkit {

// Throws SystemError.
std::pair<OwnedSocket, OwnedSocket> socket_pair();

}  // namespace toolkit
