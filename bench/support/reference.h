// A reference program timed beside the program's own code: run once per
// iteration with its output thrown away, waited for to its end.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace qv::bench {

// `words` are the program (found on PATH) and its arguments. `output` takes
// its standard output: a real file where /dev/null would change what the
// program does (GNU grep stops at its first match when nobody reads it).
inline void time_reference_program(benchmark::State& state, std::vector<std::string> words,
                                   const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError((words[0] + " could not start").c_str());
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace qv::bench
