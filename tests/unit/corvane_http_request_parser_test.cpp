// The server stand-in's request parser (testbed/corvane): what a client, a broken client or an
// RTSP client sends on the shared TLS port.
#include "http_request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using standin::HttpRequest;
using standin::HttpRequestParser;
using State = HttpRequestParser::State;

// Feeds raw bytes to an HttpRequestParser and checks the state, the request fields and the error
// status it reports. Some tests drive a parser by hand, alternating feed and next, because what
// matters there is how it behaves between pieces of input. The table-driven ones go through
// parse_all, which runs a complete input through a new parser and returns the outcome as a Parsed.
// In both styles next has to follow feed, since the tests read the state and the request from that
// call.
struct Parsed {
    State state;
    HttpRequest request;
    int error_status = 0;
};

// One feed and one next on a fresh parser, so no case can influence another. Only the first
// request of the input would be returned. Taking a std::string keeps NUL bytes in the input.
Parsed parse_all(const std::string& bytes) {
    HttpRequestParser parser;
    parser.feed(bytes);
    Parsed parsed{State::incomplete, {}, 0};
    parsed.state = parser.next(parsed.request);
    parsed.error_status = parser.error_status();
    return parsed;
}

TEST(CorvaneHttpRequestParser, ParsesRequestFedOneByteAtATime) {
    // The body is exactly 32 bytes long, 15 for "username=admin&" and 17 for the rest, so the
    // request ends with the last character.
    const std::string bytes =
        "POST /rest/v2/login/sessions HTTP/1.1\r\n"
        "Host: 10.0.0.2:7001\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 32\r\n"
        "\r\n"
        "username=admin&password=pw+d%26x";
    HttpRequestParser parser;
    HttpRequest request;
    // The loop stops one byte short of the end. Each shorter prefix has to be incomplete, also the
    // one that ends with the blank line, because 32 body bytes are still due there.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        parser.feed(bytes.substr(i, 1));
        ASSERT_EQ(parser.next(request), State::incomplete) << "after byte " << i;
    }
    parser.feed(bytes.substr(bytes.size() - 1));
    ASSERT_EQ(parser.next(request), State::complete);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/rest/v2/login/sessions");
    EXPECT_EQ(request.protocol, "HTTP/1.1");
    // The body comes back still form-encoded; "+" and "%26" are not decoded at this level.
    EXPECT_EQ(request.body, "username=admin&password=pw+d%26x");
    // Lookup ignores case, and a null result has to be ruled out before the next line dereferences
    // it.
    ASSERT_NE(request.header("content-type"), nullptr);
    EXPECT_EQ(*request.header("CONTENT-TYPE"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(parser.has_buffered_bytes());
}

TEST(CorvaneHttpRequestParser, SeparatesPipelinedRequestsAndKeepsTheRest) {
    HttpRequestParser parser;
    // The four body bytes of the first request are "{}" and its line end. Were that line end not
    // counted, it would be left in front of the next request line. The third request breaks off
    // inside its target.
    parser.feed(
        "POST /ec2/removeResource HTTP/1.1\r\nContent-Length: 4\r\n\r\n{}\r\n"
        "GET /api/ping HTTP/1.1\r\n\r\nGET /api/get");
    HttpRequest first, second, third;
    ASSERT_EQ(parser.next(first), State::complete);
    EXPECT_EQ(first.body, "{}\r\n");
    ASSERT_EQ(parser.next(second), State::complete);
    EXPECT_EQ(second.target, "/api/ping");
    EXPECT_TRUE(second.body.empty());
    EXPECT_EQ(parser.next(third), State::incomplete);
    EXPECT_TRUE(parser.has_buffered_bytes());
    // The parser has to join "/api/get" from the earlier feed with "Time" from this one.
    parser.feed("Time HTTP/1.1\r\n\r\n");
    ASSERT_EQ(parser.next(third), State::complete);
    EXPECT_EQ(third.target, "/api/getTime");
}

TEST(CorvaneHttpRequestParser, AcceptsRtspRequestLinesAndBareLineFeeds) {
    const Parsed rtsp = parse_all(
        "DESCRIBE rtsps://10.0.0.2:7001/abc?quarvel_stream_id=live000&stream=0 RTSP/1.0\r\n"
        "CSeq: 2\r\n\r\n");
    ASSERT_EQ(rtsp.state, State::complete);
    EXPECT_TRUE(rtsp.request.is_rtsp());
    EXPECT_EQ(*rtsp.request.header("CSeq"), "2");

    const Parsed lf = parse_all("GET /api/ping HTTP/1.1\nHost: x\n\n");
    ASSERT_EQ(lf.state, State::complete);
    EXPECT_FALSE(lf.request.is_rtsp());
    EXPECT_EQ(*lf.request.header("Host"), "x");
}

TEST(CorvaneHttpRequestParser, RefusesMalformedRequestsWithTheirStatus) {
    const std::string long_target(9000, 'a');
    std::string many_headers;
    // Unique names, X-H0 to X-H100, make these 101 separate headers, so their number is the reason
    // for the refusal.
    for (int i = 0; i < 101; ++i) {
        many_headers += "X-H" + std::to_string(i) + ": v\r\n";
    }
    // The NUL case passes its length, 19, because a plain literal would be cut at the NUL. 1048577
    // is 2^20 + 1, and it is refused from the header alone, with no body byte sent. The 23-digit
    // length does not fit into 64 bits and must give 413 as well, not wrap to a small number.
    const struct {
        const char* what;
        std::string bytes;
        int status;
    } cases[] = {
        {"no protocol", "GET /api/ping\r\n\r\n", 400},
        {"two blanks", "GET  /api/ping HTTP/1.1\r\n\r\n", 400},
        {"bad method", "G(T /api/ping HTTP/1.1\r\n\r\n", 400},
        {"garbage protocol", "GET /api/ping HTTP/x\r\n\r\n", 400},
        {"unsupported version", "GET /api/ping HTTP/2.0\r\n\r\n", 505},
        {"NUL byte", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), 400},
        {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
        {"control character in value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", 400},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"length with sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400},
        {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         400},
        {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         413},
        {"body above the limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"request line too long", "GET /" + long_target + " HTTP/1.1\r\n\r\n", 414},
        {"too many headers", "GET / HTTP/1.1\r\n" + many_headers + "\r\n", 431},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse_all(c.bytes);
        EXPECT_EQ(parsed.state, State::failed) << c.what;
        EXPECT_EQ(parsed.error_status, c.status) << c.what;
    }
}

TEST(CorvaneHttpRequestParser, RefusesAnEndlessRequestLineBeforeItEnds) {
    HttpRequestParser parser;
    HttpRequest request;
    // No line end ever arrives here, so the refusal has to come from the amount already buffered.
    // Waiting for the end of the line would let the buffer grow without bound.
    parser.feed("GET /" + std::string(10000, 'a'));
    EXPECT_EQ(parser.next(request), State::failed);
    EXPECT_EQ(parser.error_status(), 414);
    // A spent parser stays failed.
    parser.feed("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parser.next(request), State::failed);
}

TEST(CorvaneHttpRequestParser, KeepAliveFollowsProtocolAndConnectionHeader) {
    // HTTP/1.1 stays open and HTTP/1.0 closes unless the Connection header says otherwise, and its
    // value is compared without regard to case. RTSP/1.0 stays open without the header, despite
    // its version number.
    const struct {
        const char* head;
        bool keep_alive;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse_all(c.head);
        ASSERT_EQ(parsed.state, State::complete) << c.head;
        EXPECT_EQ(parsed.request.keep_alive(), c.keep_alive) << c.head;
    }
}

TEST(CorvaneHttpRequestParser, AsksForContinueOnlyWhileTheBodyIsMissing) {
    HttpRequestParser waiting;
    HttpRequest request;
    waiting.feed("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // The head is complete but two body bytes are missing, the one situation here in which the
    // client has to be told to go on.
    EXPECT_EQ(waiting.next(request), State::incomplete);
    EXPECT_TRUE(waiting.take_continue_request());
    EXPECT_FALSE(waiting.take_continue_request());  // once per request
    waiting.feed("{}");
    EXPECT_EQ(waiting.next(request), State::complete);

    HttpRequestParser complete;
    // The body arrives together with the head, so there is nothing left to ask the client for.
    complete.feed("POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(complete.next(request), State::complete);
    EXPECT_FALSE(complete.take_continue_request());
}

}  // namespace
