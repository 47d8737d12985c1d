/*
 * Ties the open log to an object's lifetime: the destructor closes it before dir_ is destroyed.
 */
#include "support/lib/captured_log.h"

#include "quarvel/core/log.h"

namespace quarvel::testkit {

CapturedLog::CapturedLog() {
    log::open((dir_.path() / "test.log").string());
}

CapturedLog::~CapturedLog() {
    log::close();
}

std::string CapturedLog::text() const {
    return read_file(dir_.path() / "test.log");
}

}  // namespace quarvel::testkit
