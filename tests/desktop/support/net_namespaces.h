// Network namespaces for the desktop roads that need more than one address
// of the tailnet range: two namespaces joined by a veth pair, and a scope
// that runs this thread (and what it starts) inside one of them.
#pragma once

#include "support/temp_dir.h"
#include "support/test_desktop.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace qv::testing {

inline constexpr auto kNetToolLimit = std::chrono::seconds(20);

// A tool run to its end: its standard output, and whether it ended with 0.
inline std::pair<std::string, bool> run_tool(const std::vector<std::string>& argv, const EnvList& env = {},
                                             std::chrono::milliseconds limit = kNetToolLimit) {
    DesktopChild child(argv, env, true);
    auto [out, status] = child.output_and_exit(limit);
    return {out, status == 0};
}

// A login keyring of a test's own, made and unlocked with a fixed password,
// so the program's tokens and keys are locked as on a desktop.
class LoginKeyring {
public:
    LoginKeyring() {
        for (const char* sub : {"run", "data", "home"}) std::filesystem::create_directories(m_dir / sub);
        std::filesystem::permissions(m_dir / "run", std::filesystem::perms::owner_all);
    }
    // Starts its daemon on `desktop`; --unlock reads the password from standard input.
    [[nodiscard]] std::unique_ptr<DesktopChild> start(const TestDesktop& desktop) const {
        return desktop.start({"sh", "-c",
                              "printf %s test-keyring | exec gnome-keyring-daemon --foreground --unlock "
                              "--components=secrets"},
                             {{"HOME", (m_dir / "home").string()},
                              {"XDG_RUNTIME_DIR", (m_dir / "run").string()},
                              {"XDG_DATA_HOME", (m_dir / "data").string()}});
    }
    // The desktop's environment for a program that uses this keyring.
    [[nodiscard]] EnvList program_env(const TestDesktop& desktop) const {
        EnvList env = desktop.env();
        env.emplace_back("XDG_RUNTIME_DIR", (m_dir / "run").string());
        return env;
    }

private:
    TempDir m_dir;
};

// Waits until the bus of `env` has a Secret Service; false at the limit.
inline bool secret_service_up(const EnvList& env) {
    const auto deadline = std::chrono::steady_clock::now() + kNetToolLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto [out, ok] = run_tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                   "org.freedesktop.secrets"},
                                  env);
        if (ok && out.find("true") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline void must_run(const std::vector<std::string>& argv) {
    auto [out, ok] = run_tool(argv);
    if (ok) return;
    std::string text;
    for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
    throw std::runtime_error(text + " failed: " + out);
}

// Two namespaces "qv-{first}-{pid}" and "qv-{second}-{pid}", each with its
// end of one veth pair at the given address (a /24) and its loopback up.
class TwoNamespaces {
public:
    TwoNamespaces(const std::string& first, const char* first_address, const std::string& second,
                  const char* second_address) :
        m_first("qv-" + first + "-" + std::to_string(::getpid())),
        m_second("qv-" + second + "-" + std::to_string(::getpid())) {
        const std::string tag = std::to_string(::getpid());
        const std::string near = "qv" + first.substr(0, 1) + tag, far = "qv" + second.substr(0, 1) + tag;
        must_run({"ip", "netns", "add", m_first});
        m_made = true;
        must_run({"ip", "netns", "add", m_second});
        must_run({"ip", "link", "add", near, "type", "veth", "peer", "name", far});
        must_run({"ip", "link", "set", near, "netns", m_first});
        must_run({"ip", "link", "set", far, "netns", m_second});
        for (const auto& [space, link, address] :
             {std::tuple{m_first, near, first_address}, std::tuple{m_second, far, second_address}}) {
            must_run({"ip", "-n", space, "addr", "add", std::string(address) + "/24", "dev", link});
            must_run({"ip", "-n", space, "link", "set", link, "up"});
            must_run({"ip", "-n", space, "link", "set", "lo", "up"});
        }
    }
    ~TwoNamespaces() {
        if (!m_made) return;
        // Deleting a namespace takes its end of the veth pair, and so the pair.
        (void)run_tool({"ip", "netns", "del", m_first});
        (void)run_tool({"ip", "netns", "del", m_second});
    }
    TwoNamespaces(const TwoNamespaces&) = delete;
    TwoNamespaces& operator=(const TwoNamespaces&) = delete;

    const std::string& first() const { return m_first; }
    const std::string& second() const { return m_second; }

private:
    std::string m_first, m_second;
    bool m_made = false;
};

// This thread in a namespace until the object ends; what it starts
// meanwhile stays there.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (m_home < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter the network namespace " + name);
        ::close(target);
    }
    ~InNamespace() {
        if (::setns(m_home, CLONE_NEWNET) != 0) std::abort();
        ::close(m_home);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

private:
    int m_home = -1;
};

}  // namespace qv::testing
