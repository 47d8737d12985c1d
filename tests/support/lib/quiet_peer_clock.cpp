#include "support/lib/quiet_peer_clock.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quarvel {
namespace {

// The connections whose serving side went quiet, by the port of their other end, and until
// when on the bound clock.
struct QuietPeers {
    std::mutex mutex;
    std::map<int, SteadyTime> until;
    // The serving side's descriptor to that port: a connection reset leaves it no peer to ask.
    std::map<int, int> port_by_fd;
    // Readable after an announcement, so that a wait already under way looks again.
    int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

QuietPeers& quiet_peers() {
    static QuietPeers peers;
    return peers;
}

std::optional<int> port_of(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    int result = peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length);
    if (fd < 0 || result != 0 || address.sin_family != AF_INET) {
        return std::nullopt;
    }
    return ntohs(address.sin_port);
}

// True when one of `fds` is a connection whose other end stays quiet until `end` or later.
bool quiet_until(const pollfd* fds, nfds_t count, SteadyTime end) {
    auto& peers = quiet_peers();
    for (nfds_t i = 0; i < count; ++i) {
        if ((fds[i].events & POLLIN) == 0 || (fds[i].events & POLLOUT) != 0) {
            continue;  // a quiet peer may still take what is sent
        }
        auto port = port_of(fds[i].fd, false);
        if (!port) {
            continue;
        }
        std::lock_guard lock(peers.mutex);
        auto found = peers.until.find(*port);
        if (found != peers.until.end() && found->second >= end) {
            return true;
        }
    }
    return false;
}

}  // namespace

QuietPeerClock::QuietPeerClock() : previous_(&bind_clock(*this)) {}

QuietPeerClock::~QuietPeerClock() {
    bind_clock(*previous_);
}

std::chrono::nanoseconds QuietPeerClock::skipped() const {
    return std::chrono::nanoseconds(skipped_ns_.load());
}

SteadyTime QuietPeerClock::steady_now() const {
    return std::chrono::steady_clock::now() + skipped();
}

WallTime QuietPeerClock::wall_now() const {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<WallTime::duration>(skipped());
}

int QuietPeerClock::poll(pollfd* fds, nfds_t count, int timeout_ms) {
    if (timeout_ms < 0) {
        return ::poll(fds, count, -1);
    }
    const auto real_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<pollfd> watched(fds, fds + count);
    watched.push_back({quiet_peers().wake_fd, POLLIN, 0});
    for (;;) {
        int ready = ::poll(fds, count, 0);
        if (ready != 0) {
            return ready;
        }
        const auto left = real_end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return 0;
        }
        if (quiet_until(fds, count, steady_now() + left)) {
            skipped_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ++quiet_timeouts_;
            return 0;
        }
        auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (::poll(watched.data(), watched.size(), static_cast<int>(left_ms)) < 0) {
            return -1;
        }
        if (watched.back().revents != 0) {
            eventfd_t drained = 0;
            static_cast<void>(::eventfd_read(watched.back().fd, &drained));
        }
        // Whatever woke the wait, the next turn looks at the descriptors and the peers again.
    }
}

void announce_quiet(int fd, std::optional<std::chrono::nanoseconds> how_long) {
    auto port = port_of(fd, true);
    if (!port) {
        return;
    }
    // What was sent must be at the other end first, so that a wait there finds it to read: a
    // small write can sit in the send queue for a while (Nagle), until the last one is acked.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int unacked = 0;
    while (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > 0 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto& peers = quiet_peers();
    {
        std::lock_guard lock(peers.mutex);
        peers.until[*port] = how_long ? bound_clock().steady_now() + *how_long : SteadyTime::max();
        peers.port_by_fd[fd] = *port;
    }
    static_cast<void>(::eventfd_write(peers.wake_fd, 1));
}

void forget_quiet(int fd) {
    auto& peers = quiet_peers();
    std::lock_guard lock(peers.mutex);
    auto found = peers.port_by_fd.find(fd);
    if (found != peers.port_by_fd.end()) {
        peers.until.erase(found->second);
        peers.port_by_fd.erase(found);
    }
}

}  // namespace quarvel
