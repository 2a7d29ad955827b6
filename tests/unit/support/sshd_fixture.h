// A real sshd (Debian's openssh-server) on 127.0.0.1 at a free port, with
// a host key, a user key and a known_hosts of the test's own, so that
// /usr/bin/ssh in batch mode logs in with no password and no question.
// ssh reads ~/.ssh of the password entry's home, not HOME: the test's home
// is bound over that home, which is why a test using this runs itself again
// in a mount namespace of its own (QV_IN_OWN_MOUNT_NAMESPACE). The "other
// computer" it logs in to is that same home.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::testing {

inline constexpr const char* kOwnMountNamespaceMark = "QUORVANE_TEST_MOUNT_NAMESPACE";

inline bool inside_own_mount_namespace() { return std::getenv(kOwnMountNamespaceMark) != nullptr; }

// The exit status of the current test run again, alone, in a mount
// namespace of its own and without the test-run mark.
inline int run_in_own_mount_namespace() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = std::string(kOwnMountNamespaceMark) +
                                "=1 timeout 120 unshare --mount -- env -u QUORVANE_HIDDEN '" +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter='" + info->test_suite_name() + "." + info->name() + "'";
    return std::system(command.c_str());
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

class Sshd {
public:
    // Everything lives in `root`, a folder of the test's own: the home
    // (`home()`) and sshd's keys, configuration and log. HOME is set to the
    // home while this lives; USERPROFILE and the user's ssh agent are left out.
    explicit Sshd(std::filesystem::path root) : m_root(std::move(root)) { m_error = prepare(); }
    ~Sshd() {
        stop();
        if (m_mounted) ::umount2(m_password_home.c_str(), MNT_DETACH);
        restore("HOME", m_old_home);
        restore("SSH_AUTH_SOCK", m_old_agent);
        restore("USERPROFILE", m_old_profile);
    }
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    // Empty once sshd listens; else what went wrong, with sshd's log.
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    const std::filesystem::path& home() const { return m_home; }
    // A key of the right form that sshd does not let in.
    std::filesystem::path stranger_key() const { return m_root / "sshd" / "stranger_key"; }
    // A known_hosts that knows no host.
    std::filesystem::path no_known_hosts() const { return m_root / "sshd" / "no_known_hosts"; }
    std::string log_text() const { return read_all(log_path()); }
    // How many logins sshd has let in so far.
    std::size_t logins() const {
        const std::string log = log_text();
        std::size_t count = 0;
        for (auto at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1))
            ++count;
        return count;
    }

    // The lines of ~/.ssh/config for an alias that reaches this sshd with
    // the home's own key, then `extra` (each line "  Keyword value\n").
    std::string host_block(std::string_view alias, std::string_view extra = {}) const {
        return "Host " + std::string(alias) + "\n  HostName 127.0.0.1\n  Port " + std::to_string(m_port) + "\n" +
               std::string(extra);
    }

    // Stops sshd, as a computer that turned Remote Login off; start() brings
    // it back on the same port.
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
    }
    // Empty once sshd listens again; else what went wrong.
    std::string start() {
        if (m_pid > 0) return {};
        const std::string before = log_text();
        const std::string log = log_path().string();
        const std::string config = (m_root / "sshd" / "sshd_config").string();
        std::vector<std::string> words{"/usr/sbin/sshd", "-D", "-e", "-f", config};
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid < 0) {
            m_pid = -1;
            return "sshd did not start: " + std::string(std::strerror(errno));
        }
        if (m_pid == 0) {
            // sshd never outlives a test that crashed.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (in < 0 || out < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(m_port);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::string now = log_text();
            if (now.size() > before.size() && now.find(ready, before.size()) != std::string::npos) return {};
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return "sshd ended at once:\n" + now.substr(before.size());
            }
            if (std::chrono::steady_clock::now() > deadline) return "sshd did not listen in 10 s:\n" + now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::filesystem::path log_path() const { return m_root / "sshd" / "log"; }

    static std::string read_all(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write_all(const std::filesystem::path& path, std::string_view text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static void restore(const char* name, const std::optional<std::string>& old) {
        if (old) ::setenv(name, old->c_str(), 1);
        else ::unsetenv(name);
    }
    static bool make_key(const std::filesystem::path& path) {
        const std::string command = "ssh-keygen -q -t ed25519 -N '' -C quorvane-test -f '" + path.string() + "'";
        return std::system(command.c_str()) == 0;
    }
    // The "type key" part of a public key file.
    static std::string public_key(const std::filesystem::path& path) {
        std::istringstream words(read_all(path));
        std::string type, key;
        words >> type >> key;
        return type + " " + key;
    }

    std::string prepare() {
        namespace fs = std::filesystem;
        // Never bind over the real home of whoever runs the tests: the
        // parent (the rerun's `timeout`) must see other mounts.
        std::error_code own_ec, parent_ec;
        const auto own = fs::read_symlink("/proc/self/ns/mnt", own_ec);
        const auto parent = fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/mnt", parent_ec);
        if (own_ec || parent_ec || own == parent) return "the test is not in a mount namespace of its own";
        const passwd* entry = ::getpwuid(::getuid());
        if (!entry || !entry->pw_dir || !*entry->pw_dir) return "the password entry names no home folder";
        m_password_home = entry->pw_dir;
        const fs::path real_root = fs::weakly_canonical(m_root);
        const fs::path real_home = fs::weakly_canonical(m_password_home);
        auto mismatch = std::mismatch(real_home.begin(), real_home.end(), real_root.begin(), real_root.end());
        if (mismatch.first == real_home.end()) return "the temporary folder lies inside the home folder";

        m_home = m_root / "home";
        const fs::path ssh = m_home / ".ssh", keys = m_root / "sshd";
        std::error_code ec;
        fs::create_directories(ssh, ec);
        fs::create_directories(keys, ec);
        fs::permissions(ssh, fs::perms::owner_all, ec);
        if (!fs::exists("/run/sshd")) {
            fs::create_directories("/run/sshd", ec);
            fs::permissions("/run/sshd", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec, ec);
        }
        if (!make_key(keys / "host_key") || !make_key(ssh / "id_ed25519") ||
            !make_key(keys / "stranger_key"))
            return "ssh-keygen failed";
        write_all(keys / "authorized_keys", read_all(ssh / "id_ed25519.pub"));

        m_port = free_loopback_port();
        if (m_port == 0) return "no free port on 127.0.0.1";
        const std::string address = "[127.0.0.1]:" + std::to_string(m_port);
        write_all(ssh / "known_hosts", address + " " + public_key(keys / "host_key.pub") + "\n");
        write_all(no_known_hosts(), "");
        write_all(keys / "sshd_config", "Port " + std::to_string(m_port) +
                                           "\nListenAddress 127.0.0.1\nHostKey " + (keys / "host_key").string() +
                                           "\nAuthorizedKeysFile " + (keys / "authorized_keys").string() +
                                           "\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                           "PermitRootLogin prohibit-password\nStrictModes no\nUseDNS no\n"
                                           "PidFile none\nLogLevel INFO\n");

        if (::mount(m_home.c_str(), m_password_home.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "the home could not be bound over " + m_password_home.string() + ": " + std::strerror(errno);
        m_mounted = true;
        if (const char* old = std::getenv("HOME")) m_old_home = old;
        if (const char* old = std::getenv("SSH_AUTH_SOCK")) m_old_agent = old;
        if (const char* old = std::getenv("USERPROFILE")) m_old_profile = old;
        ::setenv("HOME", m_home.c_str(), 1);
        ::unsetenv("SSH_AUTH_SOCK");
        ::unsetenv("USERPROFILE");
        return start();
    }

    std::filesystem::path m_root;
    std::filesystem::path m_home;
    std::filesystem::path m_password_home;
    std::string m_error;
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_mounted = false;
    std::optional<std::string> m_old_home;
    std::optional<std::string> m_old_agent;
    std::optional<std::string> m_old_profile;
};

}  // namespace qv::testing

// Outside its mount namespace the test body runs there instead, and its status is the test's.
#define QV_IN_OWN_MOUNT_NAMESPACE()                                                                             \
    if (!::qv::testing::inside_own_mount_namespace()) {                                                         \
        ASSERT_EQ(::qv::testing::run_in_own_mount_namespace(), 0) << "the test failed in its own namespace"; \
        return;                                                                                                 \
    }
