// A real Secret Service for tests: gnome-keyring-daemon with a fresh
// keyring folder, on a private D-Bus bus that this test process starts and
// makes its session bus. The tests never reach the secret keeper of the
// session they were started in, which may hold the developer's real keys,
// and test processes that run in parallel never share one service.
#pragma once

#include "support/temp_dir.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv::testing {

// How long the bus or the keyring may take to come up or go away.
inline constexpr auto kSecretServiceStartLimit = std::chrono::seconds(15);
inline constexpr auto kChildStopLimit = std::chrono::seconds(5);
inline constexpr auto kSecretServicePoll = std::chrono::milliseconds(10);
// The test keyring's password, known to this test only.
inline constexpr std::string_view kTestKeyringPassword = "quorvane-test";

// A D-Bus session is the runner's sign that the D-Bus tests should run
// (scripts/run-tests runs every test under dbus-run-session).
inline bool has_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

// A child process, ended by its own pid when this goes away.
class TestChild {
public:
    TestChild() = default;
    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;
    ~TestChild() { stop(); }

    // `fds` pairs one of our descriptors with the number the child sees. The
    // child is told to end when this thread ends, so that a test that crashes
    // leaves no daemon behind.
    bool start(std::vector<std::string> argv, std::vector<std::string> env, std::vector<std::pair<int, int>> fds) {
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only calls that are safe between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            for (auto [ours, theirs] : fds) ::dup2(ours, theirs);
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        return m_pid > 0;
    }

    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + kChildStopLimit;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(kSecretServicePoll);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

inline std::vector<std::string> child_path_env() {
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    return env;
}

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process's private session bus. GIO makes the session connection once
// per process, so the bus is started once and kept until the process ends.
class TestSessionBus {
public:
    static TestSessionBus& instance() {
        static TestSessionBus bus;
        return bus;
    }

    const std::optional<std::string>& failure() const { return m_failure; }
    const std::string& address() const { return m_address; }
    GDBusConnection* connection() const { return m_connection; }

private:
    TestSessionBus() { m_failure = start(); }
    ~TestSessionBus() {
        if (m_connection) g_object_unref(m_connection);
        m_daemon.stop();
    }

    std::optional<std::string> start() {
        const auto config = m_dir / "bus.conf";
        // No service folders: nothing is started on demand, so a missing
        // keyring stays missing.
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << m_dir.path().string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe for the bus address";
        int log = ::open((m_dir / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool started = m_daemon.start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
                                      child_path_env(), {{pipe_fds[1], 3}, {log, 1}, {log, 2}});
        ::close(pipe_fds[1]);
        ::close(log);
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + kSecretServiceStartLimit;
        while (started && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{pipe_fds[0], POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[512];
            ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipe_fds[0]);
        if (!started) return "dbus-daemon could not start";
        if (line.find('\n') == std::string::npos) return "dbus-daemon gave no address: " + file_text(m_dir / "bus.log");
        m_address = line.substr(0, line.find('\n'));

        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
        GError* error = nullptr;
        m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_connection) {
            std::string reason = error ? error->message : "unknown";
            if (error) g_error_free(error);
            return "the private bus did not answer: " + reason;
        }
        // A session connection made earlier in this process would still lead
        // to the outer session's keeper: refuse rather than touch it.
        const char* guid = g_dbus_connection_get_guid(m_connection);
        if (!guid || m_address.find(std::string("guid=") + guid) == std::string::npos)
            return "this process was already on another session bus, whose secret keeper the tests must not touch";
        return std::nullopt;
    }

    TempDir m_dir;
    TestChild m_daemon;
    std::string m_address;
    GDBusConnection* m_connection = nullptr;
    std::optional<std::string> m_failure;
};

// gnome-keyring-daemon on the private bus, with a login keyring of its own
// that is made, unlocked and set as the default collection at start.
class TestKeyring {
public:
    TestKeyring() { m_failure = start(); }
    ~TestKeyring() { stop(); }

    const std::optional<std::string>& failure() const { return m_failure; }

    // Locks every collection, as the desktop does when the screen locks.
    bool lock_all() {
        GVariant* collections = call("org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"));
        if (!collections) return false;
        GVariant* inner = nullptr;
        g_variant_get(collections, "(v)", &inner);
        GVariant* locked = call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(@ao)", inner));
        g_variant_unref(inner);
        g_variant_unref(collections);
        if (!locked) return false;
        g_variant_unref(locked);
        return true;
    }

    // Stops the daemon and starts it again on the same keyring folder, as
    // after a new login: what it kept is still there.
    bool restart() {
        stop();
        m_failure = start();
        return !m_failure;
    }

    // Ends the daemon and waits until its bus name is free again.
    void stop() {
        m_daemon.stop();
        if (!bus()) return;
        auto deadline = std::chrono::steady_clock::now() + kSecretServiceStartLimit;
        while (service_owned() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kSecretServicePoll);
    }

private:
    static GDBusConnection* bus() { return TestSessionBus::instance().connection(); }

    std::optional<std::string> start() {
        if (auto failed = TestSessionBus::instance().failure()) return failed;
        for (const char* sub : {"data", "run", "home"}) std::filesystem::create_directories(m_dir / sub);
        std::filesystem::permissions(m_dir / "run", std::filesystem::perms::owner_all);
        std::vector<std::string> env = child_path_env();
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + TestSessionBus::instance().address());
        env.push_back("XDG_DATA_HOME=" + (m_dir / "data").string());
        env.push_back("XDG_RUNTIME_DIR=" + (m_dir / "run").string());
        env.push_back("HOME=" + (m_dir / "home").string());
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return "no pipe for the keyring password";
        int log = ::open((m_dir / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // --unlock reads the login keyring's password from standard input and
        // makes that keyring when it is missing; an empty password makes none.
        bool started = m_daemon.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                                       "--control-directory=" + (m_dir / "run/keyring").string()},
                                      env, {{input[0], 0}, {log, 1}, {log, 2}});
        ::close(input[0]);
        ::close(log);
        if (started) (void)!::write(input[1], kTestKeyringPassword.data(), kTestKeyringPassword.size());
        ::close(input[1]);
        if (!started) return "gnome-keyring-daemon could not start";
        auto deadline = std::chrono::steady_clock::now() + kSecretServiceStartLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (default_collection_ready()) return std::nullopt;
            std::this_thread::sleep_for(kSecretServicePoll);
        }
        return "gnome-keyring-daemon did not come up: " + file_text(m_dir / "keyring.log");
    }

    static bool service_owned() {
        GVariant* owned = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", "org.freedesktop.secrets"),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                      nullptr);
        if (!owned) return false;
        gboolean has_owner = FALSE;
        g_variant_get(owned, "(b)", &has_owner);
        g_variant_unref(owned);
        return has_owner;
    }

    static bool default_collection_ready() {
        if (!service_owned()) return false;
        GVariant* alias = call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
        if (!alias) return false;
        const char* path = nullptr;
        g_variant_get(alias, "(&o)", &path);
        bool ready = path && std::string_view(path) != "/";
        g_variant_unref(alias);
        return ready;
    }

    static GVariant* call(const char* interface, const char* method, GVariant* args) {
        return g_dbus_connection_call_sync(bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets", interface,
                                           method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                                           nullptr);
    }

    TempDir m_dir;
    TestChild m_daemon;
    std::optional<std::string> m_failure;
};

}  // namespace qv::testing

// Skips the test when the process runs in no D-Bus session at all.
#define QV_SKIP_WITHOUT_DBUS()                                                                      \
    do {                                                                                            \
        if (!::qv::testing::has_session_bus())                                                      \
            GTEST_SKIP() << "No D-Bus session bus: run the tests with `make test`, or under "       \
                            "`dbus-run-session -- <build>/unit_tests`";                             \
    } while (false)
