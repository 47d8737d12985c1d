// The live side of streaming: the ingest hands every access unit (after unlooping, as it is
// recorded) to the camera's stream here, which packetizes it once for all of that stream's
// sessions and offers the shared frame to each of them. Streams without sessions only keep their
// parameter sets, for DESCRIBE.
#pragma once

#include "archive_writer.h"
#include "rtp_packetizer.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace standin {

class LiveSink {
public:
    virtual void offer(const SharedRtpFrame& frame) = 0;

protected:
    ~LiveSink() = default;
};

class LiveStreams {
public:
    using Key = std::pair<std::string, StreamKind>;  // camera id (braced), stream

    void publish(const std::string& camera_id, StreamKind kind, const AccessUnit& unit);

    // The parameter sets of the stream's latest key frame; none before its first.
    const ParameterSets* parameter_sets(const Key& key) const;
    // The sequence number of the stream's next packet.
    std::uint16_t next_seq(const Key& key);

    void subscribe(const Key& key, LiveSink* sink);
    void unsubscribe(const Key& key, LiveSink* sink);

private:
    struct Stream {
        explicit Stream(std::uint32_t ssrc, std::uint16_t seq) : packetizer(ssrc, seq) {}
        RtpPacketizer packetizer;
        ParameterSets sets;
        std::vector<LiveSink*> sinks;
    };
    Stream& stream(const Key& key);

    std::map<Key, Stream> _streams;
};

}  // namespace standin
