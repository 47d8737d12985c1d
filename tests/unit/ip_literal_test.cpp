/*
 * Checks which texts count as a complete numeric IP address. Host names, URLs, ports, zone
 * suffixes, brackets and surrounding blanks must be refused, so the whole text has to be the
 * address and nothing else.
 */
#include "quarvel/box/ip_literal.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace {

TEST(IpLiteral, NumericIpv4AndIpv6AddressesOnly) {
    struct Case {
        std::string text;
        bool numeric;
    };
    // An IPv6 address has eight groups, and "::" stands for at least one of them: seven groups
    // plus "::" pass, eight do not. A dotted IPv4 tail fills two groups and must come last, so six
    // groups before it make 8 and seven make 9.
    const Case cases[] = {
        {"10.0.0.2", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"256.0.0.1", false},
        {"10.0.0", false},
        {"10.0.0.2.3", false},
        {"10.0.0.", false},
        {"010.0.0.2", false},  // octal in some readers, decimal in others
        {"1e1.0.0.2", false},
        {"10.0.0.2 ", false},
        {"10.0.0.2\n", false},
        {"", false},
        {"box.example", false},
        {"localhost", false},
        {"https://10.0.0.2/", false},
        {"10.0.0.2;reboot", false},
        {"$(reboot)", false},
        {"::", true},
        {"::1", true},
        {"1::", true},
        {"2001:db8::1", true},
        {"2001:DB8:0:0:0:0:0:1", true},
        {"2001:0db8:0000:0000:0000:ff00:0042:8329", true},
        {"1:2:3:4:5:6:7::", true},
        {"::2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7:8::", false},
        {"::1:2:3:4:5:6:7:8", false},
        {"1::2::3", false},
        {":::", false},
        {":1", false},
        {"1:", false},
        {"12345::", false},
        {"g::1", false},
        {"::ffff:192.168.1.20", true},
        {"1:2:3:4:5:6:10.0.0.2", true},
        {"1:2:3:4:5:6:7:10.0.0.2", false},
        {"::10.0.0.2:1", false},
        {"::ffff:010.0.0.2", false},
        {"10.0.0.2::", false},
        {"fe80::1%eth0", false},
        {"[2001:db8::1]", false},
    };
    for (const Case& c : cases) {
        // The quotes make a trailing blank or newline visible in a failure message.
        EXPECT_EQ(is_ip_literal(c.text), c.numeric) << "'" << c.text << "'";
    }
}

}  // namespace
}  // namespace quarvel
