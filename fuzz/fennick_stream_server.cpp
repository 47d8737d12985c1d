// The virtual cameras' HTTP port as the event loop serves it, over real loopback sockets: the
// input is a script of clients connecting, sending any bytes, half-closing and resetting, with
// the request-head expiry falling into the same batches as their bytes. Every client gets at
// most one whole reply of the contract's (the stream's head, or one error and then the end), and
// once every client is gone the server holds no connection. A connection handled after it was
// reaped shows as a sanitizer report.
//
// The input's NUL-separated parts are steps; a step's first byte says what it does:
//   c BYTES   a new client (at most 8) that sends BYTES
//   s N BYTES client N (modulo the clients) sends BYTES
//   h N       client N shuts down its sending side
//   x N       client N resets its connection
//   e         the head expiry becomes ready (every head still being read is overdue)
//   r         the loop runs until nothing is left to handle

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fennick/http_reply.h"
#include "support/fennick/idle_stream_server.h"
#include "support/fuzz_fail.h"

using quarvel::fuzzing::fail;

namespace {

constexpr std::size_t MAX_CLIENTS = 8;
constexpr std::size_t MAX_STEPS = 64;

struct Client {
    toolkit::FileDescriptor fd;
};

fennick::testing::IdleStreamServer& rig() {
    // One server for the whole run: each input starts with none of its clients left.
    static auto* server = new fennick::testing::IdleStreamServer(0);
    return *server;
}

void run_until_idle() {
    while (rig().loop.run_once(0) > 0) {
    }
}

// Closes without lingering: a reset leaves no TIME_WAIT, so millions of inputs do not use up the
// loopback's ports.
void reset(Client& client) {
    const linger abort_close{1, 0};
    ::setsockopt(client.fd.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    client.fd.reset();
}

void send_bytes(const Client& client, std::string_view bytes) {
    if (client.fd && !bytes.empty()) {
        ::send(client.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

Client* pick(std::vector<Client>& clients, std::string_view& part) {
    if (clients.empty() || part.empty()) {
        return nullptr;
    }
    Client* client = &clients[static_cast<unsigned char>(part.front()) % clients.size()];
    part.remove_prefix(1);
    return client;
}

void step(std::vector<Client>& clients, std::string_view part) {
    const char op = part.front();
    part.remove_prefix(1);
    if (op == 'c' && clients.size() < MAX_CLIENTS) {
        Client client{rig().connect_client()};
        send_bytes(client, part);
        clients.push_back(std::move(client));
    } else if (op == 's') {
        if (Client* client = pick(clients, part)) {
            send_bytes(*client, part);
        }
    } else if (op == 'h') {
        if (Client* client = pick(clients, part); client != nullptr && client->fd) {
            ::shutdown(client->fd.get(), SHUT_WR);
        }
    } else if (op == 'x') {
        if (Client* client = pick(clients, part); client != nullptr && client->fd) {
            reset(*client);
        }
    } else if (op == 'e') {
        rig().housekeeping.fire();
    } else if (op == 'r') {
        run_until_idle();
    }
}

// What the server sent a client, and whether it ended the connection.
struct Received {
    std::string bytes;
    bool ended = false;
};

Received receive(const Client& client) {
    Received received;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        received.ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        return received;
    }
}

void check_reply(const Received& received) {
    if (received.bytes.empty()) {
        return;  // a head still incomplete (or the client went first)
    }
    if (received.bytes == fennick::stream_reply_head()) {
        return;  // a stream that never comes due, or HEAD
    }
    for (const int status : {400, 404, 405, 503}) {
        if (received.bytes == fennick::error_reply(status)) {
            if (!received.ended) {
                fail("an error reply without the end of the connection");
            }
            return;
        }
    }
    fail("a reply that is neither the stream's head nor one error reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<Client> clients;
    for (std::size_t steps = 0; !input.empty() && steps < MAX_STEPS; ++steps) {
        const std::size_t end = input.find('\0');
        const std::string_view part = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (!part.empty()) {
            step(clients, part);
        }
    }
    run_until_idle();
    for (const Client& client : clients) {
        if (client.fd) {
            check_reply(receive(client));
        }
    }
    for (Client& client : clients) {
        reset(client);
    }
    // The resets reach the server within the loopback's sends; a few short waits only in case.
    run_until_idle();
    for (int wait = 0; wait < 10 && rig().server.connection_count() > 0; ++wait) {
        rig().loop.run_once(10);
    }
    if (rig().server.connection_count() > 0) {
        fail("connections left after every client has gone");
    }
    return 0;
}
