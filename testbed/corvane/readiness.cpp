/*
 * Announces readiness through a pid file and, when the environment names a socket, one datagram.
 * mark_ready() writes the file before it notifies, so the file is there when the message arrives.
 * The destructor removes the file only after mark_ready() has run.
 */
#include "readiness.h"

#include "log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace standin {
namespace {

void notify_service_manager() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, path, length);
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';  // abstract socket
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    const char message[] = "READY=1\n";
    // The address length covers the path bytes without a terminating zero, since in an abstract
    // name each counted byte is significant: "@abc" counts 4 bytes after the family field, the
    // first turned to zero.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (::sendto(fd, message, sizeof message - 1, 0, reinterpret_cast<sockaddr*>(&address), size) <
        0) {
        log_line(std::string("readiness notification failed: ") + std::strerror(errno));
    }
    ::close(fd);
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace

Readiness::~Readiness() {
    if (_marked) {
        clear();
    }
}

void Readiness::clear() {
    std::error_code ignored;
    std::filesystem::remove(_file, ignored);
}

void Readiness::mark_ready() {
    std::ofstream(_file) << ::getpid() << "\n";
    _marked = true;
    notify_service_manager();
}

}  // namespace standin
