/*
 * Makes a connected pair of Unix stream sockets, each end owned by the caller and closed on exec.
 */
#include "common/socket_pair.h"

#include <sys/socket.h>

#include "common/system_error.h"

namespace toolkit {

std::pair<OwnedSocket, OwnedSocket> socket_pair() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        throw SystemError("socketpair", errno);
    }
    return {OwnedSocket(ends[0]), OwnedSocket(ends[1])};
}

}  // namespace toolkit
