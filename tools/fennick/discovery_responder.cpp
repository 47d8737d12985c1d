/*
 * Answers discovery probes on one UDP socket, driven by the event loop. Each datagram is filtered
 * by interface, size and content, and a valid probe leads to one reply per camera until the
 * sender's byte budget runs out. The budget record also remembers the next camera, so later probes
 * continue the round. What is turned away goes to a counter with a rate-limited log line.
 */
#include "fennick/discovery_responder.h"

#include <algorithm>
#include <cstdio>

#include "common/monotonic_clock.h"
#include "fennick/discovery_socket.h"
#include "fennick/ws_discovery.h"

namespace fennick {

namespace {

constexpr std::int64_t LOG_EVERY_NS = 10'000'000'000;
// Bounds the work of one wake-up, so a flood of datagrams does not keep the loop from its other
// sources.
constexpr int DATAGRAMS_PER_WAKE = 64;

}  // namespace

// The members' declaration order matters: the socket is opened with _interface, as the parameter
// has been moved from by then, and _budgets draws its seed from _random. The buffer has one byte
// more than the limit, so an oversized datagram can be told from one that just fits.
DiscoveryResponder::DiscoveryResponder(toolkit::EventLoop& loop, const std::string& address,
                                       LocalInterface interface, int camera_count,
                                       const DiscoverySettings& settings)
    : _loop(loop),
      _address(address),
      _interface(std::move(interface)),
      _camera_count(camera_count),
      _socket(open_discovery_socket(settings.port, DISCOVERY_GROUP, address, _interface)),
      _datagram(MAX_DISCOVERY_DATAGRAM_BYTES + 1),
      _random(std::random_device{}()),
      _budgets(settings.reply_limits, _random()),
      _now_ns(settings.now_ns) {
    _loop.add(_socket.get(), toolkit::EVENT_READABLE, *this);
}

// The loop holds a reference to this object, so it must let go before the socket and the rest are
// destroyed.
DiscoveryResponder::~DiscoveryResponder() {
    _loop.remove(_socket.get());
}

void DiscoveryResponder::on_events(std::uint32_t) {
    for (int i = 0; i < DATAGRAMS_PER_WAKE; ++i) {
        const auto datagram = receive_datagram(_socket.get(), _datagram);
        if (!datagram) {
            return;  // none waits (or an ICMP error of an earlier reply: nothing to do)
        }
        if (datagram->interface != _interface.index) {
            _ignore("arrived on another interface");
            continue;
        }
        if (datagram->truncated || datagram->size > MAX_DISCOVERY_DATAGRAM_BYTES) {
            _ignore("over 64 KiB");
            continue;
        }
        const auto parsed = parse_probe(std::string_view(_datagram.data(), datagram->size));
        if (const auto* refusal = std::get_if<ProbeRefusal>(&parsed)) {
            _ignore(refusal->reason);
            continue;
        }
        _answer(datagram->peer, std::get<Probe>(parsed).message_id);
    }
}

// Tells the port the system chose when the settings ask for port 0.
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
    // Brings a stored position outside 1.._camera_count into range. With 3 cameras and a start at
    // 3, the order is 3, 1, 2. If the budget ends after the first reply, 1 is stored and the next
    // probe begins there.
    int camera = std::clamp(budget.next_camera, 1, _camera_count);
    int answered = 0;
    for (; answered < _camera_count; ++answered) {
        const std::string reply = probe_matches(camera, _address, message_id, _new_uuid());
        // Taken before sending, so the camera whose reply did not fit is the one stored as next.
        if (!_budgets.take(budget, reply.size())) {
            break;
        }
        ::sendto(_socket.get(), reply.data(), reply.size(), toolkit::SEND_NOW,
                 reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        camera = camera % _camera_count + 1;
    }
    budget.next_camera = camera;
    // Only a probe that got no reply at all counts as ignored; a partly answered one does not.
    if (answered == 0) {
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        _ignore(std::string("the reply budget of ") + address + " is spent");
    }
}

void DiscoveryResponder::_ignore(const std::string& reason) {
    ++_ignored;
    const std::int64_t now = _now_ns();
    // Zero means nothing was logged yet, so the first case is reported at once. If five more
    // follow within 10 s and another after that, the next line says 6.
    if (_last_log_ns == 0 || now - _last_log_ns >= LOG_EVERY_NS) {
        std::fprintf(stderr, "fennick: ignored %llu discovery datagram(s); the last: %s\n",
                     static_cast<unsigned long long>(_ignored), reason.c_str());
        _ignored = 0;
        _last_log_ns = now;
    }
}

std::string DiscoveryResponder::_new_uuid() {
    // Clears the version digit before setting it, so the third group starts with 4. The top two
    // bits of `low` become 10, the variant, so the fourth group starts with 8, 9, a or b.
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
