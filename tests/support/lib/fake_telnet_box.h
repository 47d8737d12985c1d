#pragma once
// A scripted Telnet "box" on loopback: proposes options, asks for login and password, and
// answers the framed command line the way a login shell on a terminal would. Where it goes
// quiet (a wrong password, a missing prompt, a delayed output) it says so, so that a test on a
// QuietPeerClock (support/lib/quiet_peer_clock.h) does not wait out the client's limit.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::testkit {

class FakeTelnetBox {
public:
    struct Behaviour {
        std::string login = "root";
        std::string password = "secret";
        // The output of one command (line ends as "\n"; the terminal turns them into "\r\n").
        std::function<std::string(const std::string& command)> run =
            [](const std::string& command) { return "ran: " + command + "\n"; };
        double delay_before_output_s = 0;  // after the first tear line
        bool hang_up_after_first_tearline = false;
        // A box that logs in on its own (no "login: " prompt), or that asks no password: it
        // goes straight to a shell, which takes every line as a command.
        bool automatic_login = false;
        bool asks_password = true;
    };

    explicit FakeTelnetBox(Behaviour behaviour);
    FakeTelnetBox() : FakeTelnetBox(Behaviour{}) {}
    ~FakeTelnetBox();
    FakeTelnetBox(const FakeTelnetBox&) = delete;
    FakeTelnetBox& operator=(const FakeTelnetBox&) = delete;

    int port() const { return port_; }

    struct Session {
        std::string raw_received;  // every byte the client sent
        std::string login;
        std::string password;
        std::string command_line;              // the line after the password, Telnet escapes undone
        std::vector<std::string> shell_lines;  // typed into a shell that asked no login
    };
    std::vector<Session> sessions() const;

private:
    void serve();
    void serve_one(int fd);

    Behaviour behaviour_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Session> sessions_;
    std::vector<std::thread> session_threads_;  // used by the serving thread only
    std::thread thread_;
};

// A loopback port on which nothing listens.
int closed_loopback_port();

}  // namespace quarvel::testkit
