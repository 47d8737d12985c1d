/*
 * Turns index entries into text lines and back, and recovers the time span of a recorded chunk
 * from its index alone. append_index_line and parse_index_line are two halves of one format, so a
 * change to one needs the same change in the other. read_chunk_spans picks the index files of a
 * directory by name, reads just both ends of each and has index_wall_span find the first and last
 * whole line there.
 */
#include "archive_index.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

namespace standin {
namespace {

constexpr std::size_t EDGE_BYTES = 4096;  // the lines of an index are short

// Reads one number and the single space after it, and moves `text` past both. On failure `text`
// may already be shortened, so the caller has to give up the whole line. A second space, a leading
// plus sign or a value beyond 64 bits fails.
bool take_number(std::string_view& text, std::int64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty() || text.front() != ' ') {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

std::string read_range(std::ifstream& in, std::int64_t from, std::size_t size) {
    std::string text(size, '\0');
    in.seekg(from);
    in.read(text.data(), static_cast<std::streamsize>(size));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // Reading past the end sets the fail bit, and the next seekg on this stream would then do
    // nothing.
    in.clear();
    return text;
}

}  // namespace

void append_index_line(std::string& out, const IndexEntry& entry) {
    out += std::to_string(entry.wall_ms);
    out += ' ';
    out += std::to_string(entry.pts_us);
    out += ' ';
    out += std::to_string(entry.offset);
    out += ' ';
    out += std::to_string(entry.size);
    out += entry.key ? " K\n" : " -\n";
}

std::optional<IndexEntry> parse_index_line(std::string_view line) {
    IndexEntry entry;
    // Each call eats the front of `line`, so the order here is the order of the fields.
    if (!take_number(line, entry.wall_ms) || !take_number(line, entry.pts_us) ||
        !take_number(line, entry.offset) || !take_number(line, entry.size) || line.size() != 1 ||
        (line[0] != 'K' && line[0] != '-') || entry.offset < 0 || entry.size < 0) {
        return std::nullopt;
    }
    entry.key = line[0] == 'K';
    return entry;
}

std::optional<std::pair<std::int64_t, std::int64_t>> index_wall_span(std::string_view head,
                                                                     std::string_view tail,
                                                                     bool tail_is_whole) {
    const std::size_t first_end = head.find('\n');
    if (first_end == std::string_view::npos) {
        return std::nullopt;
    }
    const auto first = parse_index_line(head.substr(0, first_end));
    const std::size_t last_end = tail.rfind('\n');
    if (!first || last_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view whole = tail.substr(0, last_end);
    const std::size_t previous = whole.rfind('\n');
    if (previous == std::string_view::npos && !tail_is_whole) {
        return std::nullopt;
    }
    // In a tail of "9 K\n2000 5 80 20 K\n" the previous line feed is at 3, so the last line starts
    // at 4.
    const std::size_t from = previous == std::string_view::npos ? 0 : previous + 1;
    const auto last = parse_index_line(tail.substr(from, last_end - from));
    if (!last) {
        return std::nullopt;
    }
    // If the wall clock was set back during the chunk, the span ends at its start instead of
    // before it.
    return std::pair{first->wall_ms, std::max(first->wall_ms, last->wall_ms)};
}

std::int64_t archive_file_start(const std::filesystem::path& file, std::string_view extension) {
    if (file.extension() != extension) {
        return -1;
    }
    const std::string stem = file.stem().string();
    std::int64_t start = -1;
    const auto [end, error] = std::from_chars(stem.data(), stem.data() + stem.size(), start);
    // The whole stem has to be a number: "1700x" gives -1, as does a value too large for 64 bits.
    return error == std::errc{} && end == stem.data() + stem.size() ? start : -1;
}

std::vector<std::pair<std::int64_t, std::int64_t>> read_chunk_spans(
    const std::filesystem::path& dir) {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (archive_file_start(entry.path(), ".index") < 0) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const auto size = static_cast<std::int64_t>(entry.file_size(error));
        if (!in || error) {
            continue;
        }
        const std::string head = read_range(in, 0, EDGE_BYTES);
        // An index of 10,000 bytes has its tail read from 5,904; one of 4,096 bytes or less is
        // read from 0, so head and tail are the same text.
        const std::int64_t tail_from = std::max<std::int64_t>(0, size - EDGE_BYTES);
        const std::string tail = read_range(in, tail_from, EDGE_BYTES);
        if (const auto span = index_wall_span(head, tail, tail_from == 0)) {
            spans.push_back(*span);
        }
    }
    std::sort(spans.begin(), spans.end());
    return spans;
}

}  // namespace standin
