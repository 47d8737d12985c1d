#pragma once
// Learns the box's SSH host key from plink's verbose output, so that plink in batch mode can
// be given the key to pin (Windows hosts).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

class BoxConnectionSSH;

// The host key found in a verbose client's error output, or why none was found.
struct HostKeyScan {
    std::vector<std::string> lines;  // non-empty lines of the output
    std::optional<std::string> host_key;
    std::string failure_reason;  // set when lines exist but no key was found
};

// The key is the last token of the line after the last line that ends with
// "fingerprint is:".
HostKeyScan scan_host_key(std::string_view error_output);

class SshHostKeyObtainer {
public:
    explicit SshHostKeyObtainer(const BoxConnectionSSH& connection) : connection_(connection) {}

    // The box's host key; throws SshHostKeyObtainingFailed. BoxCommandError of the client's
    // own failures passes through.
    std::string call() const;

private:
    const BoxConnectionSSH& connection_;
};

}  // namespace quarvel
