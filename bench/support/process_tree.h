// The processes a benchmark started, read from /proc: the whole tree below
// one process, and what one of them is and holds.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>
#include <vector>

namespace qv::bench {

// Calls `visit` with the /proc folder of each of `pid`'s threads.
template <class F>
void for_each_thread(pid_t pid, F visit) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') visit(tasks + "/" + entry->d_name);
    ::closedir(dir);
}

// `pid` and all its descendants, including children started by any of its
// threads (each thread has its own list of children).
inline std::vector<pid_t> process_tree(pid_t pid) {
    std::vector<pid_t> tree;
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        pid_t current = pending.back();
        pending.pop_back();
        tree.push_back(current);
        for_each_thread(current, [&](const std::string& thread) {
            std::ifstream children(thread + "/children");
            for (pid_t child; children >> child;) pending.push_back(child);
        });
    }
    return tree;
}

// The process's command name as the system keeps it (at most 15 bytes).
inline std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Resident memory of the process that belongs to no file, in KiB: what it
// allocated itself. Pages of its libraries, which the system may drop and
// read again at any time, do not count. 0 when the process is gone.
inline long anonymous_memory_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.starts_with("Anonymous:")) return std::stol(line.substr(10));
    return 0;
}

}  // namespace qv::bench
