// All sessions of one run on one event loop: their housekeeping, the summary line every 5 s and
// the output written after every batch of events.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/event_loop.h"
#include "common/timer.h"
#include "dorvik/options.h"
#include "dorvik/output_lines.h"
#include "dorvik/session.h"
#include "dorvik/stream_socket.h"

namespace dorvik {

// The Authorization header's value for the options: "Bearer T", "Basic base64(user:password)"
// or empty.
std::string authorization_of(const Options& options);

class StreamReader {
public:
    StreamReader(toolkit::EventLoop& loop, const Options& options);

private:
    void _summary(std::int64_t now_ns);

    toolkit::EventLoop& _loop;
    TlsContext _tls;
    OutputLines _output;
    SessionContext _context;
    std::vector<std::unique_ptr<Session>> _sessions;
    toolkit::Timer _housekeeping;
    toolkit::Timer _summaries;
    std::int64_t _last_summary_ns = 0;
    std::uint64_t _bytes_at_last_summary = 0;
};

}  // namespace dorvik
