#pragma once
// Waiting until every planned stream of a load test delivers.

#include "quarvel/core/child_process.h"
#include "quarvel/load/dorvik_frame_source.h"
#include "quarvel/load/streams_map.h"

namespace quarvel {

// Reads frames until every stream of `streams` has delivered one and returns the receipt
// time of the last frame read (wall clock, seconds). The timeout is tested between frames.
// Throws DorvikError when the reader has ended or names a stream that was not planned,
// FennickStreamingIssue when the time runs out, and the frame source's errors.
double _open_streams(ChildProcess& reader, DorvikFrameSource& frames, const StreamsMap& streams,
                     long long stream_ready_timeout_s);

}  // namespace quarvel
