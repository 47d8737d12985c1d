// fennick's discovery messages: which datagrams are Probes for network video transmitters (any
// namespace prefixes), which are ignored, and the ProbeMatches a server reads the camera from.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "fennick/ws_discovery.h"

namespace {

using fennick::parse_probe;
using fennick::Probe;
using fennick::ProbeRefusal;

// The server's Probe, with the prefixes and Types it is given.
std::string probe(const std::string& s, const std::string& a, const std::string& d,
                  const std::string& types_element) {
    // The prefix dn is bound whatever the other three are, so types_element may use it without
    // declaring it. That argument goes into the Probe element as raw markup: it must use the same
    // prefix as d, and an empty string gives a Probe with no Types at all.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + s + ":Envelope xmlns:" + s +
           "=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:" + a +
           "=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" xmlns:" + d +
           "=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
           "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n<" +
           s + ":Header><" + a + ":Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</" +
           a + ":Action>\n<" + a + ":MessageID>urn:uuid:0f5d604c-81ac-4abc-8010-51dbffad55f2</" +
           a + ":MessageID>\n<" + a + ":To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</" + a +
           ":To></" + s + ":Header>\n<" + s + ":Body><" + d + ":Probe>" + types_element + "</" + d +
           ":Probe></" + s + ":Body></" + s + ":Envelope>";
}

TEST(FennickWsDiscovery, AnswersProbesForTransmittersWhateverThePrefixes) {
    // The second entry lists two types, one with a prefix that nothing declares and one with no
    // prefix, while the third declares its own prefix inside Types and puts line breaks around the
    // name. All of them must match, so the parser can't depend on resolving prefixes and has to
    // split the list on whitespace.
    const std::vector<std::string> datagrams = {
        probe("s", "a", "d", "<d:Types>dn:NetworkVideoTransmitter</d:Types>"),
        probe("soap", "wsa", "wsd", "<wsd:Types>tds:Device NetworkVideoTransmitter</wsd:Types>"),
        probe("e", "w", "x", "<x:Types xmlns:o=\"u\">\n  o:NetworkVideoTransmitter\n</x:Types>"),
        probe("s", "a", "d", ""),            // no Types: every type matches
        probe("s", "a", "d", "<d:Types/>"),  // empty Types: the same
        probe("s", "a", "d", "<d:Types></d:Types>"),
    };
    for (const auto& datagram : datagrams) {
        SCOPED_TRACE(datagram);
        const auto parsed = parse_probe(datagram);
        // The refusal is read only when the assertion fails, since gtest doesn't evaluate the
        // streamed message otherwise. On a parsed Probe that std::get would throw.
        ASSERT_TRUE(std::holds_alternative<Probe>(parsed)) << std::get<ProbeRefusal>(parsed).reason;
        EXPECT_EQ(std::get<Probe>(parsed).message_id,
                  "urn:uuid:0f5d604c-81ac-4abc-8010-51dbffad55f2");
    }
}

TEST(FennickWsDiscovery, IgnoresEverythingElse) {
    std::string resolve = probe("s", "a", "d", "");
    // Turns the Action into .../discovery/Resolve and leaves the body's Probe element alone, so
    // the Action by itself must be enough to refuse the message.
    resolve.replace(resolve.find("/Probe</"), 6, "/Resolve");
    std::string no_probe_body = probe("s", "a", "d", "");
    // The reverse case: the Action still says Probe, but the element opened in the body is Hello.
    // The search finds the start tag first, so the end tag keeps its old name.
    no_probe_body.replace(no_probe_body.find(":Probe>"), 7, ":Hello>");
    // NetworkVideoTransmitterX shows that a type must match as a whole and not by its beginning.
    // The last entry is a Probe that the test above accepts, followed by 65536 spaces, so its
    // length is the only reason left to refuse it.
    const std::vector<std::string> datagrams = {
        probe("s", "a", "d", "<d:Types>dn:NetworkVideoDisplay</d:Types>"),
        probe("s", "a", "d", "<d:Types>dn:NetworkVideoTransmitterX</d:Types>"),
        resolve,
        no_probe_body,
        "",
        "garbage \x01\x02\xff",
        "<<<<<<<<<<",
        "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe",  // cut short
        std::string(70000, '<'),
        probe("s", "a", "d", "") + std::string(65536, ' '),  // over 64 KiB
    };
    for (const auto& datagram : datagrams) {
        // Two of the datagrams are longer than 64 KiB, so the trace shows just their first 200
        // bytes.
        SCOPED_TRACE(datagram.substr(0, 200));
        EXPECT_TRUE(std::holds_alternative<ProbeRefusal>(parse_probe(datagram)));
    }
}

// The text of the first element with this local name in `xml`.
std::string text_of(const std::string& xml, const std::string& qname) {
    // The name is searched with its prefix and directly followed by '>', so an element that has
    // attributes counts as missing. The text comes back as it stands in the XML, with its entities
    // still escaped.
    const auto open = xml.find("<" + qname + ">");
    const auto close = xml.find("</" + qname + ">");
    if (open == std::string::npos || close == std::string::npos) {
        return "(missing)";
    }
    // The 2 stands for '<' and '>': for "a:To" the text starts 4 + 2 = 6 characters after the
    // start of the tag.
    const auto start = open + qname.size() + 2;
    return xml.substr(start, close - start);
}

// The camera's number shows up in hexadecimal, and 300 is 12C. The endpoint address pads it to
// twelve digits, while the last group of the mac has at least two, so it is 12C here and 01 for
// camera 1 at the end of the test.
TEST(FennickWsDiscovery, ProbeMatchesNameTheCameraAndItsStreamUrl) {
    const std::string reply =
        fennick::probe_matches(300, "10.20.30.40", "urn:uuid:<x&y>", "11111111-2222-4333-8444-5");
    EXPECT_TRUE(reply.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_EQ(text_of(reply, "a:Action"),
              "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches");
    EXPECT_EQ(text_of(reply, "a:MessageID"), "urn:uuid:11111111-2222-4333-8444-5");
    // The id of the Probe being answered comes from outside and goes into the reply's XML, so its
    // markup characters must be escaped. It already carries urn:uuid: and is repeated as given,
    // whereas the reply's own id above gets that prefix added.
    EXPECT_EQ(text_of(reply, "a:RelatesTo"), "urn:uuid:&lt;x&amp;y&gt;");
    EXPECT_EQ(text_of(reply, "a:To"),
              "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
    EXPECT_EQ(text_of(reply, "a:Address"), "urn:uuid:92610000-0000-4000-8000-00000000012C");
    EXPECT_EQ(text_of(reply, "d:Types"), "dn:NetworkVideoTransmitter");
    EXPECT_EQ(text_of(reply, "d:Scopes"),
              "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/FennickLive "
              "onvif://www.onvif.org/hardware/FennickLive "
              "onvif://www.onvif.org/mac/92-61-00-00-00-12C");
    EXPECT_EQ(text_of(reply, "d:XAddrs"), "http://10.20.30.40:4985/92-61-00-00-00-12C");
    EXPECT_EQ(text_of(reply, "d:MetadataVersion"), "1");
    // A ProbeMatches is no Probe: a responder that hears its own kind stays quiet.
    EXPECT_TRUE(std::holds_alternative<ProbeRefusal>(parse_probe(reply)));
    EXPECT_EQ(text_of(fennick::probe_matches(1, "h", "", "u"), "d:XAddrs"),
              "http://h:4985/92-61-00-00-00-01");
}

}  // namespace
