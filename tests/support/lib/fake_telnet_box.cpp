/*
 * Plays a Telnet login on loopback, with one thread accepting connections and one more for each
 * connection. serve_one walks through the dialogue: option offers, login, password, prompt, then
 * the framed command line and its output. LineReader turns the client's bytes into lines and keeps
 * the raw bytes too. Finished or answered dialogues go into sessions_ under the mutex, and stop_
 * makes the waits end when the box is destroyed.
 */
#include "support/lib/fake_telnet_box.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/lib/quiet_peer_clock.h"

namespace quarvel::testkit {
namespace {

constexpr unsigned char IAC = 255, WILL = 251, DO = 253, ECHO_OPTION = 1, TTYPE = 24;

// The port in the address stays 0, so the system picks a free one, and getsockname reads it back
// into the same structure.
int listen_on_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("fake telnet box: cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Loops because send may take only part of the data. An error just ends the sending; MSG_NOSIGNAL
// keeps a departed client from raising SIGPIPE, which would end the test process.
void send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

std::string terminal_lines(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Reads one line of Telnet data (escapes and negotiation undone) from the client.
class LineReader {
public:
    // Keeps references, so the stop flag and the raw buffer must outlive the reader.
    LineReader(int fd, const std::atomic<bool>& stop, std::string& raw)
        : fd_(fd), stop_(stop), raw_(raw) {}

    // False when the client went away or the box stops.
    bool read_line(std::string& line) {
        line.clear();
        for (;;) {
            // Bytes after the line end stay in data_ for the next call. Only '\n' ends a line:
            // "root\r\n" gives "root\r".
            while (pos_ < data_.size()) {
                char c = data_[pos_++];
                if (c == '\n') {
                    return true;
                }
                line += c;
            }
            if (!receive()) {
                return false;
            }
        }
    }

private:
    bool receive() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop look at the stop flag again while the client is
            // silent.
            int ready = ::poll(&p, 1, 50);
            if (ready <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            raw_.append(buffer, static_cast<size_t>(n));
            // The state lives in members because a Telnet sequence may be split between two
            // receives. The bytes 255 253 1 vanish (escape, verb, option), while 255 255 gives one
            // data byte 255.
            for (ssize_t i = 0; i < n; ++i) {
                auto byte = static_cast<unsigned char>(buffer[i]);
                if (skip_ > 0) {
                    --skip_;
                } else if (after_iac_) {
                    after_iac_ = false;
                    if (byte == IAC) {
                        data_ += static_cast<char>(IAC);
                    } else if (byte >= 251 && byte <= 254) {
                        skip_ = 1;
                    }
                } else if (byte == IAC) {
                    after_iac_ = true;
                } else {
                    data_ += static_cast<char>(byte);
                }
            }
            return true;
        }
        return false;
    }

    int fd_;
    const std::atomic<bool>& stop_;
    std::string& raw_;
    std::string data_;
    size_t pos_ = 0;
    bool after_iac_ = false;
    int skip_ = 0;
};

// "export TERM=xterm;echo 'T';C;echo 'T';exit" gives T and C.
bool parse_command_line(const std::string& line, std::string& tearline, std::string& command) {
    // For the example above, the head is 24 characters, the tear line ends at 25 and the command
    // starts at 27. The line has 42 characters and the tail 14, so the command is 42 - 14 - 27 = 1
    // character, "C".
    const std::string head = "export TERM=xterm;echo '";
    if (line.rfind(head, 0) != 0) {
        return false;
    }
    size_t tear_end = line.find("';", head.size());
    if (tear_end == std::string::npos) {
        return false;
    }
    tearline = line.substr(head.size(), tear_end - head.size());
    std::string tail = ";echo '" + tearline + "';exit";
    size_t command_start = tear_end + 2;
    // The length test comes first, so that the tail cannot overlap the opening part and the
    // unsigned subtractions cannot wrap.
    if (line.size() < command_start + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    command = line.substr(command_start, line.size() - tail.size() - command_start);
    return true;
}

}  // namespace

FakeTelnetBox::FakeTelnetBox(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    // The socket listens before the thread starts, so port() is valid and clients can connect as
    // soon as the constructor returns.
    listen_fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

FakeTelnetBox::~FakeTelnetBox() {
    stop_ = true;
    // The serving thread joins the session threads before it ends. The listening socket is closed
    // only after that, since the thread polls it until then.
    thread_.join();
    ::close(listen_fd_);
}

std::vector<FakeTelnetBox::Session> FakeTelnetBox::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

void FakeTelnetBox::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Each login on its own, so that a slow session never delays the next one.
            session_threads_.emplace_back([this, fd] {
                serve_one(fd);
                // Done before the close, because the system may give the same descriptor number to
                // the next connection at once.
                forget_quiet(fd);
                ::close(fd);
            });
        }
    }
    for (auto& session : session_threads_) {
        session.join();
    }
}

void FakeTelnetBox::serve_one(int fd) {
    Session session;
    LineReader reader(fd, stop_, session.raw_received);
    auto record = [&] {
        // Stores a copy of the session as it stands now; later changes to it do not show in
        // sessions().
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
    };
    auto shell_without_login = [&] {
        send_all(fd, "\r\nroot@fakebox:~# ");
        // Nothing more comes unless a line is typed, which a client must not do here.
        announce_quiet(fd);
        std::string typed;
        // Each line is answered as an unknown command. The session is recorded only when the
        // client leaves or the box stops.
        while (reader.read_line(typed)) {
            session.shell_lines.push_back(typed);
            send_all(fd, typed + "\r\nsh: command not found\r\nroot@fakebox:~# ");
        }
        record();
    };
    // The client's answers to these two offers are not waited for. They end up in raw_received,
    // and the reader drops them from the lines.
    send_all(fd, std::string{char(IAC), char(DO), char(TTYPE), char(IAC), char(WILL),
                             char(ECHO_OPTION)} +
                     "\r\nFake box\r\n");
    if (behaviour_.automatic_login) {
        return shell_without_login();
    }
    send_all(fd, "\r\nfakebox login: ");
    if (!reader.read_line(session.login)) {
        return record();
    }
    if (!behaviour_.asks_password) {
        return shell_without_login();
    }
    send_all(fd, session.login + "\r\nPassword: ");
    if (!reader.read_line(session.password)) {
        return record();
    }
    bool logged_in = session.login == behaviour_.login && session.password == behaviour_.password;
    std::string line;
    if (!logged_in) {
        send_all(fd, "\r\n\r\nLogin incorrect\r\nfakebox login: ");
        announce_quiet(fd);
        // Whatever is typed after the refusal is read and dropped, which keeps the connection open
        // until the client leaves.
        while (reader.read_line(line)) {
        }
        return record();
    }
    // The colour codes split the prompt, so a client cannot find it by searching for the plain
    // text "root@fakebox:~#".
    send_all(fd, "\r\n\x1b[1;32mroot@fakebox\x1b[0m:~# ");
    if (!reader.read_line(session.command_line)) {
        return record();
    }
    // Recorded before the answer goes out, so a client that has seen any output can count on
    // finding the session.
    record();
    send_all(fd, session.command_line + "\r\n");  // the terminal's echo
    std::string tearline;
    std::string command;
    if (!parse_command_line(session.command_line, tearline, command)) {
        send_all(fd, "sh: syntax error\r\n");
        return;
    }
    send_all(fd, tearline + "\r\n");
    if (behaviour_.hang_up_after_first_tearline) {
        return;
    }
    const std::chrono::duration<double> delay(behaviour_.delay_before_output_s);
    if (delay.count() > 0) {
        announce_quiet(fd, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
    }
    auto until = std::chrono::steady_clock::now() + delay;
    // Sleeps in short steps so that a long delay does not hold up the destructor.
    while (!stop_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The output "ran: C\n" with tear line T is sent as "ran: C", T and "logout", each ending in
    // "\r\n". Output without a final line break has the tear line right behind it.
    send_all(fd, terminal_lines(behaviour_.run(command)) + tearline + "\r\nlogout\r\n");
}

// Listens on a port that the system picks and closes it again, which leaves a number that was free
// a moment ago.
int closed_loopback_port() {
    int port = 0;
    int fd = listen_on_loopback(port);
    ::close(fd);
    return port;
}

}  // namespace quarvel::testkit
