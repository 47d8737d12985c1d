// The Telnet client over the host's sockets (BSD sockets, or Winsock under Wine), against a
// plain TCP peer on loopback.

#include "quarvel/box/telnet_client.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/thrown.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Accepts one connection on 127.0.0.1 and runs `script` on it, on a thread of its own.
class LoopbackPeer {
public:
    explicit LoopbackPeer(std::function<void(tcp::socket&)> script)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                tcp::socket socket(io_);
                acceptor_.accept(socket);
                accepted_ = true;
                script(socket);
            } catch (const std::exception&) {
                // A client that went away early: the test's own checks tell.
            }
        });
    }
    ~LoopbackPeer() {
        if (!accepted_) {
            // A client that never connected: let the accept end.
            tcp::socket poke(io_);
            asio::error_code ignored;
            poke.connect(acceptor_.local_endpoint(), ignored);
        }
        thread_.join();
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

std::string read_exactly(tcp::socket& socket, size_t size) {
    std::string data(size, '\0');
    asio::read(socket, asio::buffer(data));
    return data;
}

// Until the client closes its end.
void wait_for_close(tcp::socket& socket) {
    char byte;
    asio::error_code ended;
    while (!ended) {
        socket.read_some(asio::buffer(&byte, 1), ended);
    }
}

TEST(TelnetClient, RefusesOptionsAndCarriesDataBothWays) {
    std::string received;
    {
        LoopbackPeer peer([&](tcp::socket& socket) {
            asio::write(socket, asio::buffer(std::string("\xff\xfd\x01login: ")));  // IAC DO ECHO
            received = read_exactly(socket, 11);
            asio::write(socket, asio::buffer(std::string("bye")));
        });
        TelnetClient client("127.0.0.1", peer.port(), 5);
        EXPECT_EQ(client.read_until("login: ", deadline_after(5)),
                  TelnetClient::ReadOutcome::Found);
        client.write("root\xff\r\n", deadline_after(5));
        EXPECT_EQ(client.peer_address(), "127.0.0.1");
        EXPECT_EQ(client.local_address(), "127.0.0.1");
        EXPECT_EQ(client.read_until("bye", deadline_after(5)), TelnetClient::ReadOutcome::Found);
        EXPECT_EQ(client.read_until("more", deadline_after(5)), TelnetClient::ReadOutcome::Closed);
    }
    // IAC WONT ECHO, then the data with its 255 doubled.
    EXPECT_EQ(received, "\xff\xfc\x01root\xff\xff\r\n");
}

TEST(TelnetClient, CarriesMoreThanTheSocketsHoldBothWays) {
    const size_t size = 3 * 1024 * 1024;  // below the client's cap on pending data
    std::string received;
    {
        LoopbackPeer peer([&](tcp::socket& socket) {
            asio::write(socket, asio::buffer(std::string(size, 'x') + "END"));
            // Late, so that the client's sends find full buffers and must wait.
            std::this_thread::sleep_for(200ms);
            received = read_exactly(socket, size);
            asio::write(socket, asio::buffer(std::string("OK")));
            wait_for_close(socket);
        });
        TelnetClient client("127.0.0.1", peer.port(), 5);
        EXPECT_EQ(client.read_until("END", deadline_after(30)), TelnetClient::ReadOutcome::Found);
        client.write(std::string(size, 'y'), deadline_after(30));
        EXPECT_EQ(client.read_until("OK", deadline_after(30)), TelnetClient::ReadOutcome::Found);
    }
    EXPECT_EQ(received, std::string(size, 'y'));
}

TEST(TelnetClient, WaitsEndAtTheirDeadline) {
    LoopbackPeer peer(wait_for_close);
    TelnetClient client("127.0.0.1", peer.port(), 5);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_until("never", deadline_after(0.1)), TelnetClient::ReadOutcome::Timeout);
    EXPECT_THROW(client.expect(Regex("never"), deadline_after(0.1)), TelnetTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// In a child process of its own, since an interruption stays for the process's life. Exits
// with the signal's number when the wait ended in Interrupted.
void interrupt_a_read() {
    LoopbackPeer peer(wait_for_close);
    TelnetClient client("127.0.0.1", peer.port(), 5);
    std::thread([] {
        std::this_thread::sleep_for(100ms);
        interruption::raise_interrupt(SIGTERM);
    }).detach();
    try {
        client.read_until("never", deadline_after(3600));
    } catch (const Interrupted& interrupted) {
        std::_Exit(interrupted.signal_number);
    }
    std::_Exit(0);
}

TEST(TelnetClient, AnInterruptionEndsAWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(interrupt_a_read(), ::testing::ExitedWithCode(SIGTERM), "");
}

TEST(TelnetClient, ARefusedConnectionSaysSo) {
    int closed_port = 0;
    {
        asio::io_context io;
        tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = gone.local_endpoint().port();
    }
    auto error = testkit::thrown<TelnetConnectFailed>(
        [&] { TelnetClient client("127.0.0.1", closed_port, 5); });
    EXPECT_TRUE(error->refused()) << error->what();
    const std::string where =
        "Unable to connect to 127.0.0.1:" + std::to_string(closed_port) + ": ";
    EXPECT_EQ(std::string(error->what()).rfind(where, 0), 0u) << error->what();
}

}  // namespace
}  // namespace quarvel
