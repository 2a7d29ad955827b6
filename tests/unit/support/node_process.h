// Node programs kept running beside a test or a benchmark: started in a
// process group of their own, ended with it. No test framework needed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qv::testing {

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

struct NodeProcess {
    pid_t pid = 0;     // 0 when it did not start
    int input = -1;    // its standard input, when asked for
    int output = -1;   // its standard output, when asked for
};

struct NodeOptions {
    std::filesystem::path folder;
    std::vector<std::string> arguments;
    std::vector<std::string> extra_env;  // NAME=value, after the test's own
    bool with_input = false;             // else it reads the null device
    bool with_output = false;            // else its output goes nowhere
};

// `node arguments...` in `folder`, leading a process group of its own; its
// error output goes nowhere.
inline NodeProcess start_node(const NodeOptions& options) {
    NodeProcess started;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if ((options.with_input && ::pipe2(in, O_CLOEXEC) != 0) || (options.with_output && ::pipe2(out, O_CLOEXEC) != 0))
        return started;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.with_input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.with_output) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> argv_text{"node"};
    argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), options.extra_env.begin(), options.extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&started.pid, "node", &actions, &attributes, argv.data(), envp.data()) != 0) started.pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (options.with_input) {
        ::close(in[0]);
        started.input = in[1];
    }
    if (options.with_output) {
        ::close(out[1]);
        started.output = out[0];
    }
    return started;
}

// Kills the whole group and reaps its leader.
inline void end_node(NodeProcess& process) {
    if (process.input >= 0) ::close(process.input);
    if (process.output >= 0) ::close(process.output);
    process.input = process.output = -1;
    if (process.pid > 0) {
        ::kill(-process.pid, SIGKILL);
        ::waitpid(process.pid, nullptr, 0);
    }
    process.pid = 0;
}

}  // namespace qv::testing
