// Runs one of the npm test peers of tests/peers under Node as a child, with
// the tool URL in QUORVANE_DOOR (never on its command line), and collects
// what it prints.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qv::testing {

// Covers the whole run of a peer, not each wait for output.
inline constexpr auto kPeerTimeLimit = std::chrono::seconds(60);

inline std::filesystem::path peers_folder() {
    // Three steps up from tests/unit/tools/node_peer.h give tests. The path is fixed when
    // compiling, so the source tree must still be in place when the tests run.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "peers";
}

// Empty when the peers are installed, else the reason a test must fail.
inline std::string peers_missing() {
    if (std::filesystem::exists(peers_folder() / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
        return {};
    return "The npm test peers are not installed in " + peers_folder().string() + ": run scripts/install-test-peers";
}

struct PeerRun {
    // Stays -1 when the child never started or was ended by a signal.
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline PeerRun run_node_peer(const std::string& script, const std::vector<std::string>& args, const std::string& door) {
    PeerRun run;
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the four original pipe ends out of the child. The copies that dup2 makes
    // on 1 and 2 do not carry the flag, so they survive the exec.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, peers_folder().c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With group 0 the child leads a new group whose id is its own pid. The kill(-pid) at the time
    // limit therefore also reaches processes the peer started in that group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> argv_text{"node", script};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, which must not change until the spawn is done. The same
    // holds for envp and env_text.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // An inherited QUORVANE_DOOR is left out, so the child finds only the one added below.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("QUORVANE_DOOR=")) env_text.emplace_back(*e);
    env_text.push_back("QUORVANE_DOOR=" + door);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "node", &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ADD_FAILURE() << "node could not be started";
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPeerTimeLimit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // Counts the streams not yet at their end. An end can be seen only because the parent closed
    // its own copies of the write ends above.
    int open = 2;
    while (open > 0) {
        // Rounds down to whole milliseconds, so 0.4 ms left already counts as out of time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the peer " << script << " did not end in time";
            ::kill(-pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A pipe closed with nothing left to read may report only POLLHUP, so POLLIN alone
            // would miss the end. After a poll that timed out no bit is set, and the loop goes
            // back to the deadline check.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Finds something to close only when the loop was left early.
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace qv::testing
