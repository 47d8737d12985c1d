// The index that goes with each archive chunk, "{startMs}.index" next to "{startMs}.chunk": one
// text line per access unit, "{wallMs} {ptsUs} {offset} {size} {K|-}" (arrival time on the
// server's clock, recorded timestamp, place in the chunk, K for a key frame). Only whole lines
// count: a reader ignores a partial last line (a write cut short).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

struct IndexEntry {
    std::int64_t wall_ms = 0;
    std::int64_t pts_us = 0;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    bool key = false;
};

void append_index_line(std::string& out, const IndexEntry& entry);

// One line without its line feed; no value when it is malformed.
std::optional<IndexEntry> parse_index_line(std::string_view line);

// The first and the last whole line's wallMs of an index from its head and its tail (which may be
// the same text); `tail_is_whole`: the tail starts at the file's start, else its first line may be
// cut and is skipped. No value when there is no such whole valid line.
std::optional<std::pair<std::int64_t, std::int64_t>> index_wall_span(std::string_view head,
                                                                     std::string_view tail,
                                                                     bool tail_is_whole);

// The start of "{startMs}.chunk" or "{startMs}.index" (-1 for other names).
std::int64_t archive_file_start(const std::filesystem::path& file, std::string_view extension);

// (first wallMs, last wallMs) of every chunk in a camera's directory with a readable index,
// sorted by start.
std::vector<std::pair<std::int64_t, std::int64_t>> read_chunk_spans(
    const std::filesystem::path& dir);

}  // namespace standin
