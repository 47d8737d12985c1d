#pragma once
// Stand-ins for the host's SSH clients (ssh, sshpass, plink) that act like a small box, for
// tests of the SSH transport without a network. Each invocation is recorded.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/lib/scoped_env.h"
#include "support/test_support.h"

namespace quarvel::testkit {

// The fake box: its SSH_CONNECTION is $FAKE_BOX_SSH_CONNECTION (default "10.0.0.1 50000
// 10.0.0.2 22"), its adapter eth0 at 1000 Mbit/s, `id -u` prints $FAKE_BOX_UID (0), sudo works
// unless FAKE_BOX_SUDO=ask. plink prints the host key SHA256:fAkEkEy with -v and refuses other
// runs without "-hostkey SHA256:fAkEkEy". FAKE_SSH_MODE makes the client fail:
// openssh-auth-fail, openssh-refused, plink-access-denied, plink-refused, plink-silent. Any
// other command runs in /bin/sh on the host.
class FakeSshClient {
public:
    FakeSshClient();

    // The directory with "ssh" and "sshpass" (put it first on PATH) and "plink".
    const std::filesystem::path& dir() const { return scratch_.path(); }
    std::string plink_path() const { return (dir() / "plink").string(); }

    struct Invocation {
        std::string program;                 // ssh, sshpass or plink
        std::optional<std::string> sshpass;  // SSHPASS in its environment
        std::vector<std::string> args;
    };
    std::vector<Invocation> invocations() const;

private:
    ScratchDir scratch_;
};

}  // namespace quarvel::testkit
