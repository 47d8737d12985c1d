/*
 * Checks how the box's reply about its SSH connection is split into the two ends' addresses. The
 * reply has four words: client address, client port, server address, server port. The host is the
 * client, so its address comes first and the box's third. Replies that are absent, too short or
 * hold a non-numeric address raise BoxCommandError with the reason.
 */
#include "quarvel/box/ssh_connection_addresses.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quarvel/core/errors.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

TEST(SshConnectionAddresses, TheBoxsAddressIsTheThirdWordAndTheHostsTheFirst) {
    auto v4 = _ssh_connection_addresses("10.0.0.1 50000 10.0.0.2 22\n");
    EXPECT_EQ(v4.box_ip, "10.0.0.2");
    EXPECT_EQ(v4.local_ip, "10.0.0.1");
    // Leading blanks, tabs and a final newline do not shift the word positions.
    auto v6 = _ssh_connection_addresses("  2001:db8::1\t40022 2001:db8::2 22");
    EXPECT_EQ(v6.box_ip, "2001:db8::2");
    EXPECT_EQ(v6.local_ip, "2001:db8::1");
}

TEST(SshConnectionAddresses, AnUnusableReplyIsABoxCommandErrorThatSaysWhy) {
    const std::string unreadable =
        "Unable to read SSH connection information. Check boxLogin and boxPassword in "
        "quarvel.conf";
    struct Case {
        std::optional<std::string> output;
        std::string message;
    };
    // The message quotes the bad word so that it stays readable on one line: a word holding a
    // single quote is put in double quotes, an escape byte is printed as \x1b, and of 100
    // characters 64 are kept, with the dots after the closing quote.
    const Case cases[] = {
        {std::nullopt, unreadable},
        {"", unreadable},
        {"10.0.0.1 50000", unreadable},
        {"10.0.0.1 50000 box.example 22",
         "Unable to read SSH connection information: the box's address 'box.example' is not a "
         "numeric IP address."},
        {"10.0.0.1 50000 https://10.0.0.2/ 22",
         "Unable to read SSH connection information: the box's address 'https://10.0.0.2/' is "
         "not a numeric IP address."},
        {"10.0.0.1 50000 10.0.0.2';reboot;' 22",
         "Unable to read SSH connection information: the box's address \"10.0.0.2';reboot;'\" "
         "is not a numeric IP address."},
        {"10.0.0.1 50000 10.0.0.2\x1b[2J 22",
         "Unable to read SSH connection information: the box's address '10.0.0.2\\x1b[2J' is "
         "not a numeric IP address."},
        {"host.example 50000 10.0.0.2 22",
         "Unable to read SSH connection information: the host's address 'host.example' is not "
         "a numeric IP address."},
        {"10.0.0.1 50000 " + std::string(100, 'x') + " 22",
         "Unable to read SSH connection information: the box's address '" + std::string(64, 'x') +
             "'... is not a numeric IP address."},
    };
    for (const Case& c : cases) {
        // value_or matters here because the first case has no output to print.
        auto error = testkit::thrown<BoxCommandError>([&] { _ssh_connection_addresses(c.output); });
        EXPECT_EQ(error->message(), c.message) << c.output.value_or("(absent)");
    }
}

}  // namespace
}  // namespace quarvel
