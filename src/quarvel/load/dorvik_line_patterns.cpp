#include "quarvel/load/dorvik_line_patterns.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "quarvel/load/regex_char_classes.h"

namespace quarvel {
namespace {

constexpr size_t npos = std::string_view::npos;

constexpr std::string_view WARNING_MARK = "WARNING: ";
constexpr std::string_view STREAM_ID_MARK = "quarvel_stream_id=";
constexpr std::string_view TIMESTAMP_MARK = "timestamp ";
constexpr std::string_view TIMESTAMP_END = " us";
constexpr std::string_view BITRATE_MARK = "Total bitrate ";

// Character classes by table: no chain of comparisons per character.
constexpr unsigned char DIGIT = 1;
constexpr unsigned char ID_CHAR = 2;  // [-\w] for ASCII

constexpr std::array<unsigned char, 256> CLASSES = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool id_char = digit || letter || c == '_' || c == '-';
        classes[c] = static_cast<unsigned char>((digit ? DIGIT : 0) | (id_char ? ID_CHAR : 0));
    }
    return classes;
}();

bool is_digit(char c) {
    return CLASSES[static_cast<unsigned char>(c)] & DIGIT;
}

bool is_id_char(char c) {
    return CLASSES[static_cast<unsigned char>(c)] & ID_CHAR;
}

// Whether the eight bytes at `p` are all ASCII digits.
bool eight_are_digits(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return ((v & 0xF0F0F0F0F0F0F0F0ULL) |
            (((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) == 0x3333333333333333ULL;
}

#ifdef _WIN32
// The C library of Windows has no memrchr (a GNU extension).
const void* memrchr(const void* data, int c, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (n > 0) {
        --n;
        if (bytes[n] == static_cast<unsigned char>(c)) {
            return bytes + n;
        }
    }
    return nullptr;
}
#endif

// The last start of `literal` whose end is at or before `end`; npos when there is none.
size_t rfind_literal(std::string_view text, std::string_view literal, size_t end) {
    if (end > text.size()) {
        end = text.size();
    }
    if (end < literal.size()) {
        return npos;
    }
    const char first = literal.front();
    size_t limit = end - literal.size() + 1;  // candidate starts are below this
    while (limit > 0) {
        const void* hit = memrchr(text.data(), first, limit);
        if (hit == nullptr) {
            return npos;
        }
        size_t start = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        if (std::memcmp(text.data() + start + 1, literal.data() + 1, literal.size() - 1) == 0) {
            return start;
        }
        limit = start;
    }
    return npos;
}

size_t skip_digits(std::string_view text, size_t at) {
    while (at < text.size() && is_digit(text[at])) {
        ++at;
    }
    return at;
}

bool has_at(std::string_view text, size_t at, std::string_view literal) {
    return text.size() >= at && text.size() - at >= literal.size() &&
           std::memcmp(text.data() + at, literal.data(), literal.size()) == 0;
}

struct Span {
    size_t begin = npos;
    size_t end = npos;
    bool found() const { return begin != npos; }
};

// `.*WARNING: (?P<message>.*)`: the greedy prefix leaves the last occurrence of the mark.
Span warning_message(std::string_view text) {
    if (std::memchr(text.data(), 'W', text.size()) == nullptr) {
        return {};
    }
    size_t at = rfind_literal(text, WARNING_MARK, text.size());
    if (at == npos) {
        return {};
    }
    return {at + WARNING_MARK.size(), text.size()};
}

// The last "timestamp " followed by digits and " us": where the greedy `.+` before it stops.
Span last_timestamp(std::string_view text) {
    // Frame lines end with their timestamp; one ending so has no later one (the mark cannot
    // begin inside "timestamp {digits} us"), so it is the answer without a search.
    if (text.ends_with(TIMESTAMP_END)) {
        size_t digits_end = text.size() - TIMESTAMP_END.size();
        size_t digits = digits_end;
        while (digits >= 8 && eight_are_digits(text.data() + digits - 8)) {
            digits -= 8;
        }
        while (digits > 0 && is_digit(text[digits - 1])) {
            --digits;
        }
        if (digits < digits_end && digits >= TIMESTAMP_MARK.size() &&
            has_at(text, digits - TIMESTAMP_MARK.size(), TIMESTAMP_MARK)) {
            return {digits, digits_end};
        }
    }
    size_t end = text.size();
    for (;;) {
        size_t at = rfind_literal(text, TIMESTAMP_MARK, end);
        if (at == npos) {
            return {};
        }
        size_t digits = at + TIMESTAMP_MARK.size();
        size_t digits_end = skip_digits(text, digits);
        if (digits_end > digits && has_at(text, digits_end, TIMESTAMP_END)) {
            return {digits, digits_end};
        }
        end = at + TIMESTAMP_MARK.size() - 1;
    }
}

struct FrameSpans {
    Span stream_id;
    Span timestamp;
};

// `.+quarvel_stream_id=(?P<stream_id>[-\w]+).+timestamp (?P<timestamp>\d+) us`. The tail
// `.+timestamp \d+ us` always settles on the last usable timestamp; the id is then the
// last mark (not at the line's start) whose id begins at least two characters before that
// timestamp's mark, cut so that one character remains between the two.
FrameSpans frame_spans(std::string_view text) {
    Span timestamp = last_timestamp(text);
    if (!timestamp.found()) {
        return {};
    }
    const size_t timestamp_mark = timestamp.begin - TIMESTAMP_MARK.size();
    if (timestamp_mark < 2) {
        return {};
    }
    size_t end = timestamp_mark - 2;  // the mark ends where the id starts
    for (;;) {
        size_t at = rfind_literal(text, STREAM_ID_MARK, end);
        if (at == npos || at == 0) {
            return {};
        }
        size_t id = at + STREAM_ID_MARK.size();
        if (id + 2 <= timestamp_mark && is_id_char(text[id])) {
            size_t id_end = id + 1;
            while (id_end + 1 < timestamp_mark && is_id_char(text[id_end])) {
                ++id_end;
            }
            return {{id, id_end}, timestamp};
        }
        end = at + STREAM_ID_MARK.size() - 1;
    }
}

// The rest of the summary pattern after `.+`, which has a single way to match at `at`.
Span summary_failed_at(std::string_view text, size_t at) {
    auto digits = [&](size_t& position) {
        size_t end = skip_digits(text, position);
        bool any = end > position;
        position = end;
        return any;
    };
    auto literal = [&](size_t& position, std::string_view expected) {
        if (!has_at(text, position, expected)) {
            return false;
        }
        position += expected.size();
        return true;
    };
    size_t position = at + BITRATE_MARK.size();
    if (!digits(position) || !literal(position, ".") || !digits(position) ||
        !literal(position, " MBit/s, working sessions ") || !digits(position) ||
        !literal(position, ", failed ")) {
        return {};
    }
    Span failed{position, position};
    if (!digits(position)) {
        return {};
    }
    failed.end = position;
    if (!literal(position, ", bytes read ") || !digits(position)) {
        return {};
    }
    return failed;
}

// `.+Total bitrate ...`: the greedy prefix leaves the last mark (not at the line's start)
// from which the rest matches.
Span summary_failed(std::string_view text) {
    size_t end = text.size();
    for (;;) {
        size_t at = rfind_literal(text, BITRATE_MARK, end);
        if (at == npos || at == 0) {
            return {};
        }
        if (Span failed = summary_failed_at(text, at); failed.found()) {
            return failed;
        }
        end = at + BITRATE_MARK.size() - 1;
    }
}

// The value of eight ASCII digits, all at once.
std::uint64_t eight_digits(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    v -= 0x3030303030303030ULL;
    v = v * 10 + (v >> 8);  // pairs of digits
    return (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

// False when the value does not fit in 64 bits.
bool parse_whole_number(std::string_view digits, std::int64_t& value) {
    value = 0;
    if (digits.size() <= 18) {  // cannot overflow: the common case, kept fast
        size_t head = digits.size() % 8;
        for (size_t i = 0; i < head; ++i) {
            value = value * 10 + (digits[i] - '0');
        }
        for (size_t i = head; i < digits.size(); i += 8) {
            value = value * 100000000 + static_cast<std::int64_t>(eight_digits(digits.data() + i));
        }
        return true;
    }
    for (char c : digits) {
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, c - '0', &value)) {
            return false;
        }
    }
    return true;
}

// One code point of valid UTF-8 at `at`; a byte that starts none counts as one character.
char32_t decode_at(std::string_view text, size_t& at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) {
        ++at;
        return 0xFFFFFFFF;
    }
    char32_t code = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) {
            ++at;
            return 0xFFFFFFFF;
        }
        code = (code << 6) | (byte(at + k) & 0x3F);
    }
    at += length;
    return code;
}

char stand_in_for(char32_t code_point) {
    if (int digit = _regex_digit_value(code_point); digit >= 0) {
        return static_cast<char>('0' + digit);
    }
    return _is_regex_word_char(code_point) ? 'z' : '#';
}

}  // namespace

bool _is_ascii(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    std::uint64_t seen = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        seen |= word;
    }
    for (; n > 0; ++p, --n) {
        seen |= static_cast<unsigned char>(*p);
    }
    return (seen & 0x8080808080808080ULL) == 0;
}

std::string_view DorvikLinePatterns::ascii_stand_in(std::string_view line) {
    stand_in_.clear();
    offsets_.clear();
    size_t at = 0;
    while (at < line.size()) {
        offsets_.push_back(static_cast<std::uint32_t>(at));
        auto c = static_cast<unsigned char>(line[at]);
        if (c < 0x80) {
            stand_in_.push_back(static_cast<char>(c));
            ++at;
        } else {
            stand_in_.push_back(stand_in_for(decode_at(line, at)));
        }
    }
    offsets_.push_back(static_cast<std::uint32_t>(line.size()));
    return stand_in_;
}

DorvikLineMatch DorvikLinePatterns::match(std::string_view line, bool known_ascii) {
    const bool ascii = known_ascii || _is_ascii(line);
    const std::string_view text = ascii ? line : ascii_stand_in(line);
    auto original = [&](Span span) {
        if (ascii) {
            return line.substr(span.begin, span.end - span.begin);
        }
        return line.substr(offsets_[span.begin], offsets_[span.end] - offsets_[span.begin]);
    };
    DorvikLineMatch result;
    if (Span message = warning_message(text); message.found()) {
        result.kind = DorvikLineKind::warning;
        result.group = original(message);
        return result;
    }
    if (FrameSpans frame = frame_spans(text); frame.stream_id.found()) {
        result.kind = DorvikLineKind::frame;
        result.group = original(frame.stream_id);
        result.timestamp_digits = original(frame.timestamp);
        result.timestamp_fits = parse_whole_number(
            text.substr(frame.timestamp.begin, frame.timestamp.end - frame.timestamp.begin),
            result.timestamp);
        return result;
    }
    if (Span failed = summary_failed(text); failed.found()) {
        result.kind = DorvikLineKind::summary;
        result.group = original(failed);
        std::string_view digits = text.substr(failed.begin, failed.end - failed.begin);
        result.failed_above_zero = digits.find_first_not_of('0') != std::string_view::npos;
        return result;
    }
    return result;
}

}  // namespace quarvel
