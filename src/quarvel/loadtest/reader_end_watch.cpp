/*
 * Asks whether the reader has ended; by default, a question at read time 1000 ms defers
 * ended_by()'s next to 1200 ms.
 */
#include "quarvel/loadtest/reader_end_watch.h"

namespace quarvel {

bool ReaderEndWatch::ended_by(Clock::time_point now) {
    latest_ = now;
    if (next_question_ && now < *next_question_) {
        return false;
    }
    return ended();
}

bool ReaderEndWatch::ended() {
    next_question_ = latest_ + period_;
    return has_ended_();
}

}  // namespace quarvel
