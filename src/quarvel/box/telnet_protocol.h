#pragma once
// The Telnet byte stream without a socket: turns received bytes into data, refusing every
// option the peer proposes, and escapes data to send.

#include <string>
#include <string_view>

namespace quarvel {

class TelnetProtocol {
public:
    static constexpr unsigned char IAC = 255;
    static constexpr unsigned char DONT = 254;
    static constexpr unsigned char DO = 253;
    static constexpr unsigned char WONT = 252;
    static constexpr unsigned char WILL = 251;
    static constexpr unsigned char SB = 250;
    static constexpr unsigned char SE = 240;

    // Appends the data bytes of `received` to `data` and the answers owed to the peer
    // (DONT for WILL, WONT for DO) to `replies`. Negotiation and commands never reach
    // `data`; an escaped 255 arrives as one 255, and the NUL of a CR NUL pair is dropped.
    // Sequences may be split across calls.
    void receive(std::string_view received, std::string& data, std::string& replies);

    // Data ready to send: every byte 255 doubled.
    static std::string escape(std::string_view data);

private:
    enum class State { Data, Command, Option, Subnegotiation, SubnegotiationCommand };
    State state_ = State::Data;
    unsigned char option_verb_ = 0;
    bool after_cr_ = false;
};

}  // namespace quarvel
