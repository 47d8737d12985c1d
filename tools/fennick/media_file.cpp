/*
 * Reads a video file with libavformat into a list of access units in memory. Each packet of the
 * chosen video stream passes through the Annex B filter if the file needs one, then becomes a unit
 * with 90 kHz timestamps and, where needed, parameter sets. The length of one repetition is worked
 * out last, from all the units. Failures in opening or reading, and files that cannot be played in
 * a loop, end in a FileError.
 */
#include "fennick/media_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <memory>
#include <span>

#include "fennick/annex_b.h"
#include "fennick/errors.h"

namespace fennick {

namespace {

std::string _av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The libav functions take the address of a pointer in order to null it. Here that is the by-value
// parameter, which unique_ptr does not look at again.
struct InputCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FilterFreer {
    void operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
};

using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Filter = std::unique_ptr<AVBSFContext, FilterFreer>;

Input _open(const std::string& path) {
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (opened < 0) {
        throw FileError("cannot open '" + path + "': " + _av_error(opened));
    }
    // Owned only from here: when opening fails, avformat_open_input frees the context itself.
    Input input(raw);
    const int found = avformat_find_stream_info(input.get(), nullptr);
    if (found < 0) {
        throw FileError("cannot read '" + path + "': " + _av_error(found));
    }
    return input;
}

// Files in MP4 form carry length-prefixed NAL units: they become Annex B on the way in.
Filter _annex_b_filter(const AVStream& stream, const std::string& path) {
    const AVCodecParameters& parameters = *stream.codecpar;
    // The configuration record of MP4 files starts with version byte 1, whereas Annex B data
    // starts with the zero byte of a start code.
    if (parameters.extradata_size == 0 || parameters.extradata[0] != 1) {
        return nullptr;  // already Annex B (MPEG-TS, raw H.264)
    }
    const AVBitStreamFilter* kind = av_bsf_get_by_name("h264_mp4toannexb");
    AVBSFContext* raw = nullptr;
    if (kind == nullptr || av_bsf_alloc(kind, &raw) < 0) {
        throw FileError("cannot convert '" + path + "' to Annex B");
    }
    Filter filter(raw);
    // The input parameters and time base must be set before av_bsf_init, which reads them.
    avcodec_parameters_copy(filter->par_in, stream.codecpar);
    filter->time_base_in = stream.time_base;
    if (av_bsf_init(filter.get()) < 0) {
        throw FileError("cannot convert '" + path + "' to Annex B");
    }
    return filter;
}

std::vector<std::uint8_t> _parameter_sets(const AVCodecParameters& parameters) {
    // Fewer than 4 bytes cannot hold a start code and a NAL unit.
    if (parameters.extradata_size < 4 || parameters.extradata[0] == 1) {
        return {};  // key frames of MP4 files get them from the filter
    }
    return {parameters.extradata, parameters.extradata + parameters.extradata_size};
}

void _add_unit(MediaFile& file, const AVPacket& packet, const AVStream& stream,
               std::span<const std::uint8_t> parameter_sets) {
    if (packet.pts == AV_NOPTS_VALUE) {
        throw FileError("'" + file.path + "' has a video frame without a timestamp");
    }
    const AVRational ticks_90k{1, 90000};
    AccessUnit unit;
    // Copied, because the caller unreferences the packet and uses it again.
    unit.data.assign(packet.data, packet.data + packet.size);
    // With a time base of 1/12800, a PTS of 512 becomes 512 * 90000 / 12800 = 3600 ticks.
    unit.pts_90k = av_rescale_q(packet.pts, stream.time_base, ticks_90k);
    unit.dts_90k = packet.dts == AV_NOPTS_VALUE
                       ? unit.pts_90k
                       : av_rescale_q(packet.dts, stream.time_base, ticks_90k);
    unit.key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    complete_access_unit(unit.data, unit.key, parameter_sets);
    file.units.push_back(std::move(unit));
}

// Needs at least one unit, which load_media_file checks before the call.
void _set_period(MediaFile& file) {
    std::int64_t first = file.units.front().pts_90k;
    std::int64_t last = first;
    // Units are in decoding order, so with reordered frames the last unit need not have the
    // highest PTS.
    for (const auto& unit : file.units) {
        first = std::min(first, unit.pts_90k);
        last = std::max(last, unit.pts_90k);
    }
    const auto count = static_cast<std::int64_t>(file.units.size());
    // The mean distance between frames; a single frame counts as 3000 ticks, or 1/30 s. For 250
    // frames at 25 fps the span is 249 * 3600 = 896400 ticks, plus 3600 makes 900000, which is
    // 10000000 µs.
    const std::int64_t interval_90k = count > 1 ? (last - first) / (count - 1) : 3000;
    file.period_us = (last - first + interval_90k) * 100 / 9;
}

}  // namespace

MediaFile load_media_file(const std::string& path) {
    av_log_set_level(AV_LOG_ERROR);
    Input input = _open(path);
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0 || input->streams[index]->codecpar->codec_id != AV_CODEC_ID_H264) {
        throw FileError("no H.264 video in '" + path + "'");
    }
    const AVStream& stream = *input->streams[index];
    Filter filter = _annex_b_filter(stream, path);
    const auto parameter_sets = _parameter_sets(*stream.codecpar);

    MediaFile file;
    file.path = path;
    Packet packet(av_packet_alloc());
    int read = 0;
    while ((read = av_read_frame(input.get(), packet.get())) >= 0) {
        // Empty packets must not reach the filter, which would take one without data as the end of
        // the stream.
        if (packet->stream_index == index && packet->size > 0) {
            if (filter) {
                // The filter takes over the packet's content and leaves it blank, so the same
                // packet can receive the output. The output is drained before the next packet is
                // sent, as the filter may refuse more input until then.
                av_bsf_send_packet(filter.get(), packet.get());
                while (av_bsf_receive_packet(filter.get(), packet.get()) == 0) {
                    _add_unit(file, *packet, stream, parameter_sets);
                    av_packet_unref(packet.get());
                }
            } else {
                _add_unit(file, *packet, stream, parameter_sets);
            }
        }
        // Drops the content before the next read; on a packet the filter has emptied this does
        // nothing.
        av_packet_unref(packet.get());
    }
    // The loop ends on any negative result, and only the end of the file counts as success.
    if (read != AVERROR_EOF) {
        throw FileError("cannot read '" + path + "': " + _av_error(read));
    }
    if (file.units.empty()) {
        throw FileError("no H.264 frames in '" + path + "'");
    }
    // Playback returns to this unit at each repetition, and a decoder can start only at a key
    // frame.
    if (!file.units.front().key) {
        throw FileError("'" + path + "' does not start with a key frame");
    }
    _set_period(file);
    return file;
}

}  // namespace fennick
