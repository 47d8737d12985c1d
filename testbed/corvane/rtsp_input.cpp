/*
 * Sorts the bytes of one connection into RTSP requests and interleaved frames. While the parser is
 * inside a request, feed() hands it everything; otherwise bytes wait in `_between`, where next()
 * strips whole frames until something else comes first. One read can hold several requests, and
 * each call of next() yields at most one.
 */
#include "rtsp_input.h"

namespace standin {

RtspInput::RtspInput()
    : _parser(HttpParserLimits{.max_request_line = MAX_HEAD,
                               .max_head = MAX_HEAD,
                               .max_headers = 100,
                               .max_body = MAX_BODY}) {}

void RtspInput::feed(std::string_view bytes) {
    if (_parser.mid_request()) {
        _parser.feed(bytes);
    } else {
        _between.append(bytes);
    }
}

HttpRequestParser::State RtspInput::next(HttpRequest& request) {
    if (_not_rtsp) {
        return HttpRequestParser::State::failed;
    }
    while (!_parser.mid_request() && !_between.empty()) {
        if (_between[0] != '$') {
            _parser.feed(_between);
            _between.clear();
            break;
        }
        if (_between.size() < 4) {
            return HttpRequestParser::State::incomplete;
        }
        // The length is big-endian: bytes 0x01 0x02 mean 258, so 262 bytes go, header included.
        const std::size_t length = (static_cast<unsigned char>(_between[2]) << 8) |
                                   static_cast<unsigned char>(_between[3]);
        if (_between.size() < 4 + length) {
            return HttpRequestParser::State::incomplete;
        }
        _between.erase(0, 4 + length);
        ++_frames;
    }
    const auto state = _parser.next(request);
    if (state == HttpRequestParser::State::complete) {
        if (!request.is_rtsp()) {
            _not_rtsp = true;
            return HttpRequestParser::State::failed;
        }
        // What the parser holds past this request may begin with a frame, so it comes back here to
        // be sorted.
        _between = _parser.take_buffered() + _between;
    }
    return state;
}

}  // namespace standin
