#pragma once
// The read end of a child's output pipe, read a chunk at a time without blocking and waited on
// through the wait seam (core/interruption.h): a descriptor polled for reading on POSIX hosts,
// a named pipe read with overlapped I/O on Windows (core/windows/pipe_io.h), whose event
// stands in for the descriptor.

#include <cstddef>
#include <memory>

#include "quarvel/core/wait_item.h"

namespace quarvel {

class PipeInput {
public:
    // Does not own `pipe`, which must outlive this object.
    explicit PipeInput(WaitHandle pipe);
    PipeInput(PipeInput&&) noexcept;
    PipeInput& operator=(PipeInput&&) noexcept;
    ~PipeInput();

    // What a wait for data (or the end) waits on.
    WaitItem wait_item() const;
    // A look without waiting: true when read() has data or the end to give.
    bool ready_now();

    struct Read {
        std::size_t bytes = 0;
        bool ended = false;  // the writers closed their ends; no bytes then
    };
    // Takes up to `size` bytes of what has come, without waiting: no bytes and not ended when
    // nothing is there after all. Throws SystemError when reading fails.
    Read read(char* buffer, std::size_t size);

private:
    WaitHandle pipe_;
    struct State;  // the host's own (Windows: the read under way and its data)
    std::unique_ptr<State> state_;
};

}  // namespace quarvel
