/*
 * Holds the calling thread in a small command loop on the console until the user continues or
 * input ends. Each turn of run_debug_prompt takes a line from read_command, and print_status
 * answers from /proc with the process's own counts and its direct children. Prompts and answers go
 * to the error console, while the log records the pause and the resumption.
 */
#include "quarvel/core/debug_prompt.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quarvel/core/console.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"

namespace quarvel {
namespace {

// An error ends the count early, so a directory that cannot be opened counts as 0.
size_t count_entries(const std::filesystem::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

void print_status() {
    // The descriptor count includes the one the directory iterator itself holds open.
    console::err() << "  pid " << ::getpid() << ", threads " << count_entries("/proc/self/task")
                   << ", open descriptors " << count_entries("/proc/self/fd") << "\n";
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat_file(it->path() / "stat");
        std::string stat;
        std::getline(stat_file, stat);
        auto close_paren = stat.rfind(')');
        // A process that ended since it was listed leaves stat empty, and is skipped here.
        if (close_paren == std::string::npos) {
            continue;
        }
        // The name in parentheses may itself hold spaces or ')', so parsing starts after the last
        // one: "42 (a) b) S 7" gives state S and ppid 7.
        std::istringstream rest(stat.substr(close_paren + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) {
            console::err() << "  child " << name << " " << stat.substr(0, close_paren + 1) << "\n";
        }
    }
}

// Reads one line from the console; empty on end of input.
std::string read_command() {
    std::string line;
    for (;;) {
        if (!wait_readable(STDIN_FILENO, std::nullopt)) {
            continue;
        }
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) {
            // A read error counts as end of input. With nothing typed it means continue, so a
            // closed input cannot keep the prompt looping.
            return line.empty() ? "continue" : line;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

}  // namespace

void run_debug_prompt() {
    log::write("Paused by SIGUSR1 for debugging.");
    console::err() << "\nQuarvel paused (SIGUSR1). Commands: status, continue (or end of input).\n";
    for (;;) {
        console::err() << "(quarvel-debug) " << std::flush;
        std::string command = read_command();
        if (command == "c" || command == "continue") {
            break;
        }
        if (command == "s" || command == "status") {
            print_status();
        } else if (!command.empty()) {
            console::err() << "  Unknown command '" << command
                           << "'. Commands: status, continue.\n";
        }
    }
    console::err() << "Resuming.\n";
    log::write("Resumed after debugging pause.");
}

}  // namespace quarvel
