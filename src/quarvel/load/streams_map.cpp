/*
 * Names the stream types, forms stream ids from them, and adds to the map the duplicate check that
 * its table leaves to the caller.
 */
#include "quarvel/load/streams_map.h"

#include <fmt/format.h>

#include "quarvel/core/platform_errors.h"

namespace quarvel {

std::string_view stream_type_name(StreamType type) {
    return type == StreamType::live ? "live" : "archive";
}

void StreamsMap::add(const std::string& stream_id, StreamInfo info) {
    // The table would take a second entry with the same id, and find() would go on returning the
    // first.
    QUARVEL_ASSERT(!streams_.contains(stream_id));
    streams_.insert(stream_id, std::move(info));
}

const StreamInfo* StreamsMap::find(std::string_view stream_id) const {
    return streams_.find(stream_id);
}

std::string _stream_id(StreamType type, long long index) {
    // Three digits are a minimum width, so longer indexes are not cut.
    return fmt::format("{}{:03d}", stream_type_name(type), index);
}

}  // namespace quarvel
