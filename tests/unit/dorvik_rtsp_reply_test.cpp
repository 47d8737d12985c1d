// What a session reads from its connection: RTSP replies between interleaved media frames, the
// SDP of DESCRIBE and the URLs made from it.
#include <gtest/gtest.h>

#include <string>

#include "dorvik/connection_input.h"
#include "dorvik/rtsp_reply.h"
#include "dorvik/sdp.h"
#include "dorvik/stream_url.h"

namespace dorvik {
namespace {

// The header name is in lower case on purpose, and the length of 10 matches the body exactly.
const std::string DESCRIBE_REPLY =
    "RTSP/1.0 200 OK\r\nCSeq: 2\r\ncontent-base: rtsps://box:7001/cam/\r\n"
    "Content-Type: application/sdp\r\nContent-Length: 10\r\n\r\n0123456789";

TEST(DorvikRtspReply, ParsesOnlyOnceTheWholeReplyIsThere) {
    const std::string input = DESCRIBE_REPLY + "$\x00";
    // Tries every shorter prefix, from empty input up to one byte missing from the body. Data
    // arrives in pieces, so a cut anywhere, even inside the status line, must mean "wait" and not
    // "malformed".
    for (std::size_t size = 0; size < DESCRIBE_REPLY.size(); ++size) {
        EXPECT_EQ(parse_rtsp_reply(input.substr(0, size)).outcome, ReplyParse::Outcome::incomplete)
            << size;
    }
    const ReplyParse parse = parse_rtsp_reply(input);
    ASSERT_EQ(parse.outcome, ReplyParse::Outcome::complete);
    // Only the reply's own bytes are used; what follows belongs to the next item, and a wrong
    // count would lose or repeat input.
    EXPECT_EQ(parse.used, DESCRIBE_REPLY.size());
    EXPECT_EQ(parse.reply.status, 200);
    EXPECT_EQ(parse.reply.reason, "OK");
    // Header names match whatever their case, so "content-base" is found as "Content-Base".
    EXPECT_EQ(parse.reply.header("Content-Base"), "rtsps://box:7001/cam/");
    EXPECT_EQ(parse.reply.header("CSEQ"), "2");
    EXPECT_EQ(parse.reply.body, "0123456789");
    // A missing header gives no value at all, which differs from an empty one.
    EXPECT_FALSE(parse.reply.header("Session"));

    // Plain line feeds are accepted, and without a Content-Length the reply is complete at its
    // blank line.
    const ReplyParse bare = parse_rtsp_reply("RTSP/1.0 401 Unauthorized\nCSeq: 1\n\n");
    ASSERT_EQ(bare.outcome, ReplyParse::Outcome::complete);
    EXPECT_EQ(bare.reply.status, 401);
}

TEST(DorvikRtspReply, RefusesNonsenseAndOversizedReplies) {
    // These must fail at once and not ask for more input. "garbage" can never become a reply, a
    // length of 65537 is refused before any body arrives, and a head that goes on past
    // MAX_REPLY_HEAD_BYTES would otherwise be buffered without end.
    for (const std::string& input : {
             std::string("HTTP/1.1 200 OK\r\n\r\n"),
             std::string("garbage"),  // known bad before any line end
             std::string("RTSP/1.0 2x0 OK\r\n\r\n"),
             std::string("RTSP/1.0 200OK\r\n\r\n"),
             std::string("RTSP/1.0 200 OK\r\nno colon\r\n\r\n"),
             std::string("RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n"),
             std::string("RTSP/1.0 200 OK\r\nContent-Length: 65537\r\n\r\n"),
             "RTSP/1.0 200 OK\r\nX: " + std::string(MAX_REPLY_HEAD_BYTES, 'x'),
         }) {
        EXPECT_EQ(parse_rtsp_reply(input).outcome, ReplyParse::Outcome::malformed)
            << input.substr(0, 60);
    }
}

TEST(DorvikConnectionInput, SplitsMediaFramesFromReplies) {
    // A media frame is '$', a channel byte, a two-byte length with the high byte first, then the
    // packet. The size of 7 is given because the literal contains a NUL, and it is split because
    // "abc" would be read as more hex digits.
    const std::string frame = std::string(
        "$\x01\x00\x03"
        "abc",
        7);
    // The last frame announces 0x0100, that is 256 bytes, and brings none of them.
    const std::string input = frame + DESCRIBE_REPLY + std::string("$\x00\x01\x00", 4);
    InputItem item = next_input_item(input);
    ASSERT_EQ(item.kind, InputItem::Kind::media);
    EXPECT_EQ(item.channel, 1);
    EXPECT_EQ(item.packet, "abc");
    // Each item counts its used bytes from the start of the view it was given, so the offsets must
    // be added up: 7 for the frame, then the length of the reply.
    std::size_t used = item.used;
    item = next_input_item(std::string_view(input).substr(used));
    ASSERT_EQ(item.kind, InputItem::Kind::reply);
    used += item.used;
    // 256 bytes announced, 0 there: wait for them.
    EXPECT_EQ(next_input_item(std::string_view(input).substr(used)).kind,
              InputItem::Kind::incomplete);
    // A first byte that starts neither a media frame nor a reply is refused immediately, with no
    // wait for more.
    EXPECT_EQ(next_input_item("\x17\x03\x03").kind, InputItem::Kind::malformed);
}

TEST(DorvikSdp, FindsTheFirstVideoTrack) {
    // An attribute belongs to the m= line before it. The session's "*" and the audio track's
    // control must not be picked up, and the second video track is ignored.
    const std::string sdp =
        "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\na=control:*\r\nm=audio 0 RTP/AVP 97\r\n"
        "a=control:trackID=1\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=control:trackID=0\r\nm=video 0 RTP/AVP 98\r\na=control:trackID=2\r\n";
    const auto track = find_video_track(sdp);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->control, "trackID=0");
    EXPECT_TRUE(track->h264);
    EXPECT_FALSE(find_video_track("v=0\nm=audio 0 RTP/AVP 0\na=control:x\n"));
    // A video track in another format is still found; only its h264 flag is false.
    EXPECT_FALSE(find_video_track("m=video 0 RTP/AVP 26\na=rtpmap:26 JPEG/90000\n")->h264);
}

TEST(DorvikStreamUrl, ControlUrlsKeepTheQuery) {
    const std::string url = "rtsps://box:7001/cam?quarvel_stream_id=live000&stream=0";
    struct Case {
        std::string base, control, expected;
    };
    // The slash between base and control appears once, whether or not the base ends in one, and
    // the query moves behind the joined path. An empty base falls back to the stream URL, "*"
    // stands for the base itself, and an absolute control URL is used unchanged with its own
    // query.
    for (const auto& [base, control, expected] : std::vector<Case>{
             {"rtsps://box:7001/cam/", "trackID=0",
              "rtsps://box:7001/cam/trackID=0?quarvel_stream_id=live000&stream=0"},
             {"rtsps://box:7001/cam", "trackID=0",
              "rtsps://box:7001/cam/trackID=0?quarvel_stream_id=live000&stream=0"},
             {"", "trackID=0", "rtsps://box:7001/cam/trackID=0?quarvel_stream_id=live000&stream=0"},
             {"rtsps://box:7001/cam/", "*",
              "rtsps://box:7001/cam/?quarvel_stream_id=live000&stream=0"},
             {"rtsps://box:7001/cam/", "rtsps://box:7001/cam/t0?x=1",
              "rtsps://box:7001/cam/t0?x=1"},
         }) {
        EXPECT_EQ(control_url(base, control, url), expected) << base << " + " << control;
    }
}

TEST(DorvikStreamUrl, ParsesSchemesAndDefaultPorts) {
    const auto tls = parse_stream_url("rtsps://10.0.0.2/cam?a=b");
    ASSERT_TRUE(tls);
    EXPECT_TRUE(tls->tls);
    EXPECT_EQ(tls->host, "10.0.0.2");
    // No port is given, so the scheme decides: 322 for rtsps and, below, 554 for rtsp.
    EXPECT_EQ(tls->port, 322);
    EXPECT_EQ(tls->query, "a=b");
    const auto plain = parse_stream_url("rtsp://localhost:8554/cam");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->tls);
    EXPECT_EQ(plain->port, 8554);
    EXPECT_EQ(parse_stream_url("rtsp://h/x")->port, 554);
    // Besides a wrong scheme, an empty host, port 0, a port above 65535, user information in the
    // URL and a blank are refused.
    for (const char* bad : {"http://h/x", "rtsps://", "rtsps://h:0/x", "rtsps://h:99999/x",
                            "rtsps://u:p@h/x", "rtsps://h/x y", "rtsps://:554/x"}) {
        EXPECT_FALSE(parse_stream_url(bad)) << bad;
    }
}

}  // namespace
}  // namespace dorvik
