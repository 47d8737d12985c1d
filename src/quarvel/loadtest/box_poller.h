#pragma once
// Samples the box and the server once per reporting period on a thread of its own while a
// load test measures, and hands the samples to the main thread.

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "quarvel/api/server_api.h"
#include "quarvel/box/box_connection.h"
#include "quarvel/core/host_cpu_times.h"
#include "quarvel/loadtest/box_cpu_times.h"

namespace quarvel {

// One sample. The failure marker, appended when the poller ends by an error, has every
// value absent; a normal sample always has the first three.
struct BoxSample {
    std::optional<BoxCpuTimes> cpu_times;
    std::optional<long long> storage_failure_event_count;
    std::optional<long long> tx_rx_errors;
    std::optional<long long> swapped_kilobytes;
    // The host's own CPU times, read right after the box's, so that both cover one period;
    // absent where the host has none to read.
    std::optional<HostCpuTimes> host_cpu_times;

    bool is_failure_marker() const { return !cpu_times.has_value(); }
};

class BoxPoller {
public:
    // Starts the thread; the first sample is taken at once. `api` and `box` must outlive the
    // thread: the run keeps them until wait_for_box_poller_threads() has returned.
    // `read_host_cpu_times` reads the host's CPU times for each sample.
    BoxPoller(ServerApi& api, const BoxConnection& box, int cpu_cores, long long period_s,
              HostCpuTimesReader read_host_cpu_times = quarvel::read_host_cpu_times);
    // Sets the stop signal; never waits for the thread.
    ~BoxPoller();
    BoxPoller(const BoxPoller&) = delete;
    BoxPoller& operator=(const BoxPoller&) = delete;

    // Asks the thread to stop after its current cycle and returns at once.
    void please_stop();
    bool is_alive() const;
    // Empty while no error ended the thread; else one issue (a QuarvelIssue unchanged, any
    // other failure wrapped in a FennickStreamingIssue). A thread ended by SIGINT/SIGTERM
    // makes this throw Interrupted: an interruption is never turned into an issue.
    std::vector<std::exception_ptr> get_issues() const;
    // The newest sample not yet taken, dropping the older ones; nothing when none is waiting.
    std::optional<BoxSample> get_results();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Sets the stop signal of every poller thread of the process and blocks until each has
// ended. The run calls it before the box connection and the API client go away.
void wait_for_box_poller_threads();

}  // namespace quarvel
