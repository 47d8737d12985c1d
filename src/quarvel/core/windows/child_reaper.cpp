/*
 * Takes over the process and job handles of children that nobody will wait for, and closes them
 * once each child has ended. A child that is already over is released on the spot; the others go
 * through a mutex-guarded queue to one detached thread. That thread moves the queue into a list of
 * its own, waits on its wake event and the process handles together, then sweeps out the children
 * that have ended.
 */
#include "quarvel/core/child_reaper.h"

#include <windows.h>

#include <mutex>
#include <thread>
#include <vector>

#include "quarvel/core/unique_fd.h"
#include "quarvel/core/windows/windows_error.h"

namespace quarvel::child_reaper {
namespace {

struct Orphan {
    HANDLE process;
    HANDLE job;
};

// Anything but a timeout counts as ended, a failed wait too, so a handle that cannot be waited on
// does not stay in the list.
bool ended(HANDLE process) {
    return WaitForSingleObject(process, 0) != WAIT_TIMEOUT;
}

void release(const Orphan& orphan) noexcept {
    CloseHandle(orphan.process);
    if (orphan.job != NO_WAIT_HANDLE) {
        CloseHandle(orphan.job);  // ends what the child left running in its job
    }
}

class Reaper {
public:
    Reaper() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        if (!wake_) {
            throw windows_error("CreateEventW");
        }
        // Started in the body, when the members that run() uses are already built.
        std::thread(&Reaper::run, this).detach();
    }

    void adopt(Orphan orphan) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(orphan);
        }
        // The event resets by itself and stays set until a wait takes it, so a child queued
        // between run()'s copy and its wait still ends that wait.
        SetEvent(wake_.get());
    }

private:
    [[noreturn]] void run() {
        std::vector<Orphan> children;
        std::vector<HANDLE> handles;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                children.insert(children.end(), incoming_.begin(), incoming_.end());
                incoming_.clear();
            }
            // One wait takes 64 handles: beyond that, the rest are looked at once a second.
            handles.assign(1, wake_.get());
            for (const auto& child : children) {
                if (handles.size() == MAXIMUM_WAIT_OBJECTS) {
                    break;
                }
                handles.push_back(child.process);
            }
            // With 63 children all fit beside the wake event and the wait is unbounded; with 64,
            // 63 < 64 gives the one-second timeout.
            DWORD timeout = handles.size() - 1 < children.size() ? 1000 : INFINITE;
            WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                   timeout);
            // Each child is asked, since the wait's result names one handle at most and leaves out
            // those beyond the limit.
            std::erase_if(children, [](const Orphan& child) {
                if (!ended(child.process)) {
                    return false;
                }
                release(child);
                return true;
            });
        }
    }

    UniqueFd wake_;
    std::mutex mutex_;
    std::vector<Orphan> incoming_;
};

// Never destroyed: the detached thread uses it until the process ends.
Reaper* the_reaper() noexcept {
    // Set up once: a failure is kept as null and not tried again.
    static Reaper* const reaper = []() -> Reaper* {
        try {
            return new Reaper;
        } catch (...) {
            return nullptr;
        }
    }();
    return reaper;
}

}  // namespace

// Owns both handles from here on, whichever way it returns.
void adopt(ProcessId, WaitHandle end_handle, WaitHandle job) noexcept {
    if (end_handle == NO_WAIT_HANDLE) {
        if (job != NO_WAIT_HANDLE) {
            CloseHandle(job);
        }
        return;
    }
    Orphan orphan{end_handle, job};
    if (ended(end_handle)) {
        release(orphan);
        return;
    }
    if (Reaper* reaper = the_reaper()) {
        try {
            reaper->adopt(orphan);
            return;
        } catch (...) {
        }
    }
    // The job stays open, so that the child lives on until we end, as it would have.
    CloseHandle(end_handle);
}

}  // namespace quarvel::child_reaper
