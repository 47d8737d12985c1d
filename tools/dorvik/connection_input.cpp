/*
 * Takes one item from the front of a receive buffer without changing the buffer. The first byte
 * decides: "$" opens an interleaved frame, anything else goes to parse_rtsp_reply. Until an item
 * is whole the result stays incomplete with used at 0, so the same bytes must be passed again with
 * more behind them.
 */
#include "dorvik/connection_input.h"

namespace dorvik {

namespace {

constexpr std::size_t INTERLEAVED_HEADER_BYTES = 4;

}  // namespace

InputItem next_input_item(std::string_view input) {
    InputItem item;
    if (input.empty()) {
        return item;
    }
    if (input[0] == '$') {
        if (input.size() < INTERLEAVED_HEADER_BYTES) {
            return item;
        }
        // Big-endian length of the packet alone: bytes 0x05 0x14 give 5 * 256 + 20 = 1300, so the
        // whole frame takes 1304 bytes.
        const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(input[2]))
                                       << 8 |
                                   static_cast<unsigned char>(input[3]);
        if (input.size() < INTERLEAVED_HEADER_BYTES + length) {
            return item;
        }
        item.kind = InputItem::Kind::media;
        item.channel = static_cast<unsigned char>(input[1]);
        item.packet = input.substr(INTERLEAVED_HEADER_BYTES, length);
        item.used = INTERLEAVED_HEADER_BYTES + length;
        return item;
    }
    ReplyParse parse = parse_rtsp_reply(input);
    switch (parse.outcome) {
        case ReplyParse::Outcome::incomplete:
            break;
        case ReplyParse::Outcome::complete:
            item.kind = InputItem::Kind::reply;
            item.reply = std::move(parse.reply);
            item.used = parse.used;
            break;
        case ReplyParse::Outcome::malformed:
            item.kind = InputItem::Kind::malformed;
            item.error = std::move(parse.error);
            break;
    }
    return item;
}

}  // namespace dorvik
