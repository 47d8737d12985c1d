/*
 * Checks two readers of kernel counters that send one command to the box and turn its text into a
 * number. The adapter reader adds the transmit and receive errors of the adapter named in eth_name
 * and raises when it can't read them, whereas the swap reader returns nothing in that case. Both
 * clamp a result that would overflow to the largest long long.
 */
#include "quarvel/loadtest/box_counters.h"

#include <gtest/gtest.h>

#include <limits>

#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "support/lib/fake_box_connection.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using testkit::CannedReply;
using testkit::FakeBoxConnection;

// Both files are read by a single cat, so the two numbers arrive on two lines of one reply.
const std::string ETH0_COUNTERS =
    "cat /sys/class/net/eth0/statistics/tx_errors /sys/class/net/eth0/statistics/rx_errors";

TEST(BoxTxRxErrors, SumsBothCounters) {
    // Lines may end in "\r\n", as a terminal sends them; 3 and 4 give 7 with either ending.
    for (const std::string output : {"3\n4", "3\r\n4\r\n"}) {
        FakeBoxConnection box;
        box.eth_name = "eth0";
        box.on(ETH0_COUNTERS, {0, output});
        EXPECT_EQ(box_tx_rx_errors(box), 7);
    }
}

// The first sum is twice the maximum. The swap figure overflows for another reason: the page count
// is multiplied by 4.
TEST(BoxTxRxErrors, HugeCountersSaturateInsteadOfWrapping) {
    FakeBoxConnection box;
    box.eth_name = "eth0";
    box.on(ETH0_COUNTERS, {0, "9223372036854775807\n9223372036854775807\n"});
    EXPECT_EQ(box_tx_rx_errors(box), std::numeric_limits<long long>::max());
    box.on("cat /proc/vmstat", {0, "pswpout 9223372036854775807\n"});
    EXPECT_EQ(get_cumulative_swap_kilobytes(box), std::numeric_limits<long long>::max());
}

TEST(BoxTxRxErrors, AdapterNameIsQuotedIntoTheCommand) {
    FakeBoxConnection box;
    // The semicolon would start a second command if it were not quoted. Each path is quoted
    // separately, so cat still gets two arguments.
    box.eth_name = "x;reboot";
    box.on(
        "cat '/sys/class/net/x;reboot/statistics/tx_errors' "
        "'/sys/class/net/x;reboot/statistics/rx_errors'",
        {0, "0\n1"});
    EXPECT_EQ(box_tx_rx_errors(box), 1);
}

TEST(BoxTxRxErrors, FailedReadNamesBothFiles) {
    FakeBoxConnection box;
    box.eth_name = "eth0";
    // A failed cat raises a file content error with one message that covers both files.
    box.on(ETH0_COUNTERS, {1, ""});
    auto error = testkit::thrown<BoxFileContentError>([&] { box_tx_rx_errors(box); });
    EXPECT_EQ(error->message(),
              "File '/sys/class/net/eth0/statistics/{tx,rx}_errors' has unexpected content");
}

TEST(BoxTxRxErrors, OutputThatIsNotTwoCountersFails) {
    // Exactly two counters on separate lines are accepted: "3 4" on one line fails, and so does a
    // negative number.
    for (const std::string output : {"", "3", "3\nmany", "-1\n2", "3 4"}) {
        FakeBoxConnection box;
        box.eth_name = "eth0";
        box.on(ETH0_COUNTERS, {0, output});
        EXPECT_THROW(box_tx_rx_errors(box), ValueError) << output;
    }
}

TEST(CumulativeSwap, PagesSwappedOutAreFourKilobytesEach) {
    struct Case {
        CannedReply reply;
        std::optional<long long> kilobytes;
    };
    // 25 pages of 4 kB give 100; pages swapped in are not counted. A malformed line spoils the
    // whole reading even when pswpout itself is fine, as with "nr_free_pages 1000 7". A nonzero
    // status gives nothing as well, whatever was printed.
    const std::vector<Case> cases = {
        {{0, "nr_free_pages 1000\npswpin 3\npswpout 25\nnr_dirty 0\n"}, 100},
        {{0, "pswpout 0"}, 0},
        {{0, "nr_free_pages 1000\r\npswpout 25\r\n"}, 100},
        {{0, "nr_free_pages 1000 7\npswpout 25"}, std::nullopt},
        {{0, "nr_free_pages\npswpout 25"}, std::nullopt},
        {{0, "nr_free_pages 10.5\npswpout 25"}, std::nullopt},
        {{0, "pswpout many"}, std::nullopt},
        {{0, "nr_free_pages 1000\npswpin 3"}, std::nullopt},
        {{0, ""}, std::nullopt},
        {{1, "pswpout 25"}, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeBoxConnection box;
        box.on("cat /proc/vmstat", c.reply);
        EXPECT_EQ(get_cumulative_swap_kilobytes(box), c.kilobytes) << c.reply.stdout_text;
    }
}

}  // namespace
}  // namespace quarvel
