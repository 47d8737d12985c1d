#pragma once

#include "quarvel/box/host_test_result.h"

namespace quarvel {

// Whether sshpass, which feeds the SSH password, is on the host's PATH.
class SshPassInstalled {
public:
    HostTestResult call() const;
};

}  // namespace quarvel
