/*
 * Runs BoxPoller threads against a scripted box and a local HTTPS server, and checks when samples
 * appear, how long the thread lives and what it leaves behind on failure. SteppingBox numbers its
 * uptime readings, so a sample's uptime tells which cycle made it. The fixture signs the client in
 * and scripts the events reply before a poller starts. The tests then wait with eventually() for
 * the thread to reach some state, and look at samples, issues and recorded requests from there.
 * Box, server and client are shared with the poller threads, so the fixture waits for those
 * threads before it goes.
 */
#include "quarvel/loadtest/box_poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "quarvel/core/errors.h"
#include "quarvel/core/interruption.h"
#include "support/lib/captured_log.h"
#include "support/lib/fake_box_connection.h"
#include "support/lib/fake_clock.h"
#include "support/lib/fake_server_routes.h"
#include "support/lib/https_test_server.h"
#include "support/test_support.h"
#include "support/thrown.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::CannedReply;
using testkit::HttpsTestServer;
using testkit::ScriptedReply;

const std::string UPTIME = "cat /proc/uptime";
const std::string COUNTERS =
    "cat /sys/class/net/eth0/statistics/tx_errors /sys/class/net/eth0/statistics/rx_errors";

// A box whose uptime advances by one second per reading. Its uptime reading can be held
// until the test lets it go, and can fail in a way the test chooses.
class SteppingBox : public testkit::FakeBoxConnection {
public:
    SteppingBox() {
        eth_name = "eth0";
        // The sample reports the sum of the two counters: 2 + 3 gives the 5 that the first test
        // expects.
        on(COUNTERS, {0, "2\n3\n"});
        // Only the pages swapped out count: 25 pages of 4 kilobytes give the expected 100, where
        // adding pswpin would give 104.
        on("cat /proc/vmstat", {0, "pswpin 1\npswpout 25\n"});
    }

    // Has to be called before the poller is created, or the first reading may get through before
    // the hold is set.
    void hold_uptime() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release_uptime() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // True once a held uptime reading has begun.
    bool wait_until_reading_held() {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the mutex first, so a reading that is already being held
        // is not missed.
        return changed_.wait_for(lock, 10s, [this] { return waiting_; });
    }
    // The function runs inside the reading with the mutex held, so it must not call the methods
    // here that lock it. It is meant to throw; if it returns, the reading goes on as usual.
    void fail_uptime_with(std::function<void()> failure) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
    }
    int uptime_readings() const {
        std::lock_guard lock(mutex_);
        return readings_;
    }
    // When each uptime reading was taken, on the bound clock.
    std::vector<SteadyTime> reading_times() const {
        std::lock_guard lock(mutex_);
        return reading_times_;
    }

protected:
    BoxConnectionResult _run_command(const std::string& command_sent, int timeout_s,
                                     const ShOptions& options) const override {
        // Other commands get the replies scripted with on(); they are neither held nor counted.
        if (command_sent != UPTIME) {
            return FakeBoxConnection::_run_command(command_sent, timeout_s, options);
        }
        std::unique_lock lock(mutex_);
        // A reading that is not held keeps the mutex from here until the flag is cleared, because
        // the wait returns at once. Other threads can therefore see the flag set only while a
        // reading is really held.
        waiting_ = true;
        // The test and the reading wait on the same condition variable for different things, so
        // everyone is woken and checks their own predicate.
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        waiting_ = false;
        // Comes before the counting, so a reading that throws shows up neither in
        // uptime_readings() nor in reading_times().
        if (failure_) {
            failure_();
        }
        ++readings_;
        reading_times_.push_back(steady_now());
        // The first reading writes "1.00 0.00", the second "2.00 0.00", so the uptime in a sample
        // equals the number of readings taken by then.
        _write_sink(options.stdout_sink, std::to_string(readings_) + ".00 0.00\n");
        return {0, std::nullopt, command_sent};
    }

private:
    // The state is mutable because _run_command is const but has to lock, count and record.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool held_ = false;
    mutable bool waiting_ = false;
    mutable int readings_ = 0;
    mutable std::vector<SteadyTime> reading_times_;
    std::function<void()> failure_;
};

// Measures its limit on the real steady clock, so a test's FakeClock neither shortens nor
// stretches it. The condition is tried before the limit is looked at, so one that already holds
// returns true without sleeping.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class BoxPollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::sign_in(server, api);
        script_events();
    }
    // Kept apart from SetUp so that a test which replaced the reply with an error can bring it
    // back. The aggregationCount of 4 is what a sample reports as its storage failure event count.
    void script_events() {
        json failure = {{"eventParams", {{"eventType", "storageFailureEvent"}}},
                        {"aggregationCount", 4}};
        server.on("GET", "/api/getEvents",
                  ScriptedReply::json({{"error", "0"}, {"reply", json::array({failure})}}));
    }
    // The threads use the box and the client, which go with the fixture.
    void TearDown() override { wait_for_box_poller_threads(); }

    std::vector<testkit::RecordedRequest> event_requests() const {
        std::vector<testkit::RecordedRequest> found;
        for (auto& request : server.requests()) {
            // Compares only the beginning, since the target goes on with a query.
            if (request.target.starts_with("/api/getEvents")) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Members are destroyed in reverse order, so the log outlasts the others. The server must be
    // declared before the client, which takes its port.
    testkit::CapturedLog log;
    HttpsTestServer server;
    ServerApi api{"127.0.0.1", server.port()};
    SteppingBox box;
};

TEST_F(BoxPollerTest, FirstSampleComesAtOnceAndStopEndsThePeriodWait) {
    // Read before the poller exists, so it is a lower bound for the start time the poller asks
    // events from.
    long long created_ms = now_ms();
    BoxPoller poller(api, box, 2, 600);
    std::optional<BoxSample> sample;
    // The sample is kept inside the condition because get_results() hands it over only once;
    // asking again after the wait would find nothing.
    ASSERT_TRUE(eventually([&] { return (sample = poller.get_results()).has_value(); }));
    ASSERT_FALSE(sample->is_failure_marker());
    EXPECT_DOUBLE_EQ(sample->cpu_times->uptime_s, 1.0);
    EXPECT_EQ(sample->storage_failure_event_count, 4);
    EXPECT_EQ(sample->tx_rx_errors, 5);
    EXPECT_EQ(sample->swapped_kilobytes, 100);
    EXPECT_EQ(poller.get_results(), std::nullopt);

    auto requests = event_requests();
    ASSERT_EQ(requests.size(), 1u);
    // Takes the number after the first "=" of the query; stoll stops at the first character that
    // is not a digit.
    long long from = std::stoll(requests[0].target.substr(requests[0].target.find('=') + 1));
    // Leaves one millisecond of slack: with a creation time of 1000, a start of 999 still passes.
    EXPECT_LE(created_ms - 1, from);
    EXPECT_LE(from, now_ms());

    poller.please_stop();
    // The period is ten minutes: ending at all shows that the signal woke the wait.
    EXPECT_TRUE(eventually([&] { return !poller.is_alive(); }, 30s));
    EXPECT_EQ(box.uptime_readings(), 1);
    EXPECT_TRUE(poller.get_issues().empty());
}

TEST_F(BoxPollerTest, SamplesArePeriodApart) {
    // Created before the poller so that the thread's waits already run on it, and the five-second
    // periods cost no real time.
    FakeClock clock;
    BoxPoller poller(api, box, 2, 5);
    ASSERT_TRUE(eventually([&] { return box.uptime_readings() >= 3; }));
    poller.please_stop();
    ASSERT_TRUE(eventually([&] { return !poller.is_alive(); }));
    auto times = box.reading_times();
    // The poller may take more than three readings before it stops, so the loop checks every gap
    // there is. The wait above makes sure there are at least two.
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_EQ(times[i] - times[i - 1], 5s) << i;
    }
}

TEST_F(BoxPollerTest, ZeroPeriodSamplesBackToBackAndHandsOverOnlyTheNewest) {
    BoxPoller poller(api, box, 2, 0);
    ASSERT_TRUE(eventually([&] { return box.uptime_readings() >= 3; }));
    poller.please_stop();
    ASSERT_TRUE(eventually([&] { return !poller.is_alive(); }));

    // Older samples are dropped: evaluated later, their counters would run backwards.
    int taken = box.uptime_readings();
    // Taken after the thread has ended, so no further cycle can replace the sample or raise the
    // count it is compared with. After seven readings, for example, the uptime must be 7.
    auto sample = poller.get_results();
    ASSERT_TRUE(sample.has_value());
    EXPECT_DOUBLE_EQ(sample->cpu_times->uptime_s, taken);
    EXPECT_EQ(poller.get_results(), std::nullopt);
    // Every cycle asks for the events since the same start.
    auto requests = event_requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(taken));
    EXPECT_EQ(requests.front().target, requests.back().target);
}

TEST_F(BoxPollerTest, StoppedPollerRunsUntilItsCycleEnds) {
    box.hold_uptime();
    auto poller = std::make_unique<BoxPoller>(api, box, 2, 600);
    ASSERT_TRUE(box.wait_until_reading_held());
    poller->please_stop();
    // Gives the thread time to end wrongly. Without the pause, is_alive() could be true merely
    // because the thread had not yet reacted to the stop.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(poller->is_alive());

    box.release_uptime();
    ASSERT_TRUE(eventually([&] { return !poller->is_alive(); }));
    // The cycle under way still delivers its sample; no other follows.
    auto sample = poller->get_results();
    ASSERT_TRUE(sample.has_value());
    EXPECT_FALSE(sample->is_failure_marker());
    EXPECT_EQ(poller->get_results(), std::nullopt);
}

TEST_F(BoxPollerTest, DestroyedPollerFinishesItsCycleOnItsOwn) {
    box.hold_uptime();
    auto poller = std::make_unique<BoxPoller>(api, box, 2, 600);
    ASSERT_TRUE(box.wait_until_reading_held());
    // The thread is still stuck in its reading here. A destructor that waited for it would hang,
    // as the reading is let go only afterwards.
    poller.reset();
    box.release_uptime();
    wait_for_box_poller_threads();
    EXPECT_EQ(box.uptime_readings(), 1);
    EXPECT_EQ(event_requests().size(), 1u);
}

TEST_F(BoxPollerTest, WaitingForThreadsStopsPollersNobodyStopped) {
    BoxPoller first(api, box, 2, 600);
    BoxPoller second(api, box, 2, 600);
    // Two readings mean one from each poller, since neither takes a second one before its ten
    // minutes are over.
    ASSERT_TRUE(eventually([&] { return box.uptime_readings() == 2; }));
    wait_for_box_poller_threads();
    EXPECT_FALSE(first.is_alive());
    EXPECT_FALSE(second.is_alive());
}

TEST_F(BoxPollerTest, FailedCycleEndsTheThreadWithTheFailureMarker) {
    const std::string wrapped =
        "Unexpected error during acquiring VMS Server CPU usage, storage, network errors, or "
        "swap occupation. Can be caused by network issues or Server issues.";
    // Gives the text of the error wrapped inside an issue. An exception that is not a QuarvelError
    // passes through and fails the test.
    auto cause_of = [](const std::exception_ptr& issue) -> std::string {
        try {
            std::rethrow_exception(issue);
        } catch (const QuarvelError& error) {
            return testkit::cause_text(error);
        }
        return "no program error";
    };

    {
        SCOPED_TRACE("events request fails");
        server.on("GET", "/api/getEvents", ScriptedReply::error(500, "Internal Server Error"));
        // With a period of zero the poller would go on sampling without a pause, so only the
        // failure can end the thread.
        BoxPoller poller(api, box, 2, 0);
        ASSERT_TRUE(eventually([&] { return !poller.is_alive(); }));
        auto marker = poller.get_results();
        ASSERT_TRUE(marker.has_value());
        EXPECT_TRUE(marker->is_failure_marker());
        // The marker carries none of the measured values, not even those a cycle could have
        // gathered before it failed.
        EXPECT_FALSE(marker->storage_failure_event_count || marker->tx_rx_errors ||
                     marker->swapped_kilobytes);
        EXPECT_EQ(poller.get_results(), std::nullopt);
        auto issues = poller.get_issues();
        ASSERT_EQ(issues.size(), 1u);
        EXPECT_THROW(std::rethrow_exception(issues[0]), FennickStreamingIssue);
        // EXPECT_THROW above checks only the type, so the issue is thrown again to reach its
        // message and its cause.
        try {
            std::rethrow_exception(issues[0]);
        } catch (const FennickStreamingIssue& issue) {
            EXPECT_EQ(issue.message(), wrapped);
            ASSERT_EQ(issue.original_exception().size(), 1u);
            EXPECT_THROW(std::rethrow_exception(issue.original_exception()[0]), ServerApiError);
        }
        EXPECT_NE(log.text().find("The box poller stopped on an error:"), std::string::npos);
    }
    {
        SCOPED_TRACE("counters that do not parse");
        // The error reply of the previous block is still in force and would fail the cycle before
        // the counters matter.
        script_events();
        box.on(COUNTERS, {0, "2"});
        BoxPoller poller(api, box, 2, 0);
        ASSERT_TRUE(eventually([&] { return !poller.is_alive(); }));
        auto issues = poller.get_issues();
        ASSERT_EQ(issues.size(), 1u);
        EXPECT_EQ(cause_of(issues[0]), "Expected two error counters in the output of cat, got '2'");
    }
    {
        SCOPED_TRACE("an issue stays as it is");
        // This error is already an issue, so it is kept with its own type instead of being wrapped
        // like the server error above. The broken counters are still scripted, so the result also
        // shows that the uptime failure is the one that ends the cycle.
        box.fail_uptime_with([] { throw StorageFailuresIssue(2); });
        BoxPoller poller(api, box, 2, 0);
        ASSERT_TRUE(eventually([&] { return !poller.is_alive(); }));
        EXPECT_TRUE(poller.get_results()->is_failure_marker());
        auto issues = poller.get_issues();
        ASSERT_EQ(issues.size(), 1u);
        EXPECT_THROW(std::rethrow_exception(issues[0]), StorageFailuresIssue);
    }
}

TEST_F(BoxPollerTest, InterruptionEndsTheThreadQuietlyAndIsNoIssue) {
    box.fail_uptime_with([] { throw Interrupted{15}; });
    BoxPoller poller(api, box, 2, 0);
    ASSERT_TRUE(eventually([&] { return !poller.is_alive(); }));
    // The marker is delivered here too, so a caller that looks only at the results still learns
    // that the thread has ended.
    EXPECT_TRUE(poller.get_results()->is_failure_marker());
    // An interruption is not listed among the issues: get_issues() throws it on in the caller's
    // thread, with its signal number kept.
    EXPECT_EQ(testkit::thrown<Interrupted>([&] { poller.get_issues(); })->signal_number, 15);
    EXPECT_EQ(log.text().find("The box poller stopped on an error:"), std::string::npos);
}

}  // namespace
}  // namespace quarvel
