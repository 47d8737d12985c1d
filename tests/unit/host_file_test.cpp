// The host's files as the program uses them, on both hosts: the log's append-only file, a
// file's whole content, unique temporary names, replacing a file by renaming over it, and the
// default permissions of a new file.

#include "quarvel/core/host_file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "quarvel/core/file_reading.h"
#include "quarvel/core/host_temp_file.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/results/atomic_file.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own under the system's temporary directory and removes it
// with all its content afterwards. The random part of the name keeps test processes that run at
// the same time apart.
class HostFiles : public testing::Test {
protected:
    HostFiles() : dir_(fs::temp_directory_path() / ("quarvel-host-file-" + random_name())) {
        fs::create_directories(dir_);
    }
    ~HostFiles() override { fs::remove_all(dir_); }

    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // Sorted because a directory is listed in no particular order. Tests compare the whole list,
    // so a temporary file left behind makes them fail.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            result.push_back(entry.path().filename().string());
        }
        std::sort(result.begin(), result.end());
        return result;
    }

private:
    // Static because the constructor calls it while dir_ is still being initialized.
    static std::string random_name() { return std::to_string(std::random_device()()); }
    fs::path dir_;
};

// Binary mode keeps Windows from translating line ends. A file that can't be opened reads as an
// empty string, so callers compare with text that isn't empty.
std::string content_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

TEST_F(HostFiles, AnAppendingFileStartsEmptyAndKeepsEveryWrite) {
    const std::string path = at("quarvel.log");
    {
        // Leaves content behind for TruncateAppend to find: without it the test couldn't tell
        // emptying the file from merely appending to it.
        HostFile old = HostFile::create(path, HostFile::Creation::Truncate, 0600, "open");
        old.write_all("from an earlier run\n", "write");
    }
    HostFile log = HostFile::create(path, HostFile::Creation::TruncateAppend, 0600, "open");
    EXPECT_TRUE(log.try_write_all("one\n"));
    log.write_all("two\n", "write");
    log.close();
    EXPECT_FALSE(log);
    EXPECT_EQ(content_of(path), "one\ntwo\n");
}

TEST_F(HostFiles, ReadsAWholeFileAndTellsAMissingOne) {
    const std::string path = at("big.bin");
    // Since 7 is odd, i * 7 runs through all 256 byte values, among them zero bytes and line ends.
    // A read that stops at a zero or translates line ends would give a different string.
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7);
    }
    // The HostFile is a temporary that ends with this statement, so no object holds the file when
    // it is read back.
    HostFile::create(path, HostFile::Creation::Truncate, 0644, "open").write_all(big, "write");
    EXPECT_EQ(read_whole_file(path, "the file"), big);
    EXPECT_EQ(read_whole_file(at("missing"), "the file"), std::nullopt);
    // A missing directory on the way counts as a missing file too, not as an error.
    EXPECT_EQ(read_whole_file(at("no-dir/missing"), "the file"), std::nullopt);
}

TEST_F(HostFiles, UniqueFilesGetTheirOwnNamesAndReplaceTakesTheirPlace) {
    std::string first;
    std::string second;
    // Both calls get the same beginning of a name and report the path they chose through the
    // second argument. Neither file is removed before the names are compared, so they have to
    // differ.
    HostFile a = HostFile::create_unique(at("results.json."), first, "create");
    HostFile b = HostFile::create_unique(at("results.json."), second, "create");
    EXPECT_NE(first, second);
    // Searching backwards from position 0 can match only there, so this checks that the path
    // starts with the given text.
    EXPECT_EQ(first.rfind(at("results.json."), 0), 0u) << first;
    a.write_all("new", "write");
    // Windows can refuse to rename or delete a file that is still open, so both are closed before
    // that.
    a.close();
    b.close();
    // The old content is longer than the new, so a replacement that wrote over it in place would
    // leave a tail to be seen.
    HostFile::create(at("results.json"), HostFile::Creation::Truncate, 0644, "open")
        .write_all("old, longer", "write");
    replace_file(first, at("results.json"), "replace");
    remove_file(second);
    remove_file(at("never-there"));
    EXPECT_EQ(names(), std::vector<std::string>{"results.json"});
    EXPECT_EQ(content_of(at("results.json")), "new");
}

#ifdef _WIN32
// A reader holding the old file without sharing its deletion blocks the rename while it holds
// it: a short hold is waited out, a hold that lasts is the caller's error.
TEST_F(HostFiles, ReplaceWaitsOutAShortHoldOfTheOldFile) {
    const std::string target = at("results.json");
    write_file_atomically(target, "old");
    auto hold = [&] {
        return CreateFileW(std::filesystem::path(target).wstring().c_str(), GENERIC_READ,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    HANDLE held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The handle is closed from another thread because the write below blocks this one while it
    // waits for the hold to end.
    std::thread release([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        CloseHandle(held);
    });
    write_file_atomically(target, "new");
    release.join();
    EXPECT_EQ(content_of(target), "new");

    // This time the handle stays open until the call has given up. The failed write must leave the
    // old content in place and take its temporary file away, which the list of names shows.
    held = hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_THROW(write_file_atomically(target, "newer"), SystemError);
    CloseHandle(held);
    EXPECT_EQ(content_of(target), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"results.json"});
}
#endif

#ifndef _WIN32
// The umask as the kernel shows it, read without touching it.
mode_t umask_of_this_process() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            // For a line such as "Umask:\t0022", substr(6) drops the label, stoul skips the tab,
            // and base 8 turns 0022 into 18, the value of the octal literal 022.
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    ADD_FAILURE() << "no Umask line in /proc/self/status";
    return 0;
}

// Setting the umask, even for a moment, would hand the temporary one to a child that another
// thread starts meanwhile. A child process of the test takes the default permissions under a
// seccomp filter that kills it at any umask(2); the file still gets them.
TEST_F(HostFiles, DefaultPermissionsComeFromTheUmaskWithoutEverSettingIt) {
    std::string path;
    // Created before the fork, so the child inherits the open file and the parent can look at the
    // permissions the child gave it.
    HostFile file = HostFile::create_unique(at("results.json."), path, "create");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Loads the number of the system call and compares it with umask. If equal, the jump skips
        // 0 instructions and reaches the kill; if not, it skips 1 and reaches the allow.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_umask, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without privileges the kernel accepts a filter only after no_new_privs is set, hence the
        // order. Exit code 77 tells the parent that the filter couldn't be installed, which skips
        // the test instead of failing it.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(77);
        }
        // The child must leave through _exit: returning would run the fixture's destructor, which
        // deletes the directory the parent still needs, and would carry on with the rest of the
        // tests in a second process.
        file.take_default_permissions();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no seccomp filters here";
    }
    // A call to umask ends the child by a signal, so WIFEXITED is false and the message gives the
    // signal's number.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // With a umask of 022 this expects 0666 & ~022 = 0644. The 0777 drops the file type bits that
    // st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~umask_of_this_process());
}
#endif

TEST_F(HostFiles, FailuresAreSystemErrorsInTheCallersWords) {
    try {
        HostFile::create(at("no-dir/x"), HostFile::Creation::Truncate, 0644,
                         "Unable to open the log file");
        FAIL() << "no error";
    } catch (const SystemError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unable to open the log file: ", 0), 0u) << e.what();
    }
    // An empty name gives the test's directory itself, which exists and can be written to, so
    // there is nothing to report.
    EXPECT_EQ(directory_not_writable(at("")), std::nullopt);
    EXPECT_THROW(write_file_atomically(at("no-dir/r.json"), "x"), SystemError);
    // The failed calls left no file behind and didn't create the missing directory either.
    EXPECT_TRUE(names().empty());
}

TEST_F(HostFiles, ATemporaryFileHoldsItsTextUntilItGoes) {
    std::string path;
    {
        HostTempFile temp("line one\nline two\n", "quarvel-test-");
        // The path is copied out because it has to outlive the object whose end is being tested.
        path = temp.path();
        EXPECT_EQ(content_of(path), "line one\nline two\n");
    }
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace quarvel
