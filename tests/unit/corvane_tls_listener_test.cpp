// The server stand-in's TLS port (testbed/corvane) over loopback: keep-alive and pipelining,
// the hand-over of RTSP connections, refusal of a malformed request, the interim 100 reply, the
// idle timeout and a stalled reply.
#include "http_response.h"
#include "log.h"
#include "support/test_support.h"
#include "tls_listener.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using standin::HttpRequest;
using standin::HttpResponse;

// A throw-away self-signed EC certificate in two PEM files.
void make_certificate(const fs::path& cert_file, const fs::path& key_file) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Points into the certificate, so it is not freed separately; setting it as the issuer too is
    // what makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // The signature covers the fields set above, so it has to come after all of them.
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* out = std::fopen(cert_file.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen(key_file.c_str(), "w");
    // No cipher and no passphrase: the key is written unencrypted, and the server can load it
    // without a prompt.
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
}

class CorvaneTlsListener : public ::testing::Test {
protected:
    // Prepares the TLS context but does not start the listener, so that a test can still change
    // `timeouts`.
    void SetUp() override {
        standin::set_log_enabled(false);
        make_certificate(scratch.path() / "cert.pem", scratch.path() / "key.pem");
        tls = std::make_unique<asio::ssl::context>(
            standin::make_tls_context(scratch.path() / "cert.pem", scratch.path() / "key.pem"));
    }

    void TearDown() override {
        // A test that never asked for the port has neither a thread nor a listener to stop.
        if (!server.joinable()) {
            return;
        }
        asio::post(io, [this] { listener->stop(); });
        io.stop();
        server.join();
    }

    // The listener's port; it starts with `timeouts` on the first call.
    unsigned short port() {
        // Starts on demand. The timeouts are handed over in start(), so a test has to set them
        // before its first exchange() or port().
        if (!listener) {
            start();
        }
        return listener->port();
    }

    void start() {
        listener = std::make_unique<standin::TlsListener>(
            io, *tls,
            [](const HttpRequest& request) {
                if (request.target == "/stall") {
                    HttpResponse response;
                    response.stall = true;
                    return response;
                }
                // Echoes target and body, which lets a test tell from the replies alone which
                // requests were handled and with what body.
                return HttpResponse::json({{"target", request.target}, {"body", request.body}});
            },
            [](standin::RtspLink link) -> asio::awaitable<void> {
                // `received` holds the bytes the listener had read before the hand-over. Echoing
                // them shows that none were lost on the way. The string lives in the coroutine, so
                // it outlasts the suspended write.
                const std::string reply = "RTSP handler got: " + link.received;
                co_await asio::async_write(link.stream, asio::buffer(reply), asio::use_awaitable);
            },
            timeouts);
        listener->start(0);
        server = std::thread([this] { io.run(); });
    }

    // Connects, sends `bytes` and returns everything the server sends until it closes the
    // connection (reads end after 5 s at most).
    std::string exchange(const std::string& bytes) {
        asio::io_context client_io;
        asio::ssl::context client_tls(asio::ssl::context::tls_client);
        client_tls.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket> stream(client_io, client_tls);
        stream.lowest_layer().connect({asio::ip::address_v4::loopback(), port()});
        const timeval limit{5, 0};
        setsockopt(stream.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                   sizeof limit);
        stream.handshake(asio::ssl::stream_base::client);
        // Everything goes out in one write, so several requests in `bytes` are pipelined. An empty
        // string sends nothing and leaves the connection idle after the handshake.
        asio::write(stream, asio::buffer(bytes));
        std::string received;
        std::error_code error;
        char buffer[4096];
        // Any error ends the loop, so the result does not tell an orderly close from a broken
        // connection.
        while (!error) {
            const std::size_t n = stream.read_some(asio::buffer(buffer), error);
            received.append(buffer, n);
        }
        return received;
    }

    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    // Generous: only the tests that wait for a limit shorten it, as they wait it out.
    standin::ListenerTimeouts timeouts{.request = std::chrono::milliseconds(5000),
                                       .idle = std::chrono::milliseconds(5000)};
    quarvel::testkit::ScratchDir scratch;
    asio::io_context io;
    std::unique_ptr<asio::ssl::context> tls;
    std::unique_ptr<standin::TlsListener> listener;
    std::thread server;
};

TEST_F(CorvaneTlsListener, AnswersPipelinedRequestsOnOneConnectionUntilClose) {
    // The third request asks to close, so the fourth must go unanswered although its bytes were
    // sent along. That leaves three replies, two with keep-alive and one with close.
    const std::string replies = exchange(
        "GET /api/ping HTTP/1.1\r\n\r\n"
        "POST /ec2/saveCamera HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"
        "GET /api/getTime HTTP/1.1\r\nConnection: close\r\n\r\n"
        "GET /never HTTP/1.1\r\n\r\n");
    EXPECT_EQ(count(replies, "HTTP/1.1 200 OK\r\n"), 3) << replies;
    EXPECT_EQ(count(replies, "Connection: keep-alive"), 2);
    EXPECT_EQ(count(replies, "Connection: close"), 1);
    EXPECT_NE(replies.find(R"({"target":"/api/ping","body":""})"), std::string::npos);
    EXPECT_NE(replies.find(R"({"target":"/ec2/saveCamera","body":"{}"})"), std::string::npos);
    EXPECT_EQ(replies.find("/never"), std::string::npos);
}

TEST_F(CorvaneTlsListener, HandsAConnectionWhoseFirstRequestIsRtspToTheStreamServer) {
    // The leading empty line must not hide that this is RTSP, and it has to reach the handler with
    // the rest.
    const std::string replies = exchange(
        "\r\nOPTIONS rtsps://127.0.0.1/cam RTSP/1.0\r\nCSeq: 7\r\n\r\n"
        "GET /api/ping HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(replies.starts_with("RTSP handler got: \r\nOPTIONS rtsps://127.0.0.1/cam RTSP/1.0"))
        << replies;
    // Looks for a status line and not just for "HTTP/1.0", because the echo may contain the GET
    // request itself.
    EXPECT_EQ(replies.find("HTTP/1.0 200"), std::string::npos) << "RTSP for its lifetime";
    // The hand-over concerns one connection only; a new one is served as HTTP. HTTP/1.0 closes
    // after the reply by default, which lets exchange() return.
    EXPECT_TRUE(exchange("GET /api/ping HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 200 OK\r\n"));
}

TEST_F(CorvaneTlsListener, RefusesAMalformedRequestAndCloses) {
    const std::string replies =
        exchange("GET /api/ping HTTP/1.1\r\nBad Header\r\n\r\nGET /api/ping HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(replies.starts_with("HTTP/1.1 400 Bad Request\r\n")) << replies;
    // The well-formed request after the malformed one gets no reply either: the connection ends
    // with the 400.
    EXPECT_EQ(count(replies, "HTTP/1.1"), 1);
    // The server still serves the next connection.
    EXPECT_TRUE(exchange("GET /api/ping HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 200 OK"));
}

TEST_F(CorvaneTlsListener, SendsContinueBeforeTheBodyArrives) {
    // Shortened because this test waits for the limit to pass: the four announced bytes are never
    // sent.
    timeouts.request = std::chrono::milliseconds(50);
    const std::string replies = exchange(
        "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
        "Connection: close\r\n\r\n");
    // The body never comes: the interim reply, then the idle connection is closed.
    EXPECT_EQ(replies, "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST_F(CorvaneTlsListener, ClosesAnIdleConnection) {
    timeouts.idle = std::chrono::milliseconds(50);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(""), "");
    // Four seconds is less than the default idle limit of five, so passing shows that the
    // shortened limit closed the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// A stalled reply holds the connection open, past the request and idle timeouts, without a byte.
TEST_F(CorvaneTlsListener, HoldsAStalledRequestOpenWithoutAReply) {
    timeouts.request = std::chrono::milliseconds(20);
    timeouts.idle = std::chrono::milliseconds(20);
    asio::io_context client_io;
    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    client_tls.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> stream(client_io, client_tls);
    stream.lowest_layer().connect({asio::ip::address_v4::loopback(), port()});
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(std::string_view("GET /stall HTTP/1.1\r\n\r\n")));
    std::array<char, 256> buffer{};
    bool read_ended = false;
    // Asynchronous, because a blocking read would never return on a stalled reply. The flag is set
    // by a byte as well as by a close, so one check rules out both.
    stream.async_read_some(asio::buffer(buffer),
                           [&](std::error_code, std::size_t) { read_ended = true; });
    // Returns with the read still pending; the context has not run out of work and can be run
    // again below without a restart.
    client_io.run_for(std::chrono::milliseconds(100));  // five times the limits
    EXPECT_FALSE(read_ended);
    std::error_code ignored;
    // Closing the socket ends the pending read with an error. The second run delivers its handler
    // while the buffer and the flag it refers to still exist, and shows that the read had been
    // waiting all along.
    stream.lowest_layer().close(ignored);
    client_io.run_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(read_ended);
}

}  // namespace
