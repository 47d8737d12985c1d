// fennick's stream requests: what a camera client, a broken client or a stranger sends to port
// 4985, and the answer each gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennick/http_reply.h"
#include "fennick/http_request.h"

namespace {

using fennick::parse_stream_request;
using fennick::StreamKind;
using fennick::StreamRequest;
using Outcome = StreamRequest::Outcome;

TEST(FennickHttpRequest, ServesEachCameraAndStream) {
    struct Case {
        std::string head;
        int camera;
        StreamKind kind;
        bool head_only;
    };
    // The last group of the path is the camera number in hexadecimal, with a third digit only
    // above FF: 0A is 10 and 12C is 256 + 32 + 12 = 300. Without a query the primary stream is
    // meant, as with stream=0. A head may also end in bare line feeds.
    const std::vector<Case> cases = {
        {"GET /92-61-00-00-00-01 HTTP/1.1\r\nHost: h\r\n\r\n", 1, StreamKind::primary, false},
        {"GET /92-61-00-00-00-0A?stream=1 HTTP/1.0\r\n\r\n", 10, StreamKind::secondary, false},
        {"GET /92-61-00-00-00-12C?stream=0 HTTP/1.1\r\nA: b\r\nC: d\r\n\r\n", 300,
         StreamKind::primary, false},
        {"HEAD /92-61-00-00-00-FF HTTP/1.1\n\n", 255, StreamKind::primary, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        // A count of 300 makes 12C the last camera that exists.
        const StreamRequest request = parse_stream_request(c.head, 300, true);
        ASSERT_EQ(request.outcome, Outcome::stream);
        EXPECT_EQ(request.camera, c.camera);
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(request.head_only, c.head_only);
    }
}

TEST(FennickHttpRequest, AnswersErrorsByCause) {
    struct Case {
        std::string head;
        int status;
        // False in one case only: there stream=1 is refused because the file has no secondary
        // stream.
        bool has_secondary = true;
    };
    const std::vector<Case> cases = {
        {"GET /92-61-00-00-00-04 HTTP/1.1\r\n\r\n", 404},   // beyond count
        {"GET /92-61-00-00-00-00 HTTP/1.1\r\n\r\n", 404},   // no camera 0
        {"GET /92-61-00-00-00-001 HTTP/1.1\r\n\r\n", 404},  // not the canonical MAC
        {"GET /92-61-00-00-00-0a HTTP/1.1\r\n\r\n", 404},   // lower case
        {"GET /92-61-00-00-00-01?stream=2 HTTP/1.1\r\n\r\n", 404},
        {"GET /92-61-00-00-00-01?stream=1 HTTP/1.1\r\n\r\n", 404, false},
        {"GET /92-61-00-00-00-01/x HTTP/1.1\r\n\r\n", 404},
        {"GET / HTTP/1.1\r\n\r\n", 404},
        {"GET http://h/92-61-00-00-00-01 HTTP/1.1\r\n\r\n", 404},
        {"POST /92-61-00-00-00-01 HTTP/1.1\r\n\r\n", 405},
        {"DESCRIBE /92-61-00-00-00-01 HTTP/1.1\r\n\r\n", 405},
        {"GET /92-61-00-00-00-01 RTSP/1.0\r\n\r\n", 400},
        {"GET /92-61-00-00-00-01\r\n\r\n", 400},
        {"\r\n\r\n", 400},
        {"get /92-61-00-00-00-01 HTTP/1.1\r\n\r\n", 400},
        {"GET  /92-61-00-00-00-01 HTTP/1.1\r\n\r\n", 400},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        const StreamRequest request = parse_stream_request(c.head, 3, c.has_secondary);
        ASSERT_EQ(request.outcome, Outcome::error);
        EXPECT_EQ(request.status, c.status);
    }
}

TEST(FennickHttpRequest, WaitsForTheWholeHeadWithinItsLimit) {
    // Ends the request line but not the head, which needs a blank line as well.
    const std::string line = "GET /92-61-00-00-00-01 HTTP/1.1\r\n";
    EXPECT_EQ(parse_stream_request(line, 1, true).outcome, Outcome::incomplete);
    EXPECT_EQ(parse_stream_request("GET /92-61", 1, true).outcome, Outcome::incomplete);

    // Already beyond the limit without its end, so it must be refused at once; waiting for more
    // would let a client grow the buffer without bound.
    std::string long_header = line + "X: " + std::string(fennick::MAX_REQUEST_HEAD_BYTES, 'a');
    EXPECT_EQ(parse_stream_request(long_header, 1, true).status, 400);  // still no blank line
    EXPECT_EQ(parse_stream_request(long_header + "\r\n\r\n", 1, true).status, 400);
    // The 7 is the "X: " before the filler and the four bytes of line ends after it, so the head
    // is exactly as long as the limit, which still counts as allowed.
    const std::string just_fits =
        line + "X: " + std::string(fennick::MAX_REQUEST_HEAD_BYTES - line.size() - 7, 'a') +
        "\r\n\r\n";
    ASSERT_EQ(just_fits.size(), fennick::MAX_REQUEST_HEAD_BYTES);
    EXPECT_EQ(parse_stream_request(just_fits, 1, true).outcome, Outcome::stream);
}

TEST(FennickHttpRequest, RepliesAreCompleteHttp) {
    // No Content-Length here: the stream has no known size and ends when the connection closes.
    EXPECT_EQ(fennick::stream_reply_head(),
              "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-cache\r\n"
              "Connection: close\r\n\r\n");
    for (const int status : {400, 404, 405, 503}) {
        const std::string reply = fennick::error_reply(status);
        SCOPED_TRACE(reply);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(status) + " "));
        const auto blank = reply.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos);
        const auto body = reply.substr(blank + 4);
        // The line end belongs to the search, otherwise a body size of 12 would also be found in a
        // header that says 123.
        EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    }
}

}  // namespace
