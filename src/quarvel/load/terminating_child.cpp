#include "quarvel/load/terminating_child.h"

#include "quarvel/core/log.h"

namespace quarvel {

TerminatingChild::~TerminatingChild() {
    if (!process_) {
        return;
    }
    try {
        process_->terminate();
    } catch (const std::exception& e) {
        // A clean-up never raises; the reason is kept in the log.
        log::write(std::string("Unable to terminate process ") + std::to_string(process_->pid()) +
                   ": " + e.what());
    }
}

}  // namespace quarvel
