// What an RTSP client sends on its connection: requests, and between them interleaved frames
// ("$", channel, 16-bit length, payload: its RTCP), which are read and dropped. Request heads are
// bounded to 16 KiB and bodies to 64 KiB.
#pragma once

#include "http_request_parser.h"

#include <string>
#include <string_view>

namespace standin {

class RtspInput {
public:
    static constexpr std::size_t MAX_HEAD = 16 * 1024;
    static constexpr std::size_t MAX_BODY = 64 * 1024;

    RtspInput();

    void feed(std::string_view bytes);

    // The next whole request; `incomplete` when more bytes are needed; `failed` when the input is
    // not RTSP (error_status() then tells the reply before the connection closes).
    HttpRequestParser::State next(HttpRequest& request);

    // A head over 16 KiB is 431, also when it is one endless request line.
    int error_status() const {
        if (_not_rtsp) {
            return 400;
        }
        return _parser.error_status() == 414 ? 431 : _parser.error_status();
    }
    std::string error_reason() const {
        return _not_rtsp ? "not an RTSP request" : _parser.error_reason();
    }
    std::uint64_t interleaved_frames() const { return _frames; }

private:
    HttpRequestParser _parser;
    std::string _between;  // bytes after the last request, not yet given to the parser
    std::uint64_t _frames = 0;
    bool _not_rtsp = false;
};

}  // namespace standin
