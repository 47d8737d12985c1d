/*
 * Reads kernel counters by running cat on the box and parsing its text. The two readers treat
 * trouble differently: the adapter errors throw, while the swap figure becomes absent. Both clamp
 * their arithmetic instead of overflowing.
 */
#include "quarvel/loadtest/box_counters.h"

#include "quarvel/box/shell_quote.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/numbers.h"
#include "quarvel/core/output_lines.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/text.h"
#include "quarvel/inspection/decimal_digits.h"

namespace quarvel {
namespace {

// Linux counts swapping in pages; the boxes we test use 4 KiB pages.
constexpr long long PAGE_KILOBYTES = 4;

long long error_count(std::string_view line) {
    auto count = parse_decimal_digits(trim(line));
    if (!count) {
        throw ValueError("Not a whole number: " + quoted(std::string(line)));
    }
    return *count;
}

}  // namespace

long long box_tx_rx_errors(const BoxConnection& box) {
    QUARVEL_ASSERT(box.eth_name.has_value());
    const std::string statistics_dir = "/sys/class/net/" + *box.eth_name + "/statistics/";
    // One cat prints both files in argument order, so the first line is the transmit count and the
    // second the receive count; "3" and "4" give 7.
    auto output = box.eval("cat " + shell_quote(statistics_dir + "tx_errors") + " " +
                           shell_quote(statistics_dir + "rx_errors"));
    if (!output) {
        // The failure does not tell which of the two files was at fault, so the error names both.
        throw BoxFileContentError(statistics_dir + "{tx,rx}_errors");
    }
    auto lines = split_output_lines(*output);
    if (lines.size() < 2) {
        throw ValueError("Expected two error counters in the output of cat, got " +
                         quoted(*output));
    }
    return saturating_add(error_count(lines[0]), error_count(lines[1]));
}

std::optional<long long> get_cumulative_swap_kilobytes(const BoxConnection& box) {
    auto output = box.eval("cat /proc/vmstat");
    if (!output) {
        return std::nullopt;
    }
    std::optional<long long> pages_swapped_out;
    for (auto line : split_output_lines(*output)) {
        auto fields = split_whitespace(line);
        // One malformed line discards the whole reading, even when the wanted counter was already
        // found.
        if (fields.size() != 2) {
            return std::nullopt;
        }
        auto value = parse_decimal_digits(fields[1]);
        if (!value) {
            return std::nullopt;
        }
        if (fields[0] == "pswpout") {
            pages_swapped_out = value;
        }
    }
    // Absent rather than 0, so that a box without this counter is not taken for one that never
    // swapped.
    if (!pages_swapped_out) {
        return std::nullopt;
    }
    // 256 pages make 1024 KiB.
    return saturating_mul(*pages_swapped_out, PAGE_KILOBYTES);
}

}  // namespace quarvel
