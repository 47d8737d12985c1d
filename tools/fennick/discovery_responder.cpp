#include "fennick/discovery_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/monotonic_clock.h"
#include "fennick/errors.h"
#include "fennick/ws_discovery.h"

namespace fennick {

namespace {

constexpr std::int64_t LOG_EVERY_NS = 10'000'000'000;
constexpr int DATAGRAMS_PER_WAKE = 64;

}  // namespace

DiscoveryResponder::DiscoveryResponder(toolkit::EventLoop& loop, const std::string& address,
                                       LocalInterface interface, int camera_count,
                                       const DiscoverySettings& settings)
    : _loop(loop),
      _address(address),
      _interface(std::move(interface)),
      _camera_count(camera_count),
      _socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
      _datagram(MAX_DISCOVERY_DATAGRAM_BYTES + 1),
      _random(std::random_device{}()),
      _budgets(settings.reply_limits, _random()),
      _now_ns(settings.now_ns) {
    if (!_socket) {
        throw SystemError("socket", errno);
    }
    const int on = 1;
    ::setsockopt(_socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(_socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    const int send_buffer = 4 << 20;  // a Probe's answers leave in one burst
    ::setsockopt(_socket.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(settings.port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(_socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        throw SystemError("cannot bind the discovery port " + std::to_string(settings.port), errno);
    }
    ip_mreqn membership{};
    ::inet_pton(AF_INET, DISCOVERY_GROUP, &membership.imr_multiaddr);
    ::inet_pton(AF_INET, address.c_str(), &membership.imr_address);
    membership.imr_ifindex = static_cast<int>(_interface.index);
    if (::setsockopt(_socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                     sizeof membership) != 0) {
        throw SystemError("cannot join " + std::string(DISCOVERY_GROUP) + " on " + _interface.name,
                          errno);
    }
    _loop.add(_socket.get(), EPOLLIN, *this);
}

DiscoveryResponder::~DiscoveryResponder() {
    _loop.remove(_socket.get());
}

void DiscoveryResponder::on_events(std::uint32_t) {
    for (int i = 0; i < DATAGRAMS_PER_WAKE; ++i) {
        sockaddr_in peer{};
        iovec vector{_datagram.data(), _datagram.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message{};
        message.msg_name = &peer;
        message.msg_namelen = sizeof peer;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = ::recvmsg(_socket.get(), &message, MSG_DONTWAIT);
        if (size < 0) {
            return;  // EAGAIN (or an ICMP error of an earlier reply: nothing to do)
        }
        unsigned arrived_on = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                arrived_on = static_cast<unsigned>(info.ipi_ifindex);
            }
        }
        if (arrived_on != _interface.index) {
            _ignore("arrived on another interface");
            continue;
        }
        if ((message.msg_flags & MSG_TRUNC) ||
            static_cast<std::size_t>(size) > MAX_DISCOVERY_DATAGRAM_BYTES) {
            _ignore("over 64 KiB");
            continue;
        }
        const auto parsed =
            parse_probe(std::string_view(_datagram.data(), static_cast<std::size_t>(size)));
        if (const auto* refusal = std::get_if<ProbeRefusal>(&parsed)) {
            _ignore(refusal->reason);
            continue;
        }
        _answer(peer, std::get<Probe>(parsed).message_id);
    }
}

std::uint16_t DiscoveryResponder::local_port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(_socket.get(), reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

// One ProbeMatches per camera, as far as the source's budget goes, from where its last answer
// stopped.
void DiscoveryResponder::_answer(const sockaddr_in& peer, const std::string& message_id) {
    SourceBudget& budget = _budgets.of(peer.sin_addr.s_addr, _now_ns());
    int camera = std::clamp(budget.next_camera, 1, _camera_count);
    int answered = 0;
    for (; answered < _camera_count; ++answered) {
        const std::string reply = probe_matches(camera, _address, message_id, _new_uuid());
        if (!_budgets.take(budget, reply.size())) {
            break;
        }
        ::sendto(_socket.get(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        camera = camera % _camera_count + 1;
    }
    budget.next_camera = camera;
    if (answered == 0) {
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        _ignore(std::string("the reply budget of ") + address + " is spent");
    }
}

void DiscoveryResponder::_ignore(const std::string& reason) {
    ++_ignored;
    const std::int64_t now = _now_ns();
    if (_last_log_ns == 0 || now - _last_log_ns >= LOG_EVERY_NS) {
        std::fprintf(stderr, "fennick: ignored %llu discovery datagram(s); the last: %s\n",
                     static_cast<unsigned long long>(_ignored), reason.c_str());
        _ignored = 0;
        _last_log_ns = now;
    }
}

std::string DiscoveryResponder::_new_uuid() {
    const std::uint64_t high = (_random() & 0xFFFFFFFFFFFF0FFFULL) | 0x4000;  // version 4
    const std::uint64_t low = (_random() & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    char text[40];
    std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                  static_cast<unsigned long long>(high >> 32),
                  static_cast<unsigned long long>((high >> 16) & 0xFFFF),
                  static_cast<unsigned long long>(high & 0xFFFF),
                  static_cast<unsigned long long>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

}  // namespace fennick
