#pragma once
// Pipes between us and a child on Windows. A wait on Windows waits on handles that become
// signalled, and a pipe handle is no such thing; so our end of each pipe is a named pipe
// opened for overlapped I/O, whose completion event takes part in the wait. (A reader thread
// per pipe that sets an event would do too, at the cost of a thread per pipe and of a read
// that cannot be called off when the wait ends.) The child's end is a plain synchronous
// handle, as programs expect of their standard handles.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "quarvel/core/unique_fd.h"

namespace quarvel {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

enum class OurEnd { Reads, Writes };

// Neither end is inheritable (a start hands inheritable copies to its child alone). Our end
// is overlapped. `capacity`: the pipe's buffer in bytes; 0 for the default (64 KiB).
Pipe make_pipe(OurEnd ours, std::size_t capacity = 0);

// The NUL device, for a child's unused standard handles.
UniqueFd open_null();

// Reads a pipe end opened for overlapped reads (not owned; it must outlive the reader). A
// read stays pending in the background; wait_handle() is signalled when it has completed
// and before the first read, so a wait on it always ends in a call to read().
class PipeReader {
public:
    enum class Outcome {
        data,     // appended to the sink (possibly nothing: a writer's empty write)
        pending,  // nothing yet: wait on wait_handle()
        ended,    // every writer closed its end
    };

    explicit PipeReader(WaitHandle pipe);
    PipeReader(PipeReader&&) noexcept;
    PipeReader& operator=(PipeReader&&) = delete;  // the held read would be lost
    // Calls off a pending read and waits for it to end, so the buffer outlives it.
    ~PipeReader();

    // Never blocks. Throws SystemError when reading fails.
    Outcome read(std::string& sink);
    WaitHandle wait_handle() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Writes to a pipe end opened for overlapped writes (not owned; it must outlive the writer),
// one chunk at a time. wait_handle() is signalled when a write has completed and before the
// first one.
class PipeWriter {
public:
    enum class Outcome {
        progress,  // the front of `data` was written and removed
        pending,   // a write is under way: wait on wait_handle()
        broken,    // the reader closed its end: no more can be written
    };

    explicit PipeWriter(WaitHandle pipe);
    PipeWriter(PipeWriter&&) noexcept;
    PipeWriter& operator=(PipeWriter&&) = delete;
    ~PipeWriter();

    // Never blocks. `data` must stay the same while a write is pending. Throws SystemError
    // when writing fails otherwise.
    Outcome write(std::string_view& data);
    bool pending() const;
    WaitHandle wait_handle() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quarvel
