/*
 * Creates a session per URL, starts them all and from then on works through callbacks of the event
 * loop: one timer ticks the sessions, another adds the summary, and the lines gathered in _output
 * are written after each batch. The callbacks hold `this`, so the object must stay in place while
 * the loop can call them.
 */
#include "dorvik/stream_reader.h"

#include <openssl/evp.h>
#include <unistd.h>

#include "common/monotonic_clock.h"

namespace dorvik {

namespace {

constexpr std::int64_t HOUSEKEEPING_EVERY_NS = 100'000'000;
constexpr std::int64_t SUMMARY_EVERY_NS = 5'000'000'000;

std::string _base64(const std::string& text) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 5 bytes need 9. The returned length, here 8, leaves the NUL out.
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

}  // namespace

std::string authorization_of(const Options& options) {
    // A token wins over a user name when both are given.
    if (!options.token.empty()) {
        return "Bearer " + options.token;
    }
    if (options.user) {
        return "Basic " + _base64(*options.user + ":" + options.password.value_or(""));
    }
    return {};
}

StreamReader::StreamReader(toolkit::EventLoop& loop, const Options& options)
    : _loop(loop),
      _context{loop,
               _tls,
               _output,
               authorization_of(options),
               options.timestamps,
               !options.disable_restart,
               0},
      _housekeeping(loop,
                    [this] {
                        const std::int64_t now_ns = toolkit::monotonic_ns();
                        for (const auto& session : _sessions) {
                            session->tick(now_ns);
                        }
                    }),
      _summaries(loop, [this] { _summary(toolkit::monotonic_ns()); }) {
    for (const auto& url : options.urls) {
        _sessions.push_back(std::make_unique<Session>(_context, url, options.server));
    }
    const std::int64_t now_ns = toolkit::monotonic_ns();
    _last_summary_ns = now_ns;
    // Started only after every session exists, so that blocking name lookups in the constructors
    // do not use up the connect deadlines.
    for (const auto& session : _sessions) {
        session->start(now_ns);
    }
    _housekeeping.fire_every(HOUSEKEEPING_EVERY_NS);
    _summaries.fire_every(SUMMARY_EVERY_NS);
    _loop.after_each_batch([this] {
        if (!_output.text().empty() && !_output.write_to(STDOUT_FILENO)) {
            _loop.stop();  // nobody reads the lines any more
        }
    });
}

void StreamReader::_summary(std::int64_t now_ns) {
    Summary summary;
    for (const auto& session : _sessions) {
        // Sessions still connecting or requesting are in neither count.
        summary.working += session->working() ? 1 : 0;
        summary.failed += session->failed() ? 1 : 0;
    }
    summary.bytes_read = _context.bytes_read;
    const double seconds = static_cast<double>(now_ns - _last_summary_ns) / 1e9;
    if (seconds > 0) {
        // Bytes since the last summary in megabits per second: 2500000 bytes in 5 s give 4.
        summary.bitrate_mbit_s =
            static_cast<double>(summary.bytes_read - _bytes_at_last_summary) * 8 / seconds / 1e6;
    }
    _last_summary_ns = now_ns;
    _bytes_at_last_summary = summary.bytes_read;
    _output.summary(summary);
}

}  // namespace dorvik
