/*
 * Creates the pipes between this process and a child, and moves data through our ends without
 * blocking. Reader and writer share one state machine, which starts an overlapped transfer,
 * remembers that it is pending and collects its result on a later call. Its manual-reset event is
 * what callers wait on: it is signalled before the first transfer, after a completed one and once
 * the pipe is broken. So the order is wait, call read or write, and wait again, until the end is
 * reported.
 */
#include "quarvel/core/windows/pipe_io.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "quarvel/core/windows/windows_error.h"

namespace quarvel {
namespace {

constexpr DWORD DEFAULT_PIPE_BYTES = 64 * 1024;
constexpr DWORD CHUNK_BYTES = 64 * 1024;

// Tests both failure values, since CreateEventW reports failure with null, and CreateFileW and
// CreateNamedPipeW with INVALID_HANDLE_VALUE.
UniqueFd valid_or_throw(HANDLE handle, const char* what) {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        throw windows_error(what);
    }
    return UniqueFd(handle);
}

// Manual reset, signalled at first: the first wait ends at once and starts the first I/O.
UniqueFd make_event() {
    return valid_or_throw(CreateEventW(nullptr, TRUE, TRUE, nullptr), "CreateEventW");
}

bool is_broken_pipe(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED;
}

// Calls off the I/O under way on `overlapped` and waits until it has let go of its buffer.
void cancel_pending(HANDLE pipe, OVERLAPPED& overlapped) noexcept {
    // This only asks for the cancellation. The transfer may also have completed already, in which
    // case the blocking call below returns at once.
    CancelIoEx(pipe, &overlapped);
    DWORD transferred = 0;
    GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
}

}  // namespace

Pipe make_pipe(OurEnd ours, std::size_t capacity) {
    static std::atomic<unsigned long> serial{0};
    // The process id and the counter keep names apart: process 4120 gets quarvel-4120-0, then
    // quarvel-4120-1. Should a name exist all the same, the first-instance flag makes the creation
    // fail instead of joining that pipe.
    std::wstring name = L"\\\\.\\pipe\\quarvel-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(serial.fetch_add(1));
    // The cap keeps a large capacity from being cut off by the cast to 32 bits.
    DWORD size = capacity > 0 ? static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30))
                              : DEFAULT_PIPE_BYTES;
    DWORD direction = ours == OurEnd::Reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
    UniqueFd our_end = valid_or_throw(
        CreateNamedPipeW(
            name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, size,
            size, 0, nullptr),
        "CreateNamedPipeW");
    DWORD access = ours == OurEnd::Reads ? GENERIC_WRITE | FILE_READ_ATTRIBUTES
                                         : GENERIC_READ | FILE_WRITE_ATTRIBUTES;
    // Opening the name connects the two ends, so no ConnectNamedPipe is needed. Without the
    // overlapped flag this end is synchronous, and the single instance is now taken.
    UniqueFd child_end = valid_or_throw(
        CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr), "CreateFileW");
    if (ours == OurEnd::Reads) {
        return {std::move(our_end), std::move(child_end)};
    }
    return {std::move(child_end), std::move(our_end)};
}

UniqueFd open_null() {
    return valid_or_throw(
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr),
        "CreateFileW NUL");
}

// ---------------------------------------------------------------------------------------
// One overlapped transfer at a time on our end of a pipe, reading or writing alike.

namespace {

// The system writes to `overlapped` and uses `buffer` while a transfer is pending, so neither may
// move or be freed until then. That is why copying is deleted and why the owners keep this on the
// heap, where moving a reader or writer moves just the pointer.
struct OverlappedTransfer {
    enum class Step { done, pending, broken };

    explicit OverlappedTransfer(HANDLE pipe_end) : pipe(pipe_end), event(make_event()) {}
    OverlappedTransfer(const OverlappedTransfer&) = delete;
    OverlappedTransfer& operator=(const OverlappedTransfer&) = delete;
    // Calls off a pending transfer and waits for it to end, so the buffer outlives it.
    ~OverlappedTransfer() {
        if (pending) {
            cancel_pending(pipe, overlapped);
        }
    }

    // Starts a transfer with `start` (ReadFile or WriteFile on `overlapped`) unless one is
    // pending, then collects its result without blocking. `failure` heads the error thrown.
    template <typename Start>
    Step step(Start start, const char* failure, DWORD& transferred) {
        // While a transfer is pending, `start` is not called again, so the buffer and `overlapped`
        // stay untouched.
        if (!pending) {
            overlapped = {};
            overlapped.hEvent = event.get();
            // Resets the event; it is set again when the transfer completes, at once or later.
            if (!start()) {
                DWORD error = GetLastError();
                if (is_broken_pipe(error)) {
                    SetEvent(event.get());  // a later wait on it ends at once, as at a pipe's end
                    return Step::broken;
                }
                if (error != ERROR_IO_PENDING) {
                    throw windows_error(failure, error);
                }
            }
            // Set even when the call succeeded at once, so that both cases get their byte count
            // from GetOverlappedResult.
            pending = true;
        }
        transferred = 0;
        if (!GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) {
            DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE) {
                return Step::pending;
            }
            // Cleared before either way out, because the transfer is over and the destructor has
            // nothing left to call off.
            pending = false;
            if (is_broken_pipe(error)) {
                SetEvent(event.get());
                return Step::broken;
            }
            throw windows_error(failure, error);
        }
        pending = false;
        return Step::done;
    }

    HANDLE pipe;
    UniqueFd event;
    OVERLAPPED overlapped{};
    bool pending = false;
    char buffer[CHUNK_BYTES];
};

}  // namespace

struct PipeReader::State : OverlappedTransfer {
    using OverlappedTransfer::OverlappedTransfer;
};

struct PipeWriter::State : OverlappedTransfer {
    using OverlappedTransfer::OverlappedTransfer;
};

// ---------------------------------------------------------------------------------------
// Reading

PipeReader::PipeReader(WaitHandle pipe) : state_(std::make_unique<State>(pipe)) {}

PipeReader::PipeReader(PipeReader&&) noexcept = default;

// Defined here, where State is complete, as unique_ptr needs in order to delete it.
PipeReader::~PipeReader() = default;

WaitHandle PipeReader::wait_handle() const {
    return state_->event.get();
}

// Collects one transfer at most and does not start the next. After data the event therefore stays
// signalled, and a wait returns at once to bring the caller back here.
PipeReader::Outcome PipeReader::read(std::string& sink) {
    State& s = *state_;
    DWORD transferred = 0;
    auto start = [&s] { return ReadFile(s.pipe, s.buffer, CHUNK_BYTES, nullptr, &s.overlapped); };
    switch (s.step(start, "Unable to read the output of a child process", transferred)) {
        case State::Step::pending:
            return Outcome::pending;
        case State::Step::broken:
            return Outcome::ended;
        case State::Step::done:
            break;
    }
    sink.append(s.buffer, transferred);
    return Outcome::data;
}

// ---------------------------------------------------------------------------------------
// Writing

PipeWriter::PipeWriter(WaitHandle pipe) : state_(std::make_unique<State>(pipe)) {}

PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;

PipeWriter::~PipeWriter() = default;

WaitHandle PipeWriter::wait_handle() const {
    return state_->event.get();
}

bool PipeWriter::pending() const {
    return state_->pending;
}

// Takes one chunk at most per call: 150000 bytes go as 65536, 65536 and 18928 if each write
// completes in full.
PipeWriter::Outcome PipeWriter::write(std::string_view& data) {
    State& s = *state_;
    // Without this, empty data would start a write of zero bytes, which the reader could see as an
    // empty read. A pending write is still collected below.
    if (!s.pending && data.empty()) {
        return Outcome::progress;
    }
    auto start = [&s, data] {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), CHUNK_BYTES));
        // The write may go on after this call returns, so it works from our own copy and not from
        // the caller's memory.
        std::memcpy(s.buffer, data.data(), chunk);
        return WriteFile(s.pipe, s.buffer, chunk, nullptr, &s.overlapped);
    };
    DWORD transferred = 0;
    switch (s.step(start, "Unable to write the input of a child process", transferred)) {
        case State::Step::pending:
            return Outcome::pending;
        case State::Step::broken:
            return Outcome::broken;
        case State::Step::done:
            break;
    }
    // The bytes leave `data` only now that they are written, not when the write starts; this is
    // why the caller must pass the same data until then. The minimum keeps remove_prefix within
    // its bounds.
    data.remove_prefix(std::min<std::size_t>(transferred, data.size()));
    return Outcome::progress;
}

}  // namespace quarvel
