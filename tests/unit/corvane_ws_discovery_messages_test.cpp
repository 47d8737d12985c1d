// Discovery in the stand-in: the Probe it sends, and which ProbeMatches replies make cameras.
#include "ws_discovery_messages.h"

#include <gtest/gtest.h>

namespace {

using standin::parse_probe_matches;

// The prefix varies the ProbeMatch, Types and XAddrs tags only. The envelope from reply() declares
// "d" but not "wsd", so the case that passes "wsd" requires the parser to find these elements
// without relying on a declared prefix.
std::string probe_match(const std::string& xaddrs, const std::string& prefix = "d") {
    return "<" + prefix +
           ":ProbeMatch><a:EndpointReference><a:Address>urn:uuid:92610000-0000-4000-"
           "8000-000000000001</a:Address></a:EndpointReference><" +
           prefix + ":Types>dn:NetworkVideoTransmitter</" + prefix + ":Types><" + prefix +
           ":XAddrs>" + xaddrs + "</" + prefix + ":XAddrs></" + prefix + ":ProbeMatch>";
}

// Puts the matches into the body unchanged, so a case can pass none, several, or a ProbeMatch that
// lacks its XAddrs.
std::string reply(const std::string& matches) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery">
<s:Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action></s:Header>
<s:Body><d:ProbeMatches>)" +
           matches + "</d:ProbeMatches></s:Body></s:Envelope>";
}

// Each datagram goes through parse_probe_matches() and camera_stream_url(), and both the URLs and
// the presence of a problem are compared. The two results are independent: with one match on port
// 80 and one on 4985, the second still becomes a camera while the first leaves a problem.
TEST(CorvaneWsDiscovery, ProbeMatchesBecomeCamerasOnlyWithAValidAddress) {
    // The rejected addresses differ from a good one in a single respect. The last group of the MAC
    // may have two, three or four digits here ("01", "12C", "FF01"), but not one, not nine, and no
    // lowercase. An octet of 256, a leading zero, a host name, https and a further path segment
    // are refused too. The reply cut at 400 bytes ends before its XAddrs. Leading junk is
    // tolerated while the datagram stays within 64 KiB; past that size, even a complete reply in
    // front of padding gives no camera.
    const struct {
        std::string datagram;
        std::vector<std::string> urls;  // of the cameras taken
        bool problem;
    } cases[] = {
        {reply(probe_match("http://10.0.0.1:4985/92-61-00-00-00-01")),
         {"tcp://10.0.0.1:4985/92-61-00-00-00-01"},
         false},
        // Another prefix; several addresses, the first usable one counts.
        {reply(probe_match("\n http://[fe80::1]:4985/92-61-00-00-00-12C "
                           "http://192.168.7.20:4985/92-61-00-00-00-12C",
                           "wsd")),
         {"tcp://192.168.7.20:4985/92-61-00-00-00-12C"},
         false},
        {reply(probe_match("http://10.0.0.1:4985/92-61-00-00-00-01") +
               probe_match("http://10.0.0.1:4985/AA-BB-CC-DD-EE-FF01")),
         {"tcp://10.0.0.1:4985/92-61-00-00-00-01", "tcp://10.0.0.1:4985/AA-BB-CC-DD-EE-FF01"},
         false},
        // One bad match does not spoil the good one.
        {reply(probe_match("http://10.0.0.1:80/92-61-00-00-00-01") +
               probe_match("http://10.0.0.2:4985/92-61-00-00-00-02")),
         {"tcp://10.0.0.2:4985/92-61-00-00-00-02"},
         true},
        {reply(probe_match("http://10.0.0.1:4985/92-61-00-00-00-1")), {}, true},
        {reply(probe_match("http://10.0.0.1:4985/92-61-00-00-00-0a")), {}, true},
        {reply(probe_match("http://10.0.0.1:4985/92-61-00-00-00-123456789")), {}, true},
        {reply(probe_match("http://10.0.0.256:4985/92-61-00-00-00-01")), {}, true},
        {reply(probe_match("http://10.0.0.01:4985/92-61-00-00-00-01")), {}, true},
        {reply(probe_match("http://cam.local:4985/92-61-00-00-00-01")), {}, true},
        {reply(probe_match("https://10.0.0.1:4985/92-61-00-00-00-01")), {}, true},
        {reply(probe_match("http://10.0.0.1:4985/92-61-00-00-00-01/x")), {}, true},
        {reply(probe_match("")), {}, true},
        {reply("<d:ProbeMatch><d:Types>dn:NetworkVideoTransmitter</d:Types></d:ProbeMatch>"),
         {},
         true},
        // Not a reply at all, a cut one, an empty datagram, and one over 64 KiB.
        {reply(""), {}, true},
        {reply(probe_match("http://10.0.0.1:4985/92-61-00-00-00-01")).substr(0, 400), {}, true},
        {"", {}, true},
        {std::string(60'000, '<'), {}, true},
        {std::string(30'000, '<') + reply(probe_match("http://10.0.0.1:4985/92-61-00-00-00-01")),
         {"tcp://10.0.0.1:4985/92-61-00-00-00-01"},
         false},
        {reply(probe_match("http://10.0.0.1:4985/92-61-00-00-00-01")) + std::string(65536, ' '),
         {},
         true},
    };
    for (const auto& c : cases) {
        // Cut to 600 bytes because some datagrams have tens of thousands, which would bury the
        // failure message.
        SCOPED_TRACE(c.datagram.substr(0, 600));
        const auto parsed = parse_probe_matches(c.datagram);
        std::vector<std::string> urls;
        for (const auto& camera : parsed.cameras) {
            // The announced address is http, but the camera is pulled over tcp: only the scheme
            // changes, while host, port and MAC stay as they were.
            urls.push_back(standin::camera_stream_url(camera));
        }
        // Compares the order as well, so cameras must come out in the order of their matches.
        EXPECT_EQ(urls, c.urls);
        EXPECT_EQ(!parsed.problem.empty(), c.problem) << parsed.problem;
    }
}

TEST(CorvaneWsDiscovery, TheProbeAsksForVideoTransmitters) {
    const std::string probe = standin::make_probe("1234");
    EXPECT_NE(
        probe.find("<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"),
        std::string::npos);
    // The argument of make_probe() has to appear unchanged behind "urn:uuid:".
    EXPECT_NE(probe.find("<a:MessageID>urn:uuid:1234</a:MessageID>"), std::string::npos);
    EXPECT_NE(probe.find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
    // A probe is no reply.
    EXPECT_TRUE(parse_probe_matches(probe).cameras.empty());
}

TEST(CorvaneCameraUrl, PulledCamerasAreTcpUrlsOnTheStreamPort) {
    const auto endpoint =
        standin::parse_camera_url("tcp://box-host:4985/92-61-00-00-00-0A", "tcp", false);
    // Fatal on failure, because the next lines dereference the result.
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->host, "box-host");
    EXPECT_EQ(endpoint->mac, "92-61-00-00-00-0A");
    // The URL accepted above, with only the last argument changed: true refuses the host name that
    // false lets through.
    EXPECT_FALSE(standin::parse_camera_url("tcp://box-host:4985/92-61-00-00-00-0A", "tcp", true));
    EXPECT_FALSE(standin::parse_camera_url("rtsp://10.0.0.1:4985/92-61-00-00-00-0A", "tcp", false));
    // A missing port is an error and is not filled in with 4985.
    EXPECT_FALSE(standin::parse_camera_url("tcp://10.0.0.1/92-61-00-00-00-0A", "tcp", false));
    EXPECT_FALSE(standin::parse_camera_url("tcp://a b:4985/92-61-00-00-00-0A", "tcp", false));
}

}  // namespace
