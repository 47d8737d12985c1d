/*
 * Sends Probes and reads the answers with two coroutines on one io_context, sharing one UDP
 * socket. probe_loop() sends a round and sleeps; receive_loop() parses each datagram, hands the
 * cameras to the handler and leaves unusable ones to note_ignored(). start() must come first,
 * since it opens the socket. The coroutines use the object's members without locks, so stop() must
 * not run concurrently with them, and the object must live until both have ended.
 */
#include "ws_discovery_prober.h"

#include "ids.h"
#include "log.h"
#include "ws_discovery_messages.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace standin {

using asio::ip::udp;

std::vector<asio::ip::address_v4> box_ipv4_addresses() {
    std::vector<asio::ip::address_v4> addresses;
    ifaddrs* list = nullptr;
    // On failure the list is empty, so that round sends nothing and the next one looks again.
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs() may give an entry without an address, so the pointer is tested before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET ||
            !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        addresses.emplace_back(ntohl(address->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
    return addresses;
}

WsDiscoveryProber::WsDiscoveryProber(asio::io_context& io, Handler on_cameras, udp::endpoint group,
                                     Interfaces interfaces)
    : _io(io),
      _on_cameras(std::move(on_cameras)),
      _group(group),
      _list_interfaces(std::move(interfaces)),
      _socket(io),
      _timer(io) {}

void WsDiscoveryProber::start() {
    _socket.open(udp::v4());
    // Port 0 lets the system pick a free port. Cameras answer to the port a Probe came from, so
    // the same socket must send and receive.
    _socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
    _socket.set_option(asio::ip::multicast::hops(1));
    asio::co_spawn(_io, probe_loop(), asio::detached);
    asio::co_spawn(_io, receive_loop(), asio::detached);
}

void WsDiscoveryProber::stop() {
    // Set before the waits are cancelled, so that the loops see it when they resume. Cancelling
    // the timer wakes probe_loop(), and closing the socket ends the pending receive.
    _stopped = true;
    std::error_code ignored;
    _timer.cancel();
    _socket.close(ignored);
}

asio::awaitable<void> WsDiscoveryProber::probe_loop() {
    while (!_stopped) {
        send_probes();
        // The interval starts after the sending, so a round's own duration is added to it. A
        // cancelled wait needs no handling, as the loop condition ends the coroutine.
        _timer.expires_after(PROBE_INTERVAL);
        std::error_code ignored;
        co_await _timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

void WsDiscoveryProber::send_probes() {
    const auto interfaces = _list_interfaces();
    // Logged only when the list differs from the last round's, not every two seconds.
    if (interfaces != _interfaces) {
        std::string names;
        for (const auto& address : interfaces) {
            names += " " + address.to_string();
        }
        log_line("discovery: probing out of" +
                 (names.empty() ? std::string(" no interface") : names));
        _interfaces = interfaces;
    }
    // One new message id per round, shared by the Probes on all interfaces.
    const std::string probe = make_probe(strip_braces(random_braced_id()));
    for (const auto& address : _interfaces) {
        std::error_code error;
        // The outgoing interface is a setting of the shared socket, so it has to be set again
        // before each send. If that fails, the send is skipped, as it would leave through the
        // previous interface.
        _socket.set_option(asio::ip::multicast::outbound_interface(address), error);
        if (!error) {
            _socket.send_to(asio::buffer(probe), _group, 0, error);
        }
        // The same message in a row is logged once, also when several interfaces fail alike. A
        // failure on one address does not stop the others.
        if (error && error.message() != _last_send_error) {
            _last_send_error = error.message();
            log_line("discovery: cannot probe out of " + address.to_string() + ": " +
                     error.message());
        }
    }
}

asio::awaitable<void> WsDiscoveryProber::receive_loop() {
    // One byte over the limit tells an oversized datagram from one that just fits.
    auto buffer = std::make_unique<char[]>(MAX_DISCOVERY_DATAGRAM + 1);
    while (!_stopped) {
        udp::endpoint sender;
        std::error_code error;
        const std::size_t n = co_await _socket.async_receive_from(
            asio::buffer(buffer.get(), MAX_DISCOVERY_DATAGRAM + 1), sender,
            asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            if (_stopped || error == asio::error::operation_aborted) {
                co_return;
            }
            continue;  // ICMP errors of earlier sends and the like
        }
        const ProbeMatchesReply reply = parse_probe_matches(std::string_view(buffer.get(), n));
        // Not an either-or: a datagram with one bad and one good match is noted here and still
        // delivers its camera below.
        if (!reply.problem.empty()) {
            note_ignored(reply.problem + " from " + sender.address().to_string());
        }
        if (!reply.cameras.empty()) {
            // An exception leaving this coroutine would end receiving for good, so a failing
            // handler costs only this datagram's cameras.
            try {
                _on_cameras(reply.cameras);
            } catch (const std::exception& e) {
                log_line(std::string("discovery: ") + e.what());
            }
        }
    }
}

void WsDiscoveryProber::note_ignored(const std::string& why) {
    ++_ignored;
    _last_problem = why;
    const auto now = std::chrono::steady_clock::now();
    // Calls within the interval only count. If one is logged and four follow within ten seconds,
    // the next one after that logs 5. There is no timer, so a count stays unreported until another
    // datagram is ignored.
    if (now - _logged_at < LOG_INTERVAL) {
        return;
    }
    log_line("discovery: ignored " + std::to_string(_ignored) +
             " datagram(s), the last: " + _last_problem);
    _ignored = 0;
    _logged_at = now;
}

}  // namespace standin
