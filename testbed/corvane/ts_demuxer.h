// Turns an MPEG-TS byte stream, fed in pieces of any size, into the H.264 access units of its first
// program: PAT, then PMT, then the first video stream of type 0x1B, its PES packets reassembled
// into access units with PTS/DTS in microseconds and a key flag.
// Hand-written: library demuxers need a blocking read per stream, ingest has hundreds on one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace standin {

struct AccessUnit {
    std::int64_t pts_us = 0;
    std::int64_t dts_us = 0;  // the PTS when the PES carries no DTS
    bool key = false;         // an IDR slice, or the random access indicator
    std::string data;         // Annex B, as the PES carried it
};

struct DemuxerCounters {
    std::uint64_t packets = 0;
    std::uint64_t resyncs = 0;          // bytes skipped to find the next 0x47
    std::uint64_t continuity_gaps = 0;  // PES dropped because packets were lost
    std::uint64_t oversized = 0;        // PES dropped because they grew over the cap
    std::uint64_t malformed = 0;        // PES without a usable header, or without a PTS
};

class TsDemuxer {
public:
    using Sink = std::function<void(AccessUnit&&)>;
    static constexpr std::size_t PACKET_SIZE = 188;
    static constexpr std::size_t DEFAULT_MAX_PES = 4u << 20;

    explicit TsDemuxer(Sink sink, std::size_t max_pes_bytes = DEFAULT_MAX_PES)
        : _sink(std::move(sink)), _max_pes(max_pes_bytes) {}

    void feed(std::string_view bytes);

    // Hands over the access unit under assembly (its end is only known from the next PES start
    // otherwise): at the end of a stream.
    void finish();

    const DemuxerCounters& counters() const { return _counters; }
    int video_pid() const { return _video_pid; }

private:
    void packet(const std::uint8_t* p);
    void table(int pid, const std::uint8_t* payload, std::size_t size, bool unit_start);
    void video(const std::uint8_t* payload, std::size_t size, bool unit_start, bool random_access);
    void emit_pes();

    Sink _sink;
    std::size_t _max_pes;
    std::string _partial;  // a packet split across feeds
    int _pmt_pid = -1;
    int _video_pid = -1;
    int _last_cc = -1;
    std::string _pes;
    bool _pes_open = false;
    bool _pes_dropping = false;
    bool _pes_random_access = false;
    DemuxerCounters _counters;
};

// Whether an Annex B access unit holds an IDR slice (NAL type 5).
bool has_idr_slice(std::string_view annex_b);

}  // namespace standin
