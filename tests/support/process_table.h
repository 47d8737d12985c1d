#pragma once
// What /proc says about processes and descriptors: for the tests that check that no child
// is left behind (running or zombie) and no descriptor leaks. Header-only, so that the
// test programs (which link no test library) can include it too.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::testkit {

struct ProcessEntry {
    pid_t pid = 0;
    char state = '?';  // R, S, D, Z, T, ...
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

// One process from /proc/<pid>/stat; none when it does not exist (any more).
inline std::optional<ProcessEntry> process_entry(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) {
        return std::nullopt;
    }
    // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    ProcessEntry entry;
    entry.pid = pid;
    std::istringstream rest(text.substr(close + 1));
    rest >> entry.state >> entry.ppid >> entry.pgrp;
    return entry;
}

inline std::vector<ProcessEntry> process_table() {
    std::vector<ProcessEntry> table;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* item = readdir(dir)) {
            std::string name = item->d_name;
            if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
                if (auto entry = process_entry(static_cast<pid_t>(std::atol(name.c_str())))) {
                    table.push_back(*entry);
                }
            }
        }
        closedir(dir);
    }
    return table;
}

// Children of `parent` (by default: of this process), zombies included.
inline std::vector<ProcessEntry> children_of(pid_t parent = getpid()) {
    std::vector<ProcessEntry> children;
    for (const auto& entry : process_table()) {
        if (entry.ppid == parent) {
            children.push_back(entry);
        }
    }
    return children;
}

inline std::vector<pid_t> zombie_children(pid_t parent = getpid()) {
    std::vector<pid_t> zombies;
    for (const auto& entry : children_of(parent)) {
        if (entry.state == 'Z') {
            zombies.push_back(entry.pid);
        }
    }
    return zombies;
}

// A process that has ended: gone, or a zombie nobody has collected yet (an orphan whose
// new parent, such as a container's first process, may never collect it).
inline bool process_dead(pid_t pid) {
    auto entry = process_entry(pid);
    return !entry || entry->state == 'Z' || entry->state == 'X';
}

// Members of a process group that still run (zombies do not count).
inline std::vector<pid_t> live_group_members(pid_t pgrp) {
    std::vector<pid_t> members;
    for (const auto& entry : process_table()) {
        if (entry.pgrp == pgrp && entry.state != 'Z' && entry.state != 'X') {
            members.push_back(entry.pid);
        }
    }
    return members;
}

// This process's open descriptors, without the one used to list them.
inline std::vector<int> open_fds() {
    std::vector<int> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* item = readdir(dir)) {
            if (item->d_name[0] != '.') {
                int fd = std::atoi(item->d_name);
                if (fd != dirfd(dir)) {
                    fds.push_back(fd);
                }
            }
        }
        closedir(dir);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

}  // namespace quarvel::testkit
