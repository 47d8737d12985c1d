// Box inspection and server installation control against the simulated box with the server
// stand-in installed into it (testbed/corvane/install). Runs on the host side of the box (the
// runner starts it through testbed/box/host-exec), with the box's facts from $QUARVEL_BOX_ENV.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "quarvel/box/connect_to_box.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/config/option_catalogue.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/run_process.h"
#include "quarvel/inspection/box_properties_report.h"
#include "quarvel/inspection/linux_distribution_detector.h"
#include "quarvel/inspection/time_diff.h"
#include "quarvel/loadtest/box_cpu_times.h"
#include "quarvel/server/running_vms.h"
#include "quarvel/server/vms_scanner.h"
#include "support/test_support.h"

namespace quarvel {
namespace {

// Checks what is found out about the box and how a server installation in it is found, stopped,
// started and reconfigured. The suite opens one root and one sudo connection and detects the
// distribution once; the tests share them through static members. Tests that need a server first
// remove all installations and then install their own, so they don't depend on each other's
// leftovers. What the connections report is compared with what box_sh reads in the box by a
// separate way. The budget tests build on the same fixture and measure CPU and memory.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Overrides used by several tests. The outer key becomes the file name zv_streaming.ini and each
// inner pair one name=value line in it.
const IniFeatures STREAMING = {
    {"zv_streaming", {{"enableTimeCorrection", 0LL}, {"unloopCameraPtsWithModulus", 10033334LL}}}};

// The shared state is static because it outlives the fixture object that each test gets.
// BoxBudgetE2E inherits the suite setup and teardown, so they run again for it on the same
// pointers.
class BoxInspectionE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* env = std::getenv("QUARVEL_BOX_ENV");
        // Returning early leaves facts_ null, which is the sign for SetUp to skip each test.
        if (env == nullptr || !std::ifstream(env)) {
            return;
        }
        // Has to come first: login() and the box helpers read their values from facts_.
        facts_ = new std::map<std::string, std::string>(testkit::read_box_env(env));
        log_dir_ = new testkit::ScratchDir();
        log::open((log_dir_->path() / "box_inspection.log").string());
        // release() hands the connection to the raw static pointer, so TearDownTestSuite must
        // delete it.
        root_box_ = _connect_to_box(login("root", fact("BOX_ROOT_PASSWORD")), BoxAccessSettings{})
                        .release();
        sudo_box_ = _connect_to_box(login(fact("BOX_SUDO_USER"), fact("BOX_SUDO_PASSWORD")),
                                    BoxAccessSettings{})
                        .release();
        distribution_ = new LinuxDistribution(LinuxDistributionDetector::detect(*root_box_));
    }

    static void TearDownTestSuite() {
        // Also runs after a setup that returned early. The uninstall needs the facts, so it comes
        // before they are deleted; deleting the null pointers is harmless.
        if (facts_ != nullptr) {
            uninstall_all();
            log::close();
        }
        delete distribution_;
        delete sudo_box_;
        delete root_box_;
        delete log_dir_;
        delete facts_;
        // Back to null, so that the next suite on this fixture does not see pointers to deleted
        // objects.
        distribution_ = nullptr;
        sudo_box_ = root_box_ = nullptr;
        log_dir_ = nullptr;
        facts_ = nullptr;
    }

    void SetUp() override {
        if (facts_ == nullptr) {
            GTEST_SKIP() << "no simulated box (QUARVEL_BOX_ENV); run through ctest";
        }
        // Catches a setup that read the facts but did not get as far as a connection.
        ASSERT_NE(root_box_, nullptr);
    }

    // A missing key gives an empty string, which callers test with empty(). Must not be called
    // while facts_ is null.
    static std::string fact(const std::string& key) { return (*facts_)[key]; }

    static BoxLoginSettings login(const std::string& user, const std::string& password) {
        BoxLoginSettings settings;
        settings.host = fact("BOX_IP");
        settings.login = user;
        settings.password = password;
        settings.config_path = "/etc/quarvel.conf";
        return settings;
    }

    // Runs a command inside the box as its root.
    static RunResult box_exec(const std::vector<std::string>& command) {
        // The command travels as separate arguments, without a shell on the host. Its output comes
        // back untrimmed, which the tests that compare whole files rely on.
        std::vector<std::string> argv = {fact("BOX_TESTBED_DIR") + "/exec", fact("BOX_NAME"), "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        return run_process(argv, {.environment = {}, .input = std::nullopt, .timeout_s = 60});
    }
    // Only the trimmed output counts, not the exit status: `grep -c` that finds nothing exits with
    // 1 but still gives "0".
    static std::string box_sh(const std::string& script) {
        return trimmed(box_exec({"/bin/sh", "-c", script}).stdout_data);
    }

    static std::string corvane_tool(const std::string& name) {
        return fact("BOX_TESTBED_DIR") + "/../corvane/" + name;
    }

    // The fatal assertion leaves only this helper. The calling test goes on with the failure
    // recorded.
    static void install(const std::string& customization, std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {corvane_tool("install"), fact("BOX_NAME"),
                                         "--customization", customization};
        argv.insert(argv.end(), options.begin(), options.end());
        RunResult run =
            run_process(argv, {.environment = {}, .input = std::nullopt, .timeout_s = 180});
        ASSERT_EQ(run.returncode, 0) << "install " << customization << ":\n"
                                     << run.stdout_data << run.stderr_data;
    }

    static void uninstall(const std::string& customization) {
        RunResult run = run_process(
            {corvane_tool("uninstall"), fact("BOX_NAME"), "--customization", customization},
            {.environment = {}, .input = std::nullopt, .timeout_s = 180});
        EXPECT_EQ(run.returncode, 0) << run.stdout_data << run.stderr_data;
    }

    static void uninstall_all() {
        // Installations are found by their init scripts: "x-corvane" gives the customization "x".
        // Reading whole lines keeps names with blanks in one piece.
        std::istringstream scripts(box_exec({"ls", "-1", "/etc/init.d"}).stdout_data);
        const std::string suffix = "-corvane";
        for (std::string name; std::getline(scripts, name);) {
            // The strict size test passes over a script named just "-corvane", which would leave
            // an empty customization.
            if (name.size() > suffix.size() && name.ends_with(suffix)) {
                uninstall(name.substr(0, name.size() - suffix.size()));
            }
        }
    }

    // Keeps the printed report in report_ whether the scan succeeds or throws. The capture has to
    // end on both paths, because gtest allows only one stdout capture at a time and the next call
    // starts a new one.
    static Vms running_vms(const BoxConnection& box) {
        ::testing::internal::CaptureStdout();
        try {
            Vms vms = _obtain_running_vms(box, *distribution_);
            report_ = ::testing::internal::GetCapturedStdout();
            return vms;
        } catch (...) {
            report_ = ::testing::internal::GetCapturedStdout();
            throw;
        }
    }

    // Turns the expected state error into its message so that tests can compare it. Other
    // exceptions pass through and fail the test; report_ is set in either case.
    static std::string running_vms_error(const BoxConnection& box) {
        try {
            running_vms(box);
        } catch (const BoxStateError& error) {
            return error.message();
        }
        return "no error";
    }

    // The name goes between single quotes in a shell command, so a caller whose name holds a quote
    // must pass it already escaped.
    static std::string pid_file_of(const std::string& customization) {
        return box_sh("cat '/run/" + customization + "-corvane.pid'");
    }

    static inline std::map<std::string, std::string>* facts_ = nullptr;
    static inline testkit::ScratchDir* log_dir_ = nullptr;
    static inline BoxConnection* root_box_ = nullptr;
    static inline BoxConnection* sudo_box_ = nullptr;
    static inline LinuxDistribution* distribution_ = nullptr;
    static inline std::string report_;
};

TEST_F(BoxInspectionE2E, DistributionOfTheBox) {
    // `:-None` puts "None" in place of an unset or empty value, and the detector is expected to
    // report the same word.
    std::string expected =
        box_sh(". /etc/os-release; echo \"${ID:-None}|${ID_LIKE:-None}|${VERSION_ID:-None}\"");
    EXPECT_EQ(distribution_->name + "|" + distribution_->family_name + "|" + distribution_->version,
              expected);
    std::string kernel = box_sh("uname -r");
    ASSERT_TRUE(distribution_->is_kernel_version_detected()) << kernel;
    // The detected version must be followed by a separator or by the end: 6.1.1 matches "6.1.1-5"
    // but not "6.1.10-5", which a bare prefix test would accept.
    EXPECT_TRUE(kernel.starts_with(distribution_->get_kernel_version() + "-") ||
                kernel.starts_with(distribution_->get_kernel_version() + "+") ||
                kernel == distribution_->get_kernel_version())
        << kernel << " vs " << distribution_->get_kernel_version();
    EXPECT_FALSE(distribution_->with_systemd) << "the box's /sbin/init is busybox";
}

TEST_F(BoxInspectionE2E, PropertiesReportShowsTheBoxFacts) {
    ::testing::internal::CaptureStdout();
    BoxPlatform platform = _obtain_box_platform(*root_box_, *distribution_);
    std::string shown = ::testing::internal::GetCapturedStdout();

    // The kernel gives the total in units of 1024 bytes. 2097152 of them are 2147483648 bytes,
    // shown as 2048 MB.
    long long mem_total_kb = std::stoll(box_sh("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
    // An adapter without a known speed makes the read fail; the empty output then stands for
    // "Unknown" in the report.
    std::string speed = box_sh("cat /sys/class/net/eth0/speed 2>/dev/null");
    // Each entry is looked for at the start of a line but may be followed by more. The RAM and
    // file system entries stop where changing or box-dependent figures begin.
    std::vector<std::string> expected_lines = {
        "Box properties detected:",
        "    IP address: " + fact("BOX_IP"),
        "    Network adapter name: eth0",
        "    Network adapter bandwidth: " + (speed.empty() ? "Unknown" : speed + " Mbps"),
        "    SSH user is root.",
        "    Linux distribution name: " + distribution_->name,
        "    Linux distribution version: " + distribution_->version,
        "    Linux kernel version: " + distribution_->get_kernel_version(),
        "    Arch: " + box_sh("uname -m"),
        "    Number of CPUs: " + box_sh("grep -c '^processor' /proc/cpuinfo"),
        "    RAM: " + std::to_string(mem_total_kb * 1024 / 1048576) + " MB (",
        "    File systems: ",
    };
    for (const auto& line : expected_lines) {
        EXPECT_NE(shown.find("\n" + line), std::string::npos) << line << "\nin:\n" << shown;
    }
    EXPECT_EQ(platform.ram_bytes, mem_total_kb * 1024);
    EXPECT_EQ(shown.find("WARNING"), std::string::npos) << shown;
    // The root tmpfs and the read-only /usr of the box are no writable storage.
    EXPECT_EQ(shown.find(" on /:"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(" on /usr:"), std::string::npos) << shown;

    // Whether the box has an ext4 storage depends on the machine it runs on, so without one the
    // test prints a note instead of failing.
    if (fact("BOX_STORAGE_FS") == "ext4") {
        // -P keeps each file system on one line, so columns 2 and 4 are reliably the size and the
        // available space, here in bytes because of -B1.
        std::istringstream df(box_sh("df -B1 -P " + fact("BOX_STORAGE_MOUNT") +
                                     " | tail -n1 | awk '{print $2, $4}'"));
        long long total = 0;
        long long available = 0;
        df >> total >> available;
        // Sizes are divided by 2^30 and shown with one decimal: 5368709120 bytes read as 5.0 GB.
        std::string row =
            fmt::format("        ext4 on {}: free {:.1f} GB of {:.1f} GB",
                        fact("BOX_STORAGE_MOUNT"), available / 1073741824.0, total / 1073741824.0);
        EXPECT_NE(shown.find("\n" + row + "\n"), std::string::npos) << row << "\nin:\n" << shown;
        ASSERT_FALSE(platform.storages_list.empty());
        // The list may hold other storages as well; this makes sure that the expected mount point
        // was among them.
        bool found = false;
        for (const auto& storage : platform.storages_list) {
            if (storage.point == fact("BOX_STORAGE_MOUNT")) {
                found = true;
                EXPECT_EQ(storage.device, fact("BOX_STORAGE_DEVICE"));
                EXPECT_EQ(storage.space_total, total);
            }
        }
        EXPECT_TRUE(found) << shown;
    } else {
        std::cout << "note: the box has no ext4 storage here: " << fact("BOX_STORAGE_NOTE") << "\n";
    }
    long long free_bytes = platform.obtain_ram_free_bytes();
    EXPECT_GT(free_bytes, 0);
    EXPECT_LE(free_bytes, platform.ram_bytes);
}

// The box's budget (testbed/box/budget.sh) is what quarvel finds in the box: its CPU count, its
// RAM, and a CPU usage that a busy process outside the box leaves alone and one inside raises.
class BoxBudgetE2E : public BoxInspectionE2E {
protected:
    void SetUp() override {
        BoxInspectionE2E::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check the lines
        // below would read facts through a null pointer.
        if (IsSkipped()) {
            return;
        }
        if (fact("BOX_BUDGET").find("proc") == std::string::npos) {
            GTEST_SKIP() << "the box's /proc does not show a budget here: "
                         << fact("BOX_BUDGET_NOTE");
        }
        cpus_ = std::stod(fact("BOX_BUDGET_CPUS"));
        // A budget may be a fraction of a CPU, while the box shows whole ones: 1.5 becomes 2.
        cpu_count_ = static_cast<int>(std::ceil(cpus_));
    }

    // Busy and total jiffies of the "cpu" line of the box's /proc/stat.
    static std::pair<long long, long long> proc_stat_times() {
        // The first line sums up all CPUs since boot, so usage comes from the difference between
        // two readings.
        std::istringstream line(box_sh("head -n1 /proc/stat"));
        std::string label;
        line >> label;
        long long busy = 0;
        long long total = 0;
        long long value = 0;
        for (int field = 0; line >> value; ++field) {
            total += value;
            // Counted from zero after the label. For "cpu 10 0 5 80 5" the total is 100 and the
            // busy part 15.
            if (field != 3 && field != 4) {  // idle and iowait
                busy += value;
            }
        }
        return {busy, total};
    }

    // Both are shares, with -1 where the window gave no usable figure.
    struct Usage {
        double quarvel;    // as the load test reports it, from /proc/uptime
        double proc_stat;  // busy share of the box's /proc/stat
    };

    // The box's CPU usage while `load` runs (it blocks for the whole window).
    Usage usage_during(const std::function<void()>& load) const {
        BoxCpuTimes before = BoxCpuTimes::read(*root_box_, cpu_count_);
        auto stat_before = proc_stat_times();
        load();
        BoxCpuTimes after = BoxCpuTimes::read(*root_box_, cpu_count_);
        auto stat_after = proc_stat_times();
        double stat_total = static_cast<double>(stat_after.second - stat_before.second);
        return {after.cpu_usage(before).value_or(-1),
                stat_total > 0 ? (stat_after.first - stat_before.first) / stat_total : -1};
    }

    // One busy loop per CPU of the budget for `seconds`, run by `prefix` (inside or outside).
    std::vector<std::string> burners(int seconds) const {
        // `wait` keeps the shell there until the last loop ends. Without arguments it returns 0
        // even though `timeout` gives 124 for each loop it stops, which is why callers can expect
        // exit status 0.
        return {"/bin/sh", "-c",
                fmt::format("for i in $(seq {}); do timeout {} sh -c 'while :; do :; done' & done; "
                            "wait",
                            cpu_count_, seconds)};
    }

    double cpus_ = 0;
    int cpu_count_ = 0;
};

TEST_F(BoxBudgetE2E, TheBoxShowsItsBudget) {
    ::testing::internal::CaptureStdout();
    BoxPlatform platform = _obtain_box_platform(*root_box_, *distribution_);
    std::string shown = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(platform.cpu_count, cpu_count_);
    EXPECT_EQ(box_sh("nproc"), std::to_string(cpu_count_));
    // The digit in the pattern leaves out the "cpu" line that sums up the others.
    EXPECT_EQ(box_sh("grep -c '^cpu[0-9]' /proc/stat"), std::to_string(cpu_count_));
    // An empty fact means that the box has no memory budget, and then there is nothing to compare.
    // 2048 MB would be 2147483648 bytes.
    if (!fact("BOX_BUDGET_MEMORY_MB").empty()) {
        long long budget_bytes = std::stoll(fact("BOX_BUDGET_MEMORY_MB")) * 1048576;
        EXPECT_EQ(platform.ram_bytes, budget_bytes);
        EXPECT_NE(shown.find("\n    RAM: " + fact("BOX_BUDGET_MEMORY_MB") + " MB ("),
                  std::string::npos)
            << shown;
        EXPECT_LE(platform.obtain_ram_free_bytes(), budget_bytes);
    }
}

TEST_F(BoxBudgetE2E, CpuUsageIsTheBoxsOwn) {
    // A full budget reads as 1, but for a quota without uptime-view: lxcfs's /proc/uptime counts
    // against whole CPUs.
    double full = fact("BOX_UPTIME_VIEW").empty() ? cpus_ / cpu_count_ : 1.0;
    // Long enough for a window to measure and far below the time limits of both runs, 30 s outside
    // and 60 s inside.
    const int seconds = 4;
    Usage outside = usage_during([&] {
        // On the box's own CPUs, where it would take the box's time if anything could.
        std::vector<std::string> argv = {"taskset", "-c", fact("BOX_BUDGET_CPUSET")};
        auto burn = burners(seconds);
        argv.insert(argv.end(), burn.begin(), burn.end());
        RunResult run =
            run_process(argv, {.environment = {}, .input = std::nullopt, .timeout_s = 30});
        EXPECT_EQ(run.returncode, 0) << run.stderr_data;
    });
    // The same loops as before, now started in the box, so that the place they run in is what
    // differs between the two windows.
    Usage inside = usage_during([&] {
        RunResult run = box_exec(burners(seconds));
        EXPECT_EQ(run.returncode, 0) << run.stderr_data;
    });
    std::cout << fmt::format(
        "box CPU usage with a busy loop per budget CPU outside the box: {:.0f}% (/proc/stat "
        "{:.0f}%), inside: {:.0f}% (/proc/stat {:.0f}%)\n",
        outside.quarvel * 100, outside.proc_stat * 100, inside.quarvel * 100,
        inside.proc_stat * 100);
    // Outside: only the reads themselves (an SSH login each) cost the box anything.
    EXPECT_LT(outside.quarvel, 0.25 * full);
    // The first figure is held against `full`, this one against 1. With a budget of 1.5 on 2 CPUs
    // and no uptime view `full` is 0.75, so the limits for the first are 0.1875 outside and 0.45
    // inside.
    EXPECT_LT(outside.proc_stat, 0.25);
    // Inside: the budget, less what the machine's other work may still take from it.
    EXPECT_GT(inside.quarvel, 0.6 * full);
    EXPECT_GT(inside.proc_stat, 0.6);
}

TEST_F(BoxInspectionE2E, ClockCheckPasses) {
    testkit::ScratchDir dir;
    // Names a file that this test does not create, so no setting from a file takes part in the
    // check.
    ConfigParser ini((dir.path() / "none.ini").string(), ini_definition(), true);
    EXPECT_NO_THROW(_check_time_diff(*root_box_, ini));
}

TEST_F(BoxInspectionE2E, TheRunningInstallationIsFoundWithItsFacts) {
    uninstall_all();
    // Not the 7001 that an installation without --port shows in the last test, so a default can't
    // pass for a port that was really read.
    install("x", {"--port", "7443"});
    Vms vms = running_vms(*sudo_box_);
    EXPECT_EQ(vms.customization, "x");
    EXPECT_EQ(vms.service_script, "x-corvane");
    EXPECT_EQ(vms.dir, "/opt/x/corvane");
    EXPECT_EQ(vms.port, 7443);
    EXPECT_EQ(vms.host, fact("BOX_IP"));
    ASSERT_TRUE(vms.pid);
    // The pid found over the connection must be the one the server's own pid file names.
    EXPECT_EQ(std::to_string(*vms.pid), pid_file_of("x"));
    ASSERT_TRUE(vms.uid);
    EXPECT_EQ(std::to_string(*vms.uid), box_sh("id -u corvane"));
    // The settings directory hangs off the home directory of the server's user, the sixth field of
    // its passwd entry.
    EXPECT_EQ(vms.ini_dir, box_sh("getent passwd corvane | cut -d: -f6") + "/.config/zv_ini");
    // The whole report is compared, so a second installation or an extra line would fail the test.
    EXPECT_EQ(report_, fmt::format("\nDetected Server installation(s):\n"
                                   "    x in /opt/x/corvane (port 7443, pid {}, uid {})\n",
                                   *vms.pid, *vms.uid));
    EXPECT_TRUE(vms.is_up());
}

TEST_F(BoxInspectionE2E, StopThenStartReallyStopAndStartTheServer) {
    uninstall_all();
    install("x");
    Vms before = running_vms(*sudo_box_);
    before.stop(true);
    EXPECT_FALSE(before.is_up());
    // Looks for both process names, so nothing of the server may be left running, whatever is_up
    // says.
    EXPECT_EQ(box_sh("pidof corvane corvane-bin"), "");
    // The stopped installation is still found, which gives another error than a box without any.
    EXPECT_EQ(running_vms_error(*sudo_box_), "Server is not currently running at the box.");

    before.start(true);
    // A new scan is needed because `before` keeps the pid it was made with; the checks below show
    // that it does not follow the restart.
    Vms after = running_vms(*sudo_box_);
    ASSERT_TRUE(after.pid);
    EXPECT_NE(after.pid, before.pid);
    EXPECT_EQ(std::to_string(*after.pid), pid_file_of("x"));
    EXPECT_TRUE(after.is_up());
    EXPECT_FALSE(before.is_up()) << "the old process is gone";
}

TEST_F(BoxInspectionE2E, OverrideMountsTheSettingsFileAndDismountRemovesIt) {
    uninstall_all();
    install("x");
    // Mounting needs root rights, which one login has and the other gets through sudo; both must
    // leave the same result.
    for (BoxConnection* box : {root_box_, sudo_box_}) {
        SCOPED_TRACE(box->is_root ? "root login" : "sudo login");
        Vms vms = running_vms(*box);
        ASSERT_TRUE(vms.ini_dir);
        const std::string ini_dir = *vms.ini_dir;
        // The mount point stands between blanks in /proc/mounts. With them in the pattern a longer
        // path that starts the same does not count.
        const std::string mounted = "grep -c ' " + ini_dir + " ' /proc/mounts";
        vms.dismount_ini_dirs();  // an override left over by an earlier run
        EXPECT_EQ(box_sh(mounted), "0");

        vms.override_ini_config(STREAMING);
        EXPECT_EQ(box_sh(mounted), "1");
        // Read with box_exec, not box_sh, because the final newline is part of what is checked.
        EXPECT_EQ(box_exec({"cat", ini_dir + "/zv_streaming.ini"}).stdout_data,
                  "enableTimeCorrection=0\nunloopCameraPtsWithModulus=10033334\n");
        // The file must belong to the user the server runs as, not to the login that wrote it.
        EXPECT_EQ(box_sh("stat -c %u " + ini_dir + "/zv_streaming.ini"), std::to_string(*vms.uid));
        // `--` stops grep from taking the pattern's leading dash for an option. The count shows
        // one entry in /tmp for the override, and none after the dismount.
        EXPECT_EQ(box_sh("ls /tmp | grep -c -- '-zv_ini$'"), "1");

        vms.dismount_ini_dirs();
        EXPECT_EQ(box_sh(mounted), "0");
        EXPECT_EQ(box_sh("ls /tmp | grep -c -- '-zv_ini$'"), "0");
        // The directory did not exist before the override, so it has to go as well. The next test
        // covers one that did.
        EXPECT_EQ(box_sh("test -e " + ini_dir + " && echo there || echo gone"), "gone");
    }
}

TEST_F(BoxInspectionE2E, DismountKeepsSettingsTheUserHadBefore) {
    uninstall_all();
    install("x");
    Vms vms = running_vms(*sudo_box_);
    ASSERT_TRUE(vms.ini_dir);
    const std::string own_file = *vms.ini_dir + "/own.ini";
    box_exec({"/bin/sh", "-c", "mkdir -p " + *vms.ini_dir + " && echo kept=1 > " + own_file});
    vms.override_ini_config(STREAMING);
    // The mount covers the user's directory, so the file is out of sight but not deleted.
    EXPECT_EQ(box_sh("test -e " + own_file + " && echo visible || echo hidden"), "hidden");
    vms.dismount_ini_dirs();
    EXPECT_EQ(box_sh("cat " + own_file), "kept=1");
    // The file was made as root through the testbed, so it is removed the same way and does not
    // stay behind for later tests.
    box_exec({"rm", "-f", own_file});
}

TEST_F(BoxInspectionE2E, ServerRunningAsRoot) {
    uninstall_all();
    install("x", {"--as-root"});
    Vms vms = running_vms(*sudo_box_);
    EXPECT_EQ(vms.uid, 0);
    // As root the server has its settings under /etc, not under a home directory as with its own
    // user.
    EXPECT_EQ(vms.ini_dir, "/etc/zv_ini");
    vms.override_ini_config(STREAMING);
    EXPECT_EQ(box_sh("grep -c ' /etc/zv_ini ' /proc/mounts"), "1");
    EXPECT_EQ(box_exec({"cat", "/etc/zv_ini/zv_streaming.ini"}).stdout_data,
              "enableTimeCorrection=0\nunloopCameraPtsWithModulus=10033334\n");
    vms.dismount_ini_dirs();
    EXPECT_EQ(box_sh("grep -c ' /etc/zv_ini ' /proc/mounts"), "0");
}

TEST_F(BoxInspectionE2E, CustomizationWithABlankAndAQuote) {
    uninstall_all();
    // The blank and the quote would each break a path put into a shell command without quoting, so
    // finding, stopping and starting all have to quote it properly.
    const std::string customization = "my box's";
    install(customization, {"--port", "7444"});
    Vms vms = running_vms(*sudo_box_);
    EXPECT_EQ(vms.customization, customization);
    EXPECT_EQ(vms.service_script, customization + "-corvane");
    EXPECT_EQ(vms.dir, "/opt/" + customization + "/corvane");
    EXPECT_EQ(vms.port, 7444);
    ASSERT_TRUE(vms.pid);
    // The shell gets '\'' here: close the quoting, add an escaped quote, open it again. The path
    // read is that of "my box's-corvane.pid".
    EXPECT_EQ(std::to_string(*vms.pid), pid_file_of("my box'\\''s"));
    vms.stop(true);
    EXPECT_FALSE(vms.is_up());
    vms.start(true);
    // Scans again, since `vms` still holds the pid of the stopped process.
    EXPECT_TRUE(running_vms(*sudo_box_).is_up());
}

// A Telnet terminal ends lines with CR LF; the facts must come out the same as over SSH.
TEST_F(BoxInspectionE2E, TelnetLoginSeesTheSameFacts) {
    uninstall_all();
    install("x", {"--port", "7445"});
    BoxLoginSettings telnet = login(fact("BOX_SUDO_USER"), fact("BOX_SUDO_PASSWORD"));
    telnet.connect_by_telnet = true;
    telnet.telnet_connection_warning_threshold_ms = 60000;
    // A separate connection for this test, closed when it leaves scope; the shared ones both use
    // SSH.
    auto box = _connect_to_box(telnet, BoxAccessSettings{});

    LinuxDistribution distribution = LinuxDistributionDetector::detect(*box);
    EXPECT_EQ(distribution.name, distribution_->name);
    EXPECT_EQ(distribution.family_name, distribution_->family_name);
    EXPECT_EQ(distribution.version, distribution_->version);
    EXPECT_EQ(distribution.kernel_version, distribution_->kernel_version);
    EXPECT_EQ(distribution.with_systemd, distribution_->with_systemd);

    BoxPlatform over_telnet = BoxPlatform::create(*box, distribution);
    BoxPlatform over_ssh = BoxPlatform::create(*root_box_, *distribution_);
    EXPECT_EQ(over_telnet.ram_bytes, over_ssh.ram_bytes);
    EXPECT_EQ(over_telnet.arch, over_ssh.arch);
    EXPECT_EQ(over_telnet.cpu_count, over_ssh.cpu_count);
    EXPECT_EQ(over_telnet.cpu_features, over_ssh.cpu_features);
    EXPECT_FALSE(over_telnet.have_storages_list_problems);
    // Fatal, because the loop indexes both lists. They are compared by position, so the order must
    // agree too. Free space is left out, since it can change between the two reads.
    ASSERT_EQ(over_telnet.storages_list.size(), over_ssh.storages_list.size());
    for (size_t i = 0; i < over_ssh.storages_list.size(); ++i) {
        EXPECT_EQ(over_telnet.storages_list[i].point, over_ssh.storages_list[i].point);
        EXPECT_EQ(over_telnet.storages_list[i].space_total, over_ssh.storages_list[i].space_total);
    }

    Vms vms = running_vms(*box);
    EXPECT_EQ(vms.service_script, "x-corvane");
    EXPECT_EQ(vms.port, 7445);
    ASSERT_TRUE(vms.pid);
    EXPECT_EQ(std::to_string(*vms.pid), pid_file_of("x"));
    EXPECT_EQ(vms.ini_dir, box_sh("getent passwd corvane | cut -d: -f6") + "/.config/zv_ini");
}

TEST_F(BoxInspectionE2E, NoneTwoAndNotRunningGiveTheirErrors) {
    uninstall_all();
    EXPECT_EQ(running_vms_error(*sudo_box_), "No Server installations found at the box.");
    // With nothing installed there is no report at all, not even its heading.
    EXPECT_EQ(report_, "");

    install("x");
    // Needs its own port, as x already takes 7001.
    install("y", {"--port", "7002"});
    EXPECT_EQ(running_vms_error(*sudo_box_), "More than one Server installation found at the box.");
    // The report comes before the error, so the user sees which installations clash. The pids are
    // left open because they differ from run to run.
    EXPECT_NE(report_.find("\n    x in /opt/x/corvane (port 7001, pid "), std::string::npos)
        << report_;
    EXPECT_NE(report_.find("\n    y in /opt/y/corvane (port 7002, pid "), std::string::npos)
        << report_;

    uninstall("y");
    // Installs x once more over the existing one, this time without starting it. It is found with
    // its directory and port, but pid and uid read N/A.
    install("x", {"--no-start"});
    EXPECT_EQ(running_vms_error(*sudo_box_), "Server is not currently running at the box.");
    EXPECT_EQ(report_,
              "\nDetected Server installation(s):\n"
              "    x in /opt/x/corvane (port 7001, pid N/A, uid N/A)\n");
}

}  // namespace
}  // namespace quarvel
