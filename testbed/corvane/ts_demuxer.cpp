/*
 * Cuts a byte stream into 188-byte transport packets and rebuilds the H.264 access units of one
 * video PID. feed() finds packet boundaries and hands each packet to packet(), which sends PAT and
 * PMT payloads to table() and video payloads to video(). table() sets the PIDs that packet()
 * filters on, so video is dropped until a PAT and then a PMT have arrived. video() collects one
 * PES at a time in _pes, and emit_pes() checks its header and passes the finished unit to the
 * sink, synchronously and inside the feed() or finish() call.
 */
#include "ts_demuxer.h"

#include <algorithm>

namespace standin {
namespace {

constexpr std::uint8_t SYNC = 0x47;
constexpr int PAT_PID = 0;
constexpr std::uint8_t STREAM_TYPE_H264 = 0x1B;

// A 33-bit timestamp of a PES header (90 kHz) in microseconds.
std::int64_t timestamp_us(const std::uint8_t* p) {
    // The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits, with a marker bit after the
    // first, third and fifth group; the masks and the last shift drop those markers.
    const std::int64_t ticks = (static_cast<std::int64_t>(p[0] & 0x0E) << 29) |
                               (static_cast<std::int64_t>(p[1]) << 22) |
                               (static_cast<std::int64_t>(p[2] & 0xFE) << 14) |
                               (static_cast<std::int64_t>(p[3]) << 7) | (p[4] >> 1);
    // 90000 ticks give 90000 * 100 / 9 = 1000000 us. Multiplying first keeps the precision, and a
    // 33-bit value times 100 stays far inside 64 bits.
    return ticks * 100 / 9;
}

}  // namespace

bool has_idr_slice(std::string_view annex_b) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(annex_b.data());
    const std::size_t size = annex_b.size();
    // Looks for the start code 00 00 01, which also matches the tail of the four-byte form 00 00
    // 00 01. The bound keeps the NAL header byte p[i + 3] readable.
    for (std::size_t i = 0; i + 3 < size; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) {
            continue;
        }
        // The low five bits are the NAL type: 0x65 gives 5 (IDR), 0x41 gives 1 (another slice),
        // and 0x67 gives 7, a parameter set that is passed over.
        const int type = p[i + 3] & 0x1F;
        if (type == 5) {
            return true;
        }
        if (type >= 1 && type <= 4) {
            return false;  // the first slice decides; no need to scan the picture data
        }
        // Together with the loop's own step this moves three bytes, onto the NAL header just read.
        i += 2;
    }
    return false;
}

void TsDemuxer::feed(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t i = 0;
    if (!_partial.empty()) {
        // Tops up the packet left over from the previous call. With 100 bytes kept and 276 fed, 88
        // complete it and the main loop starts at offset 88. A feed too short to complete it only
        // adds to _partial.
        const std::size_t take = std::min(PACKET_SIZE - _partial.size(), bytes.size());
        _partial.append(bytes.substr(0, take));
        i = take;
        if (_partial.size() < PACKET_SIZE) {
            return;
        }
        packet(reinterpret_cast<const std::uint8_t*>(_partial.data()));
        _partial.clear();
    }
    while (i < bytes.size()) {
        if (data[i] != SYNC) {
            ++_counters.resyncs;
            ++i;
            continue;
        }
        // The tail is copied because `bytes` need not outlive this call. It starts with a sync
        // byte, so the next feed can append to it directly.
        if (bytes.size() - i < PACKET_SIZE) {
            _partial.assign(bytes.substr(i));
            return;
        }
        // A 0x47 inside garbage is no packet when the next one does not follow it.
        if (i + PACKET_SIZE < bytes.size() && data[i + PACKET_SIZE] != SYNC) {
            ++_counters.resyncs;
            ++i;
            continue;
        }
        packet(data + i);
        i += PACKET_SIZE;
    }
}

void TsDemuxer::finish() {
    // _partial is less than a whole packet and can't be parsed, so only the PES collected so far
    // is delivered.
    emit_pes();
    _partial.clear();
}

void TsDemuxer::packet(const std::uint8_t* p) {
    ++_counters.packets;
    if (p[1] & 0x80) {
        return;  // transport error indicator: the packet is damaged
    }
    // The PID has 13 bits: five from p[1] and eight from p[2]. It is never negative, so _pmt_pid
    // and _video_pid match nothing while they are -1.
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    const bool unit_start = (p[1] & 0x40) != 0;
    const int adaptation = (p[3] >> 4) & 0x3;
    const int cc = p[3] & 0x0F;
    std::size_t offset = 4;
    bool random_access = false;
    bool discontinuity = false;
    // Bit 0x2 announces an adaptation field and bit 0x1 a payload. The field's length byte is
    // p[4], so at most 183 bytes can follow it; a length of 183 puts the offset at 188 and leaves
    // no payload.
    if (adaptation & 0x2) {
        const std::size_t length = p[4];
        if (length > PACKET_SIZE - 5) {
            return;
        }
        // A zero-length field has no flags byte; p[5] would already be payload.
        if (length > 0) {
            discontinuity = (p[5] & 0x80) != 0;
            random_access = (p[5] & 0x40) != 0;
        }
        offset = 5 + length;
    }
    if (!(adaptation & 0x1) || offset >= PACKET_SIZE) {
        return;  // no payload (and no continuity step)
    }
    const std::uint8_t* payload = p + offset;
    const std::size_t size = PACKET_SIZE - offset;
    if (pid == PAT_PID || pid == _pmt_pid) {
        table(pid, payload, size, unit_start);
        return;
    }
    if (pid != _video_pid) {
        return;
    }
    // _last_cc is -1 until the chosen PID has delivered a payload packet, and a signalled
    // discontinuity permits a jump, so neither case is compared.
    if (_last_cc >= 0 && !discontinuity) {
        if (cc == _last_cc) {
            return;  // a repeated packet
        }
        // The counter wraps at 16, so 0 is the valid successor of 15.
        if (cc != ((_last_cc + 1) & 0x0F) && _pes_open && !unit_start) {
            ++_counters.continuity_gaps;
            _pes_open = false;  // its middle is lost: wait for the next PES
            _pes.clear();
        }
    }
    _last_cc = cc;
    video(payload, size, unit_start, random_access);
}

// PAT and PMT sections; both are small, so a section that does not fit its packet is ignored.
void TsDemuxer::table(int pid, const std::uint8_t* payload, std::size_t size, bool unit_start) {
    if (!unit_start) {
        return;
    }
    // The first payload byte is a pointer: that many bytes come before the section. packet()
    // passes at least one payload byte, so reading it is within bounds.
    const std::size_t start = 1 + payload[0];
    if (start + 3 > size) {
        return;
    }
    const std::uint8_t* s = payload + start;
    const std::size_t section_length = ((s[1] & 0x0F) << 8) | s[2];
    if (section_length < 9 || start + 3 + section_length > size) {
        return;
    }
    const std::size_t end = 3 + section_length - 4;  // before the CRC
    if (pid == PAT_PID && s[0] == 0x00) {
        // Program entries of four bytes follow the eight header bytes. A section_length of 13
        // gives end = 12, hence one entry at 8. The loop stops at the first entry with a nonzero
        // program number.
        for (std::size_t i = 8; i + 4 <= end; i += 4) {
            const int program = (s[i] << 8) | s[i + 1];
            if (program == 0) {
                continue;  // the network PID
            }
            const int pmt_pid = ((s[i + 2] & 0x1F) << 8) | s[i + 3];
            if (pmt_pid != _pmt_pid) {
                _pmt_pid = pmt_pid;
                // Forgetting the video PID stops the old stream and forces the next PMT through
                // the branch that resets the continuity and PES state.
                _video_pid = -1;
            }
            return;
        }
        return;
    }
    if (pid == _pmt_pid && s[0] == 0x02 && end >= 12) {
        const std::size_t info_length = ((s[10] & 0x0F) << 8) | s[11];
        // Stream entries start after the 12 fixed bytes and the program descriptors. Each has five
        // bytes plus its own descriptors, so the index advances even when es_info_length is 0.
        for (std::size_t i = 12 + info_length; i + 5 <= end;) {
            const int elementary_pid = ((s[i + 1] & 0x1F) << 8) | s[i + 2];
            const std::size_t es_info_length = ((s[i + 3] & 0x0F) << 8) | s[i + 4];
            if (s[i] == STREAM_TYPE_H264) {
                // A PMT is repeated throughout a stream; resetting only on a changed PID keeps
                // repeats from cutting the PES under assembly.
                if (elementary_pid != _video_pid) {
                    _video_pid = elementary_pid;
                    _last_cc = -1;
                    _pes_open = false;
                    _pes.clear();
                }
                return;
            }
            i += 5 + es_info_length;
        }
    }
}

void TsDemuxer::video(const std::uint8_t* payload, std::size_t size, bool unit_start,
                      bool random_access) {
    if (unit_start) {
        // A new start is what ends a PES of undeclared length, so the previous one must go out
        // before its buffer and flags are reused.
        emit_pes();
        _pes.clear();
        _pes_open = true;
        _pes_dropping = false;
        _pes_random_access = random_access;
    } else if (!_pes_open || _pes_dropping) {
        return;
    }
    // Tested before appending, so _pes never grows past _max_pes. The rest of the PES is then
    // skipped until the next unit start.
    if (_pes.size() + size > _max_pes) {
        ++_counters.oversized;
        _pes_dropping = true;
        std::string().swap(_pes);  // give the memory back
        return;
    }
    _pes.append(reinterpret_cast<const char*>(payload), size);
    if (_pes.size() >= 6) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(_pes.data());
        const std::size_t length = (p[4] << 8) | p[5];
        // The length counts the bytes after the first six: 256 means complete at 262, and anything
        // beyond is cut off. Delivering here saves waiting for the next start. Zero means the
        // length is undeclared.
        if (length != 0 && _pes.size() >= length + 6) {
            _pes.resize(length + 6);
            emit_pes();
        }
    }
}

void TsDemuxer::emit_pes() {
    const bool usable = _pes_open && !_pes_dropping;
    // Closed before any check, so one PES is delivered or counted as malformed once, even when its
    // length completed it and a new start or finish() follows.
    _pes_open = false;
    if (!usable) {
        return;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(_pes.data());
    const std::size_t size = _pes.size();
    if (size < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1 || (p[6] & 0xC0) != 0x80) {
        ++_counters.malformed;
        return;
    }
    const int pts_dts = p[7] >> 6;
    // p[8] counts the header bytes after the ninth. Each timestamp takes five bytes, so a PTS
    // alone needs the header to reach 14, and a PTS with DTS 19. Flag values 0 and 1 carry no
    // usable PTS.
    const std::size_t header_end = 9 + static_cast<std::size_t>(p[8]);
    const std::size_t needed = pts_dts == 3 ? 19 : 14;
    if (pts_dts < 2 || header_end > size || needed > header_end) {
        ++_counters.malformed;
        return;
    }
    AccessUnit unit;
    unit.pts_us = timestamp_us(p + 9);
    unit.dts_us = pts_dts == 3 ? timestamp_us(p + 14) : unit.pts_us;
    unit.data.assign(_pes, header_end);
    unit.key = _pes_random_access || has_idr_slice(unit.data);
    _pes.clear();
    _sink(std::move(unit));
}

}  // namespace standin
