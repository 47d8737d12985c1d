/*
 * Reads frames until each planned stream has delivered at least one, ticking the ids off a set as
 * they arrive. A reader that has ended, an unplanned id or an expired timeout ends the wait with
 * an exception.
 */
#include "quarvel/loadtest/stream_opening.h"

#include <chrono>
#include <string_view>
#include <unordered_set>

#include "quarvel/core/clock.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/report.h"

namespace quarvel {

double _open_streams(ChildProcess& reader, DorvikFrameSource& frames, const StreamsMap& streams,
                     long long stream_ready_timeout_s) {
    const auto started = steady_now();
    const auto limit = std::chrono::duration<double>(static_cast<double>(stream_ready_timeout_s));
    // Views of the map's own keys, which stay put while the map lives.
    std::unordered_set<std::string_view> not_seen;
    for (const auto& [stream_id, info] : streams) {
        not_seen.insert(stream_id);
    }
    double timestamp_s = 0;
    bool opened = false;
    // A read that starts just before the limit can finish after it, and its frame still counts.
    // With a timeout of 0 no frame is read.
    while (steady_now() - started < limit) {
        if (reader.poll()) {
            throw DorvikError("Can't open streams or streaming unexpectedly ended.");
        }
        DorvikFrame frame = frames.next();
        timestamp_s = frame.received_at_s;
        if (!streams.find(frame.stream_id)) {
            throw DorvikError("Cannot open video streams: unexpected stream id.");
        }
        // Further frames of a stream already seen change nothing here, but they do move
        // timestamp_s forward.
        not_seen.erase(frame.stream_id);
        if (not_seen.empty()) {
            opened = true;
            break;
        }
    }
    if (!opened) {
        throw FennickStreamingIssue("Cannot open video streams: timeout expired.");
    }
    report("    All streams opened.");
    return timestamp_s;
}

}  // namespace quarvel
