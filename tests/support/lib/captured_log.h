#pragma once
// The program's log, sent to a scratch file for the length of a test.

#include <string>

#include "support/test_support.h"

namespace quarvel::testkit {

class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const;

private:
    ScratchDir dir_;
};

}  // namespace quarvel::testkit
