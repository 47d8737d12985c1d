// A tiny camera for the server stand-in's box tests, run on the host side: serves an MPEG-TS file
// over HTTP as the virtual cameras do ("GET /MAC" gets 200 and the file over and over at about its
// own pace, anything else 404), and with --discovery answers WS-Discovery Probes that arrive on
// its address with one ProbeMatch. Ends after --seconds (default 120), on SIGTERM or SIGINT.
//
//   ts_http_camera --address IP --file X.ts --mac MAC [--port 4985] [--seconds N]
//                  [--loop-seconds S (the file's play time, default 2.5)] [--discovery]
//
// Prints "ready" once it listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Plays one MPEG-TS file over and over to HTTP clients and can answer WS-Discovery probes with its
// own URL. main reads the whole file into memory, listens, and gives each accepted connection a
// detached thread with its own copies of the data; one more thread answers probes. What the
// threads share is this flag, which a signal or the end of the run time sets and which the loops
// test between short waits. main joins the probe thread before it returns.
std::atomic<bool> stopping{false};

void on_signal(int) {
    stopping = true;
}

// send may take fewer bytes than offered, so the loop moves on by what was taken. MSG_NOSIGNAL
// makes a closed connection an error return here, where SIGPIPE would end the whole process. On
// false, part of the data may already be out.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Owns fd and closes it on every path out.
void serve_connection(int fd, const std::string& ts, const std::string& mac, double loop_seconds) {
    std::string head;
    char buffer[4096];
    // The request head may arrive in pieces. Its size is tested before each read, so it can reach
    // 8191 + 4096 = 12287 bytes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        pollfd p{fd, POLLIN, 0};
        // Five seconds is the limit for each wait, not for the whole request.
        if (::poll(&p, 1, 5000) <= 0) {
            ::close(fd);
            return;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    // The whole request line must match, so another method, HTTP version or query string gets the
    // 404.
    if (line != "GET /" + mac + " HTTP/1.1" && line != "GET /" + mac + "?stream=0 HTTP/1.1") {
        const std::string reply = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";
        send_all(fd, reply.data(), reply.size());
        ::close(fd);
        return;
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    // The reply has no Content-Length: the body lasts until the connection closes.
    bool ok = send_all(fd, reply.data(), reply.size());
    // Twenty-five pieces a play, whole packets each.
    const std::size_t packets = ts.size() / 188;
    // Rounded up, so a play never needs more than 25 pieces: 1010 packets give 1034 / 25 = 41 a
    // piece. main's 188-byte minimum keeps this above zero; with no packets the outer loop would
    // spin without a pause.
    const std::size_t per_piece = (packets + 24) / 25;
    const auto pause = std::chrono::duration<double>(loop_seconds / 25);
    while (ok && !stopping) {
        for (std::size_t p = 0; ok && !stopping && p < packets; p += per_piece) {
            // The last piece takes what is left: of 1010 packets, 24 pieces of 41 leave 26.
            const std::size_t count = std::min(per_piece, packets - p);
            ok = send_all(fd, ts.data() + p * 188, count * 188);
            std::this_thread::sleep_for(pause);
        }
    }
    ::close(fd);
}

// If the port or the multicast group can't be had, only discovery is given up; the HTTP side runs
// on.
void answer_probes(const std::string& address, const std::string& mac, unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    bind_to.sin_port = htons(3702);
    // Probes are addressed to the multicast group, so a socket bound to the camera's own address
    // would not get them on Linux. The group is joined on that address's interface instead.
    bind_to.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    group.imr_interface.s_addr = inet_addr(address.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        std::cerr << "ts_http_camera: no discovery: " << std::strerror(errno) << "\n";
        ::close(fd);
        return;
    }
    std::string datagram(65536, '\0');
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        // The short wait bounds how long `stopping` goes unseen, and with it main's join.
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(fd, datagram.data(), datagram.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
        // The size is tested before the cast, which a negative n would turn into a huge length.
        // The "<" after Probe keeps ProbeMatches messages out.
        if (n <= 0 || std::string_view(datagram.data(), static_cast<std::size_t>(n))
                              .find("discovery/Probe<") == std::string_view::npos) {
            continue;
        }
        const std::string reply =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
            "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Body><d:ProbeMatches>"
            "<d:ProbeMatch><d:Types>dn:NetworkVideoTransmitter</d:Types><d:XAddrs>http://" +
            address + ":" + std::to_string(port) + "/" + mac +
            "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string address, file, mac;
    unsigned short port = 4985;
    int seconds = 120;
    double loop_seconds = 2.5;
    bool discovery = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value option given last, without its value, falls through to the unknown-argument
        // error.
        const bool has_value = i + 1 < argc;
        if (arg == "--address" && has_value) {
            address = argv[++i];
        } else if (arg == "--file" && has_value) {
            file = argv[++i];
        } else if (arg == "--mac" && has_value) {
            mac = argv[++i];
        } else if (arg == "--port" && has_value) {
            port = static_cast<unsigned short>(std::stoi(argv[++i]));
        } else if (arg == "--seconds" && has_value) {
            seconds = std::stoi(argv[++i]);
        } else if (arg == "--loop-seconds" && has_value) {
            loop_seconds = std::stod(argv[++i]);
        } else if (arg == "--discovery") {
            discovery = true;
        } else {
            std::cerr << "ts_http_camera: unknown argument " << arg << "\n";
            return 2;
        }
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string ts = bytes.str();
    // One transport packet is 188 bytes. A file that can't be read gives an empty string and ends
    // here too.
    if (address.empty() || mac.empty() || ts.size() < 188) {
        std::cerr << "ts_http_camera: needs --address, --mac and a --file of MPEG-TS\n";
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = inet_addr(address.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener, 16) != 0) {
        std::cerr << "ts_http_camera: cannot listen on " << address << ":" << port << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    std::thread probes;
    if (discovery) {
        probes = std::thread(answer_probes, address, mac, port);
    }
    // Comes after listen, so whoever waits for this line can connect at once; endl flushes it even
    // into a pipe.
    std::cout << "ready" << std::endl;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stopping && std::chrono::steady_clock::now() < end) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            std::thread(serve_connection, fd, ts, mac, loop_seconds).detach();
        }
    }
    // When the time runs out no signal has set the flag, and without this the join below would
    // never return.
    stopping = true;
    if (probes.joinable()) {
        probes.join();
    }
    ::close(listener);
    // Connection threads see `stopping` within one piece; the process ends them anyway.
    return 0;
}
