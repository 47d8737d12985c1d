#include "quarvel/core/pipe_input.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "quarvel/core/windows/pipe_io.h"

namespace quarvel {

// A completed read's data is kept until it has been taken; the next read starts only then, so
// the reader's event stays signalled while data waits here.
struct PipeInput::State {
    explicit State(WaitHandle pipe) : reader(pipe) {}
    PipeReader reader;
    std::string data;
    std::size_t taken = 0;
    bool ended = false;

    bool has_data() const { return taken < data.size(); }

    // Collects what has come, if anything; true when there is data or the end.
    bool collect() {
        if (has_data() || ended) {
            return true;
        }
        data.clear();
        taken = 0;
        // A writer's empty write completes a read with nothing: look a few times.
        for (int looks = 0; looks < 4; ++looks) {
            PipeReader::Outcome outcome = reader.read(data);
            if (outcome == PipeReader::Outcome::ended) {
                ended = true;
                return true;
            }
            if (outcome == PipeReader::Outcome::pending || !data.empty()) {
                break;
            }
        }
        return has_data();
    }
};

PipeInput::PipeInput(WaitHandle pipe) : pipe_(pipe), state_(std::make_unique<State>(pipe)) {}
PipeInput::PipeInput(PipeInput&&) noexcept = default;
// On Windows, the State going away calls off its read first (~PipeReader).
PipeInput& PipeInput::operator=(PipeInput&&) noexcept = default;
PipeInput::~PipeInput() = default;

WaitItem PipeInput::wait_item() const {
    return quarvel::wait_item(state_->reader.wait_handle());
}

bool PipeInput::ready_now() {
    return state_->collect();
}

PipeInput::Read PipeInput::read(char* buffer, std::size_t size) {
    State& s = *state_;
    if (!s.collect()) {
        return {};
    }
    if (!s.has_data()) {
        return {0, true};
    }
    std::size_t n = std::min(size, s.data.size() - s.taken);
    std::memcpy(buffer, s.data.data() + s.taken, n);
    s.taken += n;
    return {n, false};
}

}  // namespace quarvel
