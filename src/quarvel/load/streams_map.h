#pragma once
// The streams of one load test: stream id to the camera it reads and its type, in the order
// the streams were planned (all live streams, then all archive streams).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvel/load/flat_string_map.h"

namespace quarvel {

enum class StreamType { live, archive };

// "live" or "archive".
std::string_view stream_type_name(StreamType type);

struct StreamInfo {
    std::string camera_id;
    StreamType type = StreamType::live;
};

class StreamsMap {
public:
    using Entry = std::pair<std::string, StreamInfo>;

    // Throws AssertionError for an id already present.
    void add(const std::string& stream_id, StreamInfo info);
    // Nothing for an unknown id. Looking up never allocates.
    const StreamInfo* find(std::string_view stream_id) const;

    const std::vector<Entry>& entries() const { return streams_.entries(); }
    size_t size() const { return streams_.size(); }
    auto begin() const { return entries().begin(); }
    auto end() const { return entries().end(); }

private:
    FlatStringMap<StreamInfo> streams_;
};

// The id of the stream of the given type and index: "live000", "archive012", "live1000".
std::string _stream_id(StreamType type, long long index);

}  // namespace quarvel
