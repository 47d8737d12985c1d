/*
 * Checks the Telnet byte filter without a socket. receive splits incoming bytes into plain data
 * and the replies owed to the peer, appending to both strings and keeping unfinished sequences in
 * the object for the next call. escape does the opposite job for outgoing data.
 */
#include "quarvel/box/telnet_protocol.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Built from numbers because a zero byte would end a plain string literal early.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr int ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31;

TEST(TelnetProtocol, RefusesEveryOptionAndStripsNegotiation) {
    struct Case {
        std::string received;
        std::string data;
        std::string replies;
    };
    // WILL is answered with DONT and DO with WONT, while WONT and DONT get no answer, so two peers
    // cannot go on replying to each other. Inside a subnegotiation a doubled IAC is content, not
    // the start of the closing IAC SE. A zero byte is dropped only after a carriage return.
    std::vector<Case> cases = {
        {"login: ", "login: ", ""},
        {bytes({IAC, WILL, ECHO}) + "x", "x", bytes({IAC, DONT, ECHO})},
        {bytes({IAC, DO, TTYPE, IAC, DO, NAWS}), "", bytes({IAC, WONT, TTYPE, IAC, WONT, NAWS})},
        {"a" + bytes({IAC, WONT, SGA, IAC, DONT, ECHO}) + "b", "ab", ""},
        {bytes({IAC, SB, TTYPE, 1, IAC, SE}) + "ok", "ok", ""},
        {bytes({IAC, SB, TTYPE, IAC, IAC, 7, IAC, SE}) + "ok", "ok", ""},
        {"x" + bytes({IAC, IAC}) + "y", "x" + bytes({255}) + "y", ""},
        {"a" + bytes({IAC, 241, IAC, 249}) + "b", "ab", ""},  // NOP and GA
        {"line\r" + bytes({0}) + "next\r\n", "line\rnext\r\n", ""},
        {"keep" + bytes({0}) + "nul", "keep" + bytes({0}) + "nul", ""},
    };
    for (const auto& [received, data, replies] : cases) {
        TelnetProtocol protocol;
        std::string got_data;
        std::string got_replies;
        protocol.receive(received, got_data, got_replies);
        EXPECT_EQ(got_data, data);
        EXPECT_EQ(got_replies, replies);
    }
}

TEST(TelnetProtocol, SequencesMaySpanReads) {
    std::string stream = "a" + bytes({IAC, WILL, ECHO, IAC, SB, 24, 0, IAC, SE, IAC, IAC}) + "b\r" +
                         bytes({0}) + "c";
    // Every split point, byte by byte included, gives the same result.
    for (size_t split = 0; split <= stream.size(); ++split) {
        // Each split needs a new object, since the parser state must carry over between the two
        // receive calls but not between splits.
        TelnetProtocol protocol;
        std::string data;
        std::string replies;
        protocol.receive(stream.substr(0, split), data, replies);
        protocol.receive(stream.substr(split), data, replies);
        EXPECT_EQ(data, "a" + bytes({255}) + "b\rc") << split;
        EXPECT_EQ(replies, bytes({IAC, DONT, ECHO})) << split;
    }
}

TEST(TelnetProtocol, DoublesByte255OnSend) {
    EXPECT_EQ(TelnetProtocol::escape("plain\n"), "plain\n");
    // Each 255 is doubled on its own, so these five bytes become eight.
    EXPECT_EQ(TelnetProtocol::escape(bytes({'a', 255, 'b', 255, 255})),
              bytes({'a', 255, 255, 'b', 255, 255, 255, 255}));
}

}  // namespace
}  // namespace quarvel
