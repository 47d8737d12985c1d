#include "quarvel/loadtest/box_poller.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "quarvel/core/clock.h"
#include "quarvel/core/error_report.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/core/wake_event.h"
#include "quarvel/loadtest/box_counters.h"
#include "quarvel/loadtest/storage_failure_count.h"

namespace quarvel {
namespace {

constexpr const char* UNEXPECTED_POLLER_ERROR =
    "Unexpected error during acquiring VMS Server CPU usage, storage, network errors, or swap "
    "occupation. Can be caused by network issues or Server issues.";

long long wall_clock_ms() {
    // std::chrono::round takes halves to even.
    return std::chrono::round<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
}

}  // namespace

// Everything the thread uses lives here, shared by the BoxPoller object and its thread, so
// that the object may go while the thread still finishes its cycle.
struct BoxPoller::State {
    State(ServerApi& api_, const BoxConnection& box_, int cpu_cores_, long long period_s_,
          HostCpuTimesReader read_host_cpu_times_)
        : api(api_),
          box(box_),
          cpu_cores(cpu_cores_),
          period_s(period_s_),
          read_host_cpu_times(std::move(read_host_cpu_times_)),
          start_timestamp_ms(wall_clock_ms()) {}

    ServerApi& api;
    const BoxConnection& box;
    const int cpu_cores;
    const long long period_s;
    const HostCpuTimesReader read_host_cpu_times;
    const long long start_timestamp_ms;

    std::mutex mutex;  // guards results and exception, and nothing else
    std::vector<BoxSample> results;
    std::exception_ptr exception;
    // Whether `results` holds a sample: the driver asks after every frame, and most of the
    // time there is none, which it learns here without taking the mutex.
    std::atomic<bool> has_results{false};

    // The stop signal: the flag tells, the event wakes the period wait, which also wakes on
    // SIGINT/SIGTERM.
    std::atomic<bool> stop_requested{false};
    WakeEvent stop_event;
    std::atomic<bool> alive{true};

    void request_stop() noexcept {
        stop_requested = true;
        stop_event.set();
    }

    BoxSample take_sample() {
        BoxSample sample;
        sample.cpu_times = BoxCpuTimes::read(box, cpu_cores);
        sample.host_cpu_times = read_host_cpu_times();
        sample.storage_failure_event_count = _count_storage_failures(api, start_timestamp_ms);
        sample.tx_rx_errors = box_tx_rx_errors(box);
        sample.swapped_kilobytes = get_cumulative_swap_kilobytes(box);
        return sample;
    }

    void append(BoxSample sample) {
        std::lock_guard lock(mutex);
        results.push_back(sample);
        has_results = true;
    }

    void run() noexcept {
        try {
            while (!stop_requested) {
                append(take_sample());
                if (period_s > 0) {
                    wait_readable(stop_event.handle(),
                                  deadline_after(static_cast<double>(period_s)));
                }
            }
        } catch (...) {
            // Interrupted lands here as well: it must not leave the thread, and the main
            // thread, interrupted too, unwinds on its own.
            fail(std::current_exception());
        }
        alive = false;
    }

    void fail(std::exception_ptr failure) noexcept {
        try {
            if (!is_interruption(failure)) {
                log::write_with_trace("The box poller stopped on an error:",
                                      format_error_trace(failure));
            }
        } catch (...) {
            // The log is a courtesy here; the failure itself is kept below.
        }
        std::lock_guard lock(mutex);
        exception = std::move(failure);
        try {
            results.emplace_back();
            has_results = true;
        } catch (...) {
            // Out of memory: the thread's end still tells the driver.
        }
    }

    static bool is_interruption(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Interrupted&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

namespace {

// Poller threads are never detached: the run joins them before the box connection and the
// API client they use go away.
struct PollerThread {
    std::thread thread;
    std::function<void()> request_stop;
    std::function<bool()> is_alive;
};

struct PollerThreads {
    std::mutex mutex;
    std::vector<PollerThread> threads;
};

// Never destroyed, so that a thread still registered at exit cannot make a std::thread
// destructor end the process.
PollerThreads& poller_threads() {
    static auto* threads = new PollerThreads;
    return *threads;
}

}  // namespace

BoxPoller::BoxPoller(ServerApi& api, const BoxConnection& box, int cpu_cores, long long period_s,
                     HostCpuTimesReader read_host_cpu_times)
    : state_(
          std::make_shared<State>(api, box, cpu_cores, period_s, std::move(read_host_cpu_times))) {
    auto& registry = poller_threads();
    std::lock_guard lock(registry.mutex);
    // Threads of earlier load tests that have ended are joined here; that takes no time.
    std::erase_if(registry.threads, [](PollerThread& entry) {
        if (entry.is_alive()) {
            return false;
        }
        entry.thread.join();
        return true;
    });
    PollerThread entry{{},
                       [state = state_] { state->request_stop(); },
                       [state = state_] { return state->alive.load(); }};
    registry.threads.reserve(registry.threads.size() + 1);
    entry.thread = std::thread([state = state_] { state->run(); });
    registry.threads.push_back(std::move(entry));
}

BoxPoller::~BoxPoller() {
    please_stop();
}

void BoxPoller::please_stop() {
    state_->request_stop();
}

bool BoxPoller::is_alive() const {
    return state_->alive;
}

std::vector<std::exception_ptr> BoxPoller::get_issues() const {
    std::exception_ptr failure;
    {
        std::lock_guard lock(state_->mutex);
        failure = state_->exception;
    }
    if (!failure) {
        return {};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const QuarvelIssue&) {
        return {failure};
    } catch (const Interrupted&) {
        throw;
    } catch (...) {
        return {std::make_exception_ptr(FennickStreamingIssue(UNEXPECTED_POLLER_ERROR, failure))};
    }
}

std::optional<BoxSample> BoxPoller::get_results() {
    if (!state_->has_results) {
        return std::nullopt;  // one appended meanwhile waits for the next call
    }
    std::lock_guard lock(state_->mutex);
    state_->has_results = false;
    if (state_->results.empty()) {
        return std::nullopt;
    }
    // Older samples are stale: evaluated after a newer one, their cumulative counters would
    // run backwards. The failure marker is always the last sample, so it is never dropped.
    BoxSample newest = state_->results.back();
    state_->results.clear();
    return newest;
}

void wait_for_box_poller_threads() {
    std::vector<PollerThread> threads;
    {
        auto& registry = poller_threads();
        std::lock_guard lock(registry.mutex);
        threads.swap(registry.threads);
    }
    // A poller nobody told to stop would otherwise keep the process waiting for ever.
    for (auto& entry : threads) {
        entry.request_stop();
    }
    for (auto& entry : threads) {
        entry.thread.join();
    }
}

}  // namespace quarvel
