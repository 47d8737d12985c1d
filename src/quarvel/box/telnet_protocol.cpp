/*
 * Separates Telnet commands from data one byte at a time and refuses the options the peer
 * proposes. The position within a command is kept in members between calls, so a command or a CR
 * NUL pair may be split over two receives. escape() is the counterpart for outgoing data.
 */
#include "quarvel/box/telnet_protocol.h"

namespace quarvel {

void TelnetProtocol::receive(std::string_view received, std::string& data, std::string& replies) {
    for (char ch : received) {
        auto byte = static_cast<unsigned char>(ch);
        switch (state_) {
            case State::Data:
                if (byte == IAC) {
                    state_ = State::Command;
                } else if (!(after_cr_ && byte == 0)) {
                    data += ch;
                }
                // Lets the next byte be dropped if it is the zero that Telnet sends after a bare
                // carriage return: CR NUL becomes CR.
                after_cr_ = byte == '\r';
                break;
            case State::Command:
                // A doubled IAC stands for one data byte of 255.
                if (byte == IAC) {
                    data += ch;
                    state_ = State::Data;
                } else if (byte >= WILL && byte <= DONT) {
                    // The range test relies on WILL, WONT, DO and DONT having consecutive codes.
                    option_verb_ = byte;
                    state_ = State::Option;
                } else if (byte == SB) {
                    state_ = State::Subnegotiation;
                } else {
                    state_ = State::Data;  // NOP, GA and the like carry no data
                }
                after_cr_ = false;
                break;
            case State::Option:
                // DO 1 is answered with IAC WONT 1, and WILL 1 with IAC DONT 1. WONT and DONT get
                // no reply, as nothing was ever agreed to.
                if (option_verb_ == WILL || option_verb_ == DO) {
                    replies += static_cast<char>(IAC);
                    replies += static_cast<char>(option_verb_ == WILL ? DONT : WONT);
                    replies += ch;
                }
                state_ = State::Data;
                break;
            case State::Subnegotiation:
                if (byte == IAC) {
                    state_ = State::SubnegotiationCommand;
                }
                break;
            case State::SubnegotiationCommand:
                // Only IAC SE ends the block; after any other byte, a doubled IAC included,
                // skipping goes on.
                state_ = byte == SE ? State::Data : State::Subnegotiation;
                break;
        }
    }
}

std::string TelnetProtocol::escape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char ch : data) {
        out += ch;
        if (static_cast<unsigned char>(ch) == IAC) {
            out += ch;
        }
    }
    return out;
}

}  // namespace quarvel
