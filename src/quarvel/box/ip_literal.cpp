#include "quarvel/box/ip_literal.h"

#include <cstddef>

namespace quarvel {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ipv4(std::string_view text) {
    int parts = 0;
    while (true) {
        size_t end = text.find('.');
        std::string_view part = text.substr(0, end);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
            return false;
        }
        int value = 0;
        for (char c : part) {
            if (!is_digit(c)) {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value > 255 || ++parts > 4) {
            return false;
        }
        if (end == std::string_view::npos) {
            return parts == 4;
        }
        text.remove_prefix(end + 1);
    }
}

bool is_hex_group(std::string_view group) {
    if (group.empty() || group.size() > 4) {
        return false;
    }
    for (char c : group) {
        if (!is_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

// The groups of one side of "::" (or of the whole address without it): how many 16-bit
// groups they make, or -1 when they are malformed. Only the last group of the address may be
// a dotted-decimal tail, which makes two.
int ipv6_group_count(std::string_view side, bool ends_address) {
    if (side.empty()) {
        return 0;
    }
    int count = 0;
    while (true) {
        size_t end = side.find(':');
        std::string_view group = side.substr(0, end);
        bool last = end == std::string_view::npos;
        if (last && ends_address && group.find('.') != std::string_view::npos) {
            return is_ipv4(group) ? count + 2 : -1;
        }
        if (!is_hex_group(group)) {
            return -1;
        }
        ++count;
        if (last) {
            return count;
        }
        side.remove_prefix(end + 1);
    }
}

bool is_ipv6(std::string_view text) {
    size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        return ipv6_group_count(text, true) == 8;
    }
    std::string_view head = text.substr(0, gap);
    std::string_view tail = text.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) {
        return false;
    }
    int head_count = ipv6_group_count(head, false);
    int tail_count = ipv6_group_count(tail, true);
    // "::" stands for at least one group of zeros.
    return head_count >= 0 && tail_count >= 0 && head_count + tail_count <= 7;
}

}  // namespace

bool is_ip_literal(std::string_view text) {
    return text.find(':') == std::string_view::npos ? is_ipv4(text) : is_ipv6(text);
}

}  // namespace quarvel
