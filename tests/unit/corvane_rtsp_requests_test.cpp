// What the stand-in's stream server takes from an RTSP client (testbed/corvane): requests between
// interleaved frames with bounded heads, the stream a URL asks for, who is let in, and the SDP of
// a stream's parameter sets.
#include "password_hash.h"
#include "rtsp_authorizer.h"
#include "rtsp_input.h"
#include "rtsp_stream_url.h"
#include "session_description.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using standin::HttpRequest;
using State = standin::HttpRequestParser::State;

// Drains the input and turns each request into "METHOD CSeq body", so one comparison covers order,
// header and body. The CSeq header is dereferenced unchecked, so the requests fed here have to
// carry one. The loop ends on a failed parse just as on an incomplete one; a caller sees a failure
// only as missing entries.
std::vector<std::string> methods(standin::RtspInput& input) {
    std::vector<std::string> out;
    HttpRequest request;
    while (input.next(request) == State::complete) {
        out.push_back(request.method + " " + *request.header("CSeq") + " " + request.body);
    }
    return out;
}

TEST(CorvaneRtspInput, TakesRequestsAndDropsTheClientsInterleavedFramesBetweenThem) {
    standin::RtspInput input;
    // The length 4 is explicit because the header holds a zero byte that would end a C string. The
    // bytes are '$', channel 1 and the big-endian length 5, which matches the five bytes of
    // "RTCP!".
    const std::string rtcp = std::string("$\x01\x00\x05", 4) + "RTCP!";
    const std::string bytes = "OPTIONS rtsps://h/c RTSP/1.0\r\nCSeq: 1\r\n\r\n" + rtcp + rtcp +
                              "SET_PARAMETER rtsps://h/c RTSP/1.0\r\nCSeq: 2\r\n"
                              "Content-Length: 3\r\n\r\na=b" +
                              rtcp + "GET_PARAMETER rtsps://h/c RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    // Byte by byte: every split point of a request or a frame.
    std::vector<std::string> got;
    for (const char c : bytes) {
        // The view points at the loop's own copy of the byte, which is gone after this pass, so
        // what is left of a partial request has to be held by the input itself.
        input.feed(std::string_view(&c, 1));
        for (auto& m : methods(input)) {
            got.push_back(std::move(m));
        }
    }
    // A request without a body leaves a trailing space, as in "OPTIONS 1 ".
    EXPECT_EQ(got,
              (std::vector<std::string>{"OPTIONS 1 ", "SET_PARAMETER 2 a=b", "GET_PARAMETER 3 "}));
    // Two frames follow the first request back to back and one follows the body of the second.
    EXPECT_EQ(input.interleaved_frames(), 3u);
}

TEST(CorvaneRtspInput, RefusesWhatIsNotABoundedRtspRequest) {
    // The padding alone is as long as the limit, so the head exceeds it whatever the request line
    // adds.
    const std::string big_header =
        "X-Pad: " + std::string(standin::RtspInput::MAX_HEAD, 'a') + "\r\n";
    // The 431 rows exceed the head limit with the end of the head received, with it still to come,
    // and within the request line. The 413 row sends no body at all: the declared length is enough
    // to refuse it. The 400 rows are a header without a colon, another protocol and a line that is
    // no request.
    const std::vector<std::pair<std::string, int>> cases = {
        {"DESCRIBE rtsps://h/c RTSP/1.0\r\n" + big_header + "\r\n", 431},
        {"DESCRIBE rtsps://h/c RTSP/1.0\r\n" + big_header, 431},  // no end of head in sight
        {"DESCRIBE rtsps://h/" + std::string(standin::RtspInput::MAX_HEAD, 'c'), 431},
        {"DESCRIBE rtsps://h/c RTSP/1.0\r\nContent-Length: 100000\r\n\r\n", 413},
        {"DESCRIBE rtsps://h/c RTSP/1.0\r\nno colon\r\n\r\n", 400},
        {"GET /api/ping HTTP/1.1\r\n\r\n", 400},
        {"garbage\r\n\r\n", 400},
    };
    for (const auto& [bytes, status] : cases) {
        // A new input per case, so that one failure cannot carry over into the next.
        standin::RtspInput input;
        input.feed(bytes);
        HttpRequest request;
        EXPECT_EQ(input.next(request), State::failed) << bytes.substr(0, 60);
        EXPECT_EQ(input.error_status(), status) << bytes.substr(0, 60);
    }
}

TEST(CorvaneRtspStreamUrl, TellsTheCameraTheStreamAndThePosition) {
    struct Case {
        std::string url;
        std::string camera;
        standin::StreamKind kind;
        std::optional<std::int64_t> pos;
    };
    using enum standin::StreamKind;
    // Braces around the camera are dropped, a missing stream means primary, and unknown parameters
    // are ignored. The trackID suffix is cut both after the path and after the query, where
    // "pos=5/trackID=0" still gives 5.
    const std::vector<Case> cases = {
        {"rtsps://h:7001/c1?quarvel_stream_id=5&stream=0", "c1", primary, {}},
        {"rtsps://h:7001/{c1}?stream=1&pos=1700000000123&other=x", "c1", secondary, 1700000000123},
        {"rtsps://h:7001/c1/trackID=0?stream=1", "c1", secondary, {}},
        {"rtsps://h:7001/c1?stream=1&pos=5/trackID=0", "c1", secondary, 5},
        {"rtsps://h:7001/c1/", "c1", primary, {}},
        {"/c1", "c1", primary, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = standin::parse_stream_url(c.url);
        // Fatal, because the checks below dereference the result.
        ASSERT_TRUE(parsed) << c.url;
        EXPECT_EQ(parsed->camera, c.camera) << c.url;
        EXPECT_EQ(parsed->kind, c.kind) << c.url;
        EXPECT_EQ(parsed->pos_ms, c.pos) << c.url;
    }
    // In order: no camera, a stream other than 0 or 1, a negative position, a position with a
    // trailing letter, a second path segment, and a broken percent escape.
    for (const char* bad : {"rtsps://h:7001/", "rtsps://h:7001/c1?stream=2", "rtsps://h/c1?pos=-1",
                            "rtsps://h/c1?pos=12x", "rtsps://h/a/b", "rtsps://h/c%zz"}) {
        EXPECT_FALSE(standin::parse_stream_url(bad)) << bad;
    }
    // The base loses its query and ends in a slash, so that the relative "trackID=0" of the SDP
    // resolves to a URL below the camera.
    EXPECT_EQ(standin::content_base("rtsps://h:7001/c1?stream=1&pos=5"), "rtsps://h:7001/c1/");
}

TEST(CorvaneRtspAuthorizer, LetsInTheApiSessionTokenAndTheApiUserOnly) {
    quarvel::testkit::ScratchDir scratch;
    standin::SessionStore sessions(scratch.path() / "sessions.json");
    const std::string token = sessions.create("admin");
    const std::vector<standin::UserSetting> users = {{"admin", standin::hash_password("s3cret")}};
    standin::RtspAuthorizer authorizer(sessions, users);
    // One authorizer takes the rows in order, so the repeated Basic row meets credentials that
    // were let in just before, and the wrong password and wrong user after it must still fail. The
    // scheme name matches in either case, but a bare token without a scheme is refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Bearer " + token, true},
        {"bearer " + token, true},
        {"Basic YWRtaW46czNjcmV0", true},  // admin:s3cret
        {"Basic YWRtaW46czNjcmV0", true},  // remembered
        {"Bearer " + token + "x", false},
        {"Basic YWRtaW46d3Jvbmc=", false},  // admin:wrong
        {"Basic b3RoZXI6czNjcmV0", false},  // other:s3cret
        {"Basic not base64!", false},
        {"Digest username=admin", false},
        {token, false},
    };
    for (const auto& [header, allowed] : cases) {
        EXPECT_EQ(authorizer.allows(&header), allowed) << header;
    }
    EXPECT_FALSE(authorizer.allows(nullptr));
    // The same token was let in above, so the refusal below shows that an earlier success does not
    // outlive the session.
    sessions.remove(token);
    const std::string ended = "Bearer " + token;
    EXPECT_FALSE(authorizer.allows(&ended)) << "an ended session";
}

TEST(CorvaneSessionDescription, CarriesTheProfileAndTheParameterSetsOfTheStream) {
    standin::ParameterSets sets;
    // Three NAL units, after one four-byte and two three-byte start codes: SPS (0x67), PPS (0x68)
    // and a key slice (0x65). Only the first two are parameter sets, so the slice must leave no
    // trace in the SDP.
    standin::take_parameter_sets(std::string("\0\0\0\1\x67\x64\x00\x1f\xac\xd9", 10) +
                                     std::string("\0\0\1\x68\xeb\xe3\xcb", 7) +
                                     std::string("\0\0\1\x65\x88\x84", 6),
                                 sets);
    // profile-level-id is the three bytes after the SPS header byte, 64 00 1f. The sprop sets are
    // the Base64 of each unit without its start code: 67 64 00 1f ac d9 gives Z2QAH6zZ.
    EXPECT_EQ(standin::session_description(sets),
              "v=0\r\n"
              "o=- 0 0 IN IP4 0.0.0.0\r\n"
              "s=corvane\r\n"
              "c=IN IP4 0.0.0.0\r\n"
              "t=0 0\r\n"
              "a=control:*\r\n"
              "m=video 0 RTP/AVP 96\r\n"
              "a=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 packetization-mode=1;profile-level-id=64001f;"
              "sprop-parameter-sets=Z2QAH6zZ,aOvjyw==\r\n"
              "a=control:trackID=0\r\n");
}

}  // namespace
