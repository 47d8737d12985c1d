/*
 * Checks how the box's host key is picked out of plink's error output. scan_host_key splits the
 * text into lines, looks for the fingerprint marker and returns the key from the line after it, or
 * no key and a failure reason.
 */
#include "quarvel/box/ssh_host_key_obtainer.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(ScanHostKey, FindsTheKeyAfterTheLastMarker) {
    struct Case {
        std::string output;
        std::optional<std::string> key;
        std::string reason;
    };
    // With two markers the later key wins. Empty lines between marker and key are skipped, but a
    // line of spaces there is a failure with its own reason. A marker with nothing after it counts
    // as unexpected output.
    std::vector<Case> cases = {
        {"Looking up host \"box\"\r\nHost key fingerprint is:\r\n"
         "ssh-ed25519 255 SHA256:AbC+/1=\r\nAccess granted\r\n",
         "SHA256:AbC+/1=", ""},
        {"The server's ssh-rsa key fingerprint is:\n  ssh-rsa 2048 aa:bb:cc\n"
         "Host key fingerprint is:\n  ssh-ed25519 255 SHA256:second\n",
         "SHA256:second", ""},
        {"\r\n\r\nfingerprint is:\r\n\r\n\r\nssh-ed25519 255 SHA256:x\r\n", "SHA256:x", ""},
        {"Connecting...\nHost key fingerprint is:", std::nullopt, "unexpected stderr output"},
        {"Connecting...\nFATAL ERROR: Network error: Connection refused", std::nullopt,
         "unexpected stderr output"},
        {"Host key fingerprint is:\n   \nmore", std::nullopt,
         "stderr second-to-last line is blank"},
    };
    for (const auto& [output, key, reason] : cases) {
        HostKeyScan scan = scan_host_key(output);
        EXPECT_EQ(scan.host_key, key) << output;
        EXPECT_EQ(scan.failure_reason, reason) << output;
    }
}

TEST(ScanHostKey, NoLinesForBlankOutput) {
    for (std::string output : {"", "\r\n\r\n", "  \n"}) {
        HostKeyScan scan = scan_host_key(output);
        // Output of nothing but whitespace gives an empty list, so callers must not assume a last
        // line.
        EXPECT_TRUE(scan.lines.empty());
        EXPECT_FALSE(scan.host_key);
    }
}

TEST(ScanHostKey, CollectsTheNonEmptyLines) {
    HostKeyScan scan = scan_host_key("  one\r\n\r\ntwo\n\nthree  ");
    EXPECT_EQ(scan.lines, (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace quarvel
