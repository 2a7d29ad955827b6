// The pages the browser tests open: Debian's python3 serving tests/desktop/site
// with `http.server` on the loopback, and a loopback proxy that answers for
// any other name.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Runs python3 children that serve test pages on the loopback. One of the argument lists at the
// end goes to PythonServer, whose constructor picks a port, puts it into the arguments, spawns the
// interpreter and waits until the port accepts connections or the start limit passes. Tests then
// build their links with address(), and the destructor ends the child.
extern char** environ;

namespace qv::testing {

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr auto kServerStartLimit = std::chrono::seconds(15);

inline std::filesystem::path site_folder() { return std::filesystem::path(__FILE__).parent_path().parent_path() / "site"; }

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed so that the child can bind the port itself.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)),
                        .sin_addr = {htonl(INADDR_LOOPBACK)}};
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A python3 child on a free loopback port, ended with the test.
class PythonServer {
public:
    // `arguments` after the interpreter; "{port}" in them is the chosen port.
    explicit PythonServer(std::vector<std::string> arguments) : m_port(free_port()) {
        std::vector<std::string> argv_text{kPython};
        for (auto& argument : arguments) {
            // Only the first "{port}" of an argument is replaced, 6 being its length: with port
            // 40123, "{port}" becomes "40123".
            if (auto at = argument.find("{port}"); at != std::string::npos) argument.replace(at, 6, std::to_string(m_port));
            argv_text.push_back(std::move(argument));
        }
        std::vector<char*> argv;
        // These pointers lead into argv_text, which must not change or go away before the spawn.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // After a failed spawn, -1 skips the wait below and leaves the destructor nothing to end.
        if (::posix_spawn(&m_pid, kPython, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
        while (m_pid > 0 && !port_answers(m_port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!port_answers(m_port)) ADD_FAILURE() << "python3 " << argv_text.back() << " did not start";
    }
    ~PythonServer() {
        // Without this guard, kill with -1 would signal every process the user may signal.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // A copy would end and reap the same child twice.
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;

    int port() const { return m_port; }
    // The slash is added here, so `path` comes without one: "a.html".
    std::string address(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/" + std::string(path);
    }

private:
    int m_port;
    pid_t m_pid = -1;
};

// tests/desktop/site, served as it is.
inline std::vector<std::string> site_server_arguments() {
    // Without --bind, http.server would listen on all interfaces.
    return {"-m", "http.server", "{port}", "--bind", "127.0.0.1", "--directory", site_folder().string()};
}

// A proxy whose every page names the host it was asked for.
inline std::vector<std::string> site_proxy_arguments() {
    return {(std::filesystem::path(__FILE__).parent_path() / "site_proxy.py").string(), "{port}"};
}

}  // namespace qv::testing
