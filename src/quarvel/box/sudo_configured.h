#pragma once

#include "quarvel/box/box_test_result.h"

namespace quarvel {

class BoxConnection;

// Whether the login can run commands through sudo without being asked for a password.
class SudoConfigured {
public:
    explicit SudoConfigured(const BoxConnection& connection) : connection_(connection) {}
    BoxTestResult call() const;

private:
    const BoxConnection& connection_;
};

}  // namespace quarvel
