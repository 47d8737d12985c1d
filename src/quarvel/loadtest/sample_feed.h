#pragma once
// Where the measurement takes the box samples from: the box poller in a run, a scripted
// source in tests.

#include <exception>
#include <optional>
#include <vector>

#include "quarvel/loadtest/box_poller.h"

namespace quarvel {

class SampleFeed {
public:
    virtual ~SampleFeed() = default;
    // Asks the sampling to stop and returns at once.
    virtual void please_stop() = 0;
    virtual bool is_alive() const = 0;
    virtual std::vector<std::exception_ptr> get_issues() const = 0;
    // The newest sample not yet taken; nothing when none is waiting.
    virtual std::optional<BoxSample> get_results() = 0;
};

// The box poller of a load test; its thread starts with the object.
class BoxPollerFeed : public SampleFeed {
public:
    BoxPollerFeed(ServerApi& api, const BoxConnection& box, int cpu_cores, long long period_s,
                  HostCpuTimesReader read_host_cpu_times)
        : poller_(api, box, cpu_cores, period_s, std::move(read_host_cpu_times)) {}

    void please_stop() override { poller_.please_stop(); }
    bool is_alive() const override { return poller_.is_alive(); }
    std::vector<std::exception_ptr> get_issues() const override { return poller_.get_issues(); }
    std::optional<BoxSample> get_results() override { return poller_.get_results(); }

private:
    BoxPoller poller_;
};

}  // namespace quarvel
