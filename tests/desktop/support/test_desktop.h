// A desktop of a test's own: an Xvfb of its own size and a D-Bus session
// bus of its own (the accessibility bus is started on it when first asked
// for), with the environment that points a program at them, and the child
// programs the test runs there (zenity, xterm, openbox, xdotool). All of
// them end with the object; a wait that runs out throws, and a process that
// outlives its kill ends the test binary, so none is left behind.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qv::testing {

using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr auto kDesktopStartLimit = std::chrono::seconds(15);
inline constexpr auto kDesktopEndLimit = std::chrono::seconds(5);

namespace desktop_detail {

// Is any process of group `group` still running (zombies do not count)?
inline bool group_running(pid_t group) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return ::kill(-group, 0) == 0;
    bool running = false;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after its ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0, process_group = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &parent, &process_group) != 3) continue;
        if (process_group == group && state != 'Z' && state != 'X') {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}

// Ends the whole process group of `pid` (its leader): TERM, then KILL;
// aborts when it does not end, since a test must leave nothing behind.
inline void end_group(pid_t pid, const char* what) {
    if (pid <= 0) return;
    auto reaped_and_gone = [&](std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool reaped = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!reaped) {
                const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
                // ECHILD: the leader was reaped already, and only the rest of its group is left.
                reaped = ended == pid || (ended < 0 && errno == ECHILD);
            }
            if (reaped && !group_running(pid)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ::kill(-pid, SIGTERM);
    if (reaped_and_gone(kDesktopEndLimit / 2)) return;
    ::kill(-pid, SIGKILL);
    if (reaped_and_gone(kDesktopEndLimit)) return;
    std::fprintf(stderr, "test desktop: %s (process group %d) did not end\n", what, static_cast<int>(pid));
    std::abort();
}

// Reads from `fd` until `done` accepts what came, the end of the stream or
// the deadline; nothing on the deadline.
template <typename Done>
std::optional<std::string> read_until(int fd, std::chrono::steady_clock::time_point deadline, Done done) {
    std::string text;
    for (;;) {
        if (done(text)) return text;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The environment of this process with `changes` applied (an empty value removes the name).
inline std::vector<std::string> environment_with(const EnvList& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes) replaced = replaced || change.first == name;
        if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        if (!value.empty()) entries.push_back(name + "=" + value);
    return entries;
}

// Starts `argv` in a process group of its own; `keep_fd` stays open in the
// child under the same number, `out_fd` (if not -1) becomes its standard output.
inline pid_t spawn(const std::vector<std::string>& argv, const EnvList& env, int keep_fd = -1, int out_fd = -1) {
    std::vector<std::string> entries = environment_with(env);
    std::vector<char*> env_pointers;
    for (auto& entry : entries) env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);
    std::vector<char*> arg_pointers;
    for (const auto& arg : argv) arg_pointers.push_back(const_cast<char*>(arg.c_str()));
    arg_pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("test desktop: fork failed: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        ::setpgid(0, 0);
        if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
        if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
            if (out_fd < 0) ::dup2(null_fd, STDOUT_FILENO);
        }
        ::execvpe(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
}

}  // namespace desktop_detail

// A program the test started on its desktop; ended with the object.
class DesktopChild {
public:
    DesktopChild(const std::vector<std::string>& argv, const EnvList& env, bool capture_output) {
        int pipe_fds[2] = {-1, -1};
        if (capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("test desktop: no pipe for " + argv.front());
        m_name = argv.front();
        m_pid = desktop_detail::spawn(argv, env, -1, pipe_fds[1]);
        if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
        m_out = pipe_fds[0];
    }
    ~DesktopChild() {
        if (m_out >= 0) ::close(m_out);
        if (!m_ended) desktop_detail::end_group(m_pid, m_name.c_str());
    }
    DesktopChild(const DesktopChild&) = delete;
    DesktopChild& operator=(const DesktopChild&) = delete;

    pid_t pid() const { return m_pid; }

    // Its standard output up to its end, and its exit status; throws when it
    // does not end within `limit`.
    std::pair<std::string, int> output_and_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto out = desktop_detail::read_until(m_out, deadline, [](const std::string&) { return false; });
        if (!out) throw std::runtime_error("test desktop: " + m_name + " gave no end of output in time");
        return {*out, wait_exit(deadline)};
    }

    // Its exit status; throws when it does not end within `limit`.
    int wait(std::chrono::milliseconds limit) { return wait_exit(std::chrono::steady_clock::now() + limit); }

private:
    int wait_exit(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_ended = true;
                // Anything it left in its group goes too.
                desktop_detail::end_group(m_pid, m_name.c_str());
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("test desktop: " + m_name + " did not end in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string m_name;
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_ended = false;
};

class TestDesktop {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        int depth = 24;
        // More arguments for Xvfb, such as "-extension" "MIT-SHM" to leave one out.
        std::vector<std::string> server_arguments = {};
    };

    TestDesktop() : TestDesktop(Options{}) {}
    explicit TestDesktop(Options options) : m_options(options) {
        std::string base = (std::filesystem::temp_directory_path() / "quorvane-desktop-XXXXXX").string();
        if (!::mkdtemp(base.data())) throw std::runtime_error("test desktop: no temporary folder");
        m_folder = base;
        try {
            start_display();
            start_bus();
        } catch (...) {
            end_all();
            throw;
        }
    }
    ~TestDesktop() { end_all(); }
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    const std::string& display() const { return m_display; }
    const std::string& bus_address() const { return m_bus_address; }
    const std::filesystem::path& folder() const { return m_folder; }
    int width() const { return m_options.width; }
    int height() const { return m_options.height; }

    // DISPLAY and DBUS_SESSION_BUS_ADDRESS for a program of this desktop,
    // the outer session's accessibility bus and Wayland left out.
    EnvList env() const {
        return {{"DISPLAY", m_display},
                {"DBUS_SESSION_BUS_ADDRESS", m_bus_address},
                {"AT_SPI_BUS_ADDRESS", ""},
                {"WAYLAND_DISPLAY", ""},
                {"XDG_SESSION_TYPE", "x11"}};
    }

    // Starts a program on this desktop; `more` comes on top of env().
    std::unique_ptr<DesktopChild> start(const std::vector<std::string>& argv, const EnvList& more = {},
                                        bool capture_output = false) const {
        EnvList all = env();
        all.insert(all.end(), more.begin(), more.end());
        return std::make_unique<DesktopChild>(argv, all, capture_output);
    }

    // Runs a short program to its end and gives its output; throws when it
    // fails or takes longer than `limit`.
    std::string run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto child = start(argv, {}, true);
        auto [out, status] = child->output_and_exit(limit);
        if (status != 0)
            throw std::runtime_error("test desktop: " + argv.front() + " ended with status " + std::to_string(status));
        return out;
    }

    // Starts openbox and waits until it manages the screen; throws when it
    // does not within `limit`.
    std::unique_ptr<DesktopChild> start_window_manager(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        auto openbox = start({"openbox", "--sm-disable"});
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto check = start({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {}, true);
            auto [out, status] = check->output_and_exit(std::chrono::seconds(10));
            if (status == 0 && out.find("window id") != std::string::npos) return openbox;
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("test desktop: openbox did not manage the screen in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    // Starts the disabled test `name` of this test binary on this desktop:
    // a helper that must run in a process of its own.
    std::unique_ptr<DesktopChild> start_helper_test(const std::string& name, const EnvList& more = {},
                                                    bool capture_output = false) const {
        return start({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + name}, more,
                     capture_output);
    }

    // The accessibility bus of this desktop's session, started on first ask.
    std::string accessibility_bus() const {
        std::string reply = run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                 "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"},
                                std::chrono::seconds(15));
        // The reply reads ('unix:path=...,guid=...',)
        const auto first = reply.find('\'');
        const auto last = reply.rfind('\'');
        if (first == std::string::npos || last <= first)
            throw std::runtime_error("test desktop: no accessibility bus: " + reply);
        return reply.substr(first + 1, last - first - 1);
    }

private:
    void start_display() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("test desktop: no pipe for Xvfb");
        const std::string screen = std::to_string(m_options.width) + "x" + std::to_string(m_options.height) + "x" +
                                   std::to_string(m_options.depth);
        std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                      "-nolisten", "tcp"};
        argv.insert(argv.end(), m_options.server_arguments.begin(), m_options.server_arguments.end());
        m_xvfb = desktop_detail::spawn(argv, {}, fds[1]);
        ::close(fds[1]);
        auto number = desktop_detail::read_until(fds[0], std::chrono::steady_clock::now() + kDesktopStartLimit,
                                                 [](const std::string& text) { return text.find('\n') != std::string::npos; });
        ::close(fds[0]);
        if (!number || number->find('\n') == std::string::npos)
            throw std::runtime_error("test desktop: Xvfb did not say its display in time");
        m_display = ":" + number->substr(0, number->find('\n'));
    }

    void start_bus() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("test desktop: no pipe for dbus-daemon");
        // Services the bus starts (the accessibility bus) belong to this display.
        m_bus = desktop_detail::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--address=unix:path=" + (m_folder / "bus").string(),
                                       "--print-address=" + std::to_string(fds[1])},
                                      {{"DISPLAY", m_display}, {"DBUS_SESSION_BUS_ADDRESS", ""},
                                       {"AT_SPI_BUS_ADDRESS", ""}, {"WAYLAND_DISPLAY", ""}},
                                      fds[1]);
        ::close(fds[1]);
        auto address = desktop_detail::read_until(fds[0], std::chrono::steady_clock::now() + kDesktopStartLimit,
                                                  [](const std::string& text) { return text.find('\n') != std::string::npos; });
        ::close(fds[0]);
        if (!address || address->find('\n') == std::string::npos)
            throw std::runtime_error("test desktop: dbus-daemon did not say its address in time");
        m_bus_address = address->substr(0, address->find('\n'));
    }

    void end_all() {
        desktop_detail::end_group(m_bus, "dbus-daemon");
        desktop_detail::end_group(m_xvfb, "Xvfb");
        m_bus = m_xvfb = -1;
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }

    Options m_options;
    std::filesystem::path m_folder;
    pid_t m_xvfb = -1;
    pid_t m_bus = -1;
    std::string m_display;
    std::string m_bus_address;
};

}  // namespace qv::testing
