/*
 * Parses one RTSP reply from the front of a buffer that may break off anywhere. parse_rtsp_reply
 * finds the empty line that ends the head, then reads the status line, the headers and a body
 * sized by Content-Length. A reply that is not whole yet gives a default ReplyParse, and the next
 * call starts again from the first byte, as no state is kept between calls.
 */
#include "dorvik/rtsp_reply.h"

#include <algorithm>
#include <cctype>

#include "common/numbers.h"

namespace dorvik {

namespace {

bool _same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view _trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The end of the head (after its empty line), or npos.
std::size_t _head_end(std::string_view input) {
    std::size_t line_start = 0;
    while (true) {
        const auto feed = input.find('\n', line_start);
        if (feed == std::string_view::npos) {
            return std::string_view::npos;
        }
        const std::string_view line = input.substr(line_start, feed - line_start);
        // Lines may end in CR LF or a bare LF, so the empty line shows up as nothing or as a lone
        // CR.
        if (line.empty() || line == "\r") {
            return feed + 1;
        }
        line_start = feed + 1;
    }
}

ReplyParse _malformed(std::string error) {
    ReplyParse parse;
    parse.outcome = ReplyParse::Outcome::malformed;
    parse.error = std::move(error);
    return parse;
}

bool _parse_status_line(std::string_view line, RtspReply& reply) {
    // Twelve characters are the nine of the prefix and a three-digit status. The reason may be
    // missing: "RTSP/1.0 200" passes with an empty one, while "RTSP/1.0 2000" fails on line[12].
    if (!line.starts_with("RTSP/1.0 ") || line.size() < 12) {
        return false;
    }
    const auto status = toolkit::parse_whole_number(line.substr(9, 3), 100, 599);
    if (!status || (line.size() > 12 && line[12] != ' ')) {
        return false;
    }
    reply.status = static_cast<int>(*status);
    reply.reason = std::string(_trimmed(line.size() > 12 ? line.substr(13) : ""));
    return true;
}

}  // namespace

// Names match without regard to case, and the first match wins if a header is repeated. The view
// points into headers, so it must not outlive the reply.
std::optional<std::string_view> RtspReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (_same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

ReplyParse parse_rtsp_reply(std::string_view input) {
    // Cutting the search at the limit rejects an overlong head whether or not its end has already
    // arrived.
    const std::size_t head_end = _head_end(input.substr(0, MAX_REPLY_HEAD_BYTES));
    if (head_end == std::string_view::npos) {
        if (input.size() >= MAX_REPLY_HEAD_BYTES) {
            return _malformed("reply head over " + std::to_string(MAX_REPLY_HEAD_BYTES) + " bytes");
        }
        // Compares only the bytes that are there: "RTS" may still become a reply and waits, "HTTP"
        // cannot.
        if (!std::string_view("RTSP/1.0 ").starts_with(input.substr(0, 9))) {
            return _malformed("not an RTSP reply");  // early, so nonsense is not waited for
        }
        return {};
    }
    ReplyParse parse;
    std::string_view head = input.substr(0, head_end);
    // The feed is always found: head ends with the one that closes the empty line, and reading
    // stops at that line at the latest.
    auto next_line = [&head] {
        const auto feed = head.find('\n');
        std::string_view line = head.substr(0, feed);
        head.remove_prefix(feed + 1);
        return _trimmed(line);
    };
    if (!_parse_status_line(next_line(), parse.reply)) {
        return _malformed("not an RTSP reply");
    }
    for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return _malformed("bad header line in the reply");
        }
        parse.reply.headers.emplace_back(std::string(_trimmed(line.substr(0, colon))),
                                         std::string(_trimmed(line.substr(colon + 1))));
    }
    std::size_t body_length = 0;
    // Without this header the body counts as empty. The size limit is applied before waiting for
    // the body, so an oversized one is refused at once.
    if (const auto length = parse.reply.header("Content-Length")) {
        const auto value = toolkit::parse_whole_number(*length, 0, MAX_REPLY_BODY_BYTES);
        if (!value) {
            return _malformed("reply body length '" + std::string(*length) +
                              "' is not a number up to " + std::to_string(MAX_REPLY_BODY_BYTES));
        }
        body_length = static_cast<std::size_t>(*value);
    }
    // head_end lies within the input, so the subtraction cannot wrap around.
    if (input.size() - head_end < body_length) {
        return {};
    }
    parse.reply.body = std::string(input.substr(head_end, body_length));
    parse.used = head_end + body_length;
    parse.outcome = ReplyParse::Outcome::complete;
    return parse;
}

}  // namespace dorvik
