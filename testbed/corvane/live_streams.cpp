/*
 * Routes each published unit to the sinks of its stream, creating the stream on first use. Sinks
 * are held as plain pointers and not owned, so each must unsubscribe before it is destroyed. There
 * is no locking, so calls must not overlap between threads.
 */
#include "live_streams.h"

#include <algorithm>
#include <random>

namespace standin {

LiveStreams::Stream& LiveStreams::stream(const Key& key) {
    auto it = _streams.find(key);
    if (it == _streams.end()) {
        static std::mt19937 random{std::random_device{}()};
        it = _streams
                 .try_emplace(key, static_cast<std::uint32_t>(random()),
                              static_cast<std::uint16_t>(random()))
                 .first;
    }
    return it->second;
}

void LiveStreams::publish(const std::string& camera_id, StreamKind kind, const AccessUnit& unit) {
    Stream& s = stream({camera_id, kind});
    if (unit.key) {
        // Works on a copy, so a key frame that yields no complete sets leaves the earlier ones in
        // place.
        ParameterSets sets = s.sets;
        take_parameter_sets(unit.data, sets);
        if (sets.complete()) {
            s.sets = std::move(sets);
        }
    }
    // Without sinks the packetizer is not run for this unit.
    if (s.sinks.empty()) {
        return;
    }
    const SharedRtpFrame frame = s.packetizer.packetize(unit);
    if (!frame) {
        return;
    }
    for (LiveSink* sink : s.sinks) {
        sink->offer(frame);  // only queues it: the list stays as it is
    }
}

const ParameterSets* LiveStreams::parameter_sets(const Key& key) const {
    const auto it = _streams.find(key);
    return it != _streams.end() && it->second.sets.complete() ? &it->second.sets : nullptr;
}

std::uint16_t LiveStreams::next_seq(const Key& key) {
    return stream(key).packetizer.next_seq();
}

void LiveStreams::subscribe(const Key& key, LiveSink* sink) {
    // Duplicates are not filtered: a sink added twice is offered each frame twice, and one
    // unsubscribe removes both entries.
    stream(key).sinks.push_back(sink);
}

void LiveStreams::unsubscribe(const Key& key, LiveSink* sink) {
    const auto it = _streams.find(key);
    if (it != _streams.end()) {
        std::erase(it->second.sinks, sink);
    }
}

}  // namespace standin
