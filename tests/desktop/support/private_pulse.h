// A PulseAudio server of the test's own with a test microphone: a null sink
// "speech" whose monitor is remapped as the source "testmic", the default
// source, so what paplay plays into "speech" is what the microphone hears.
// Nothing of the machine's own sound is used or touched.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv::testing {

inline constexpr auto kPulseStartLimit = std::chrono::seconds(10);
inline constexpr auto kPlayLimit = std::chrono::seconds(30);

class PrivatePulse {
public:
    // Starts the server with its files in `folder`, which must be empty or absent.
    explicit PrivatePulse(const std::filesystem::path& folder) : m_folder(folder) {
        std::filesystem::create_directories(folder / "home");
        std::filesystem::create_directories(folder / "run");
        m_socket = (folder / "native").string();
        const auto script = folder / "test.pa";
        std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << m_socket << "\n"
                              << "load-module module-null-sink sink_name=speech\n"
                              << "load-module module-remap-source source_name=testmic master=speech.monitor\n"
                              << "set-default-sink speech\n"
                              << "set-default-source testmic\n";
        m_pid = spawn({"pulseaudio", "-n", "-F", script.string(), "--daemonize=no", "--exit-idle-time=-1",
                       "--use-pid-file=no", "--log-target=file:" + (folder / "pulse.log").string()},
                      /*own_server=*/true);
        auto deadline = std::chrono::steady_clock::now() + kPulseStartLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (answers()) {
                m_ready = true;
                return;
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The folder goes with the test, so its log is shown here.
        std::ifstream log(folder / "pulse.log");
        const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "the test's PulseAudio did not start; its log:\n" << said;
    }

    ~PrivatePulse() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }

    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    bool ready() const { return m_ready; }
    // The value of PULSE_SERVER for a client of this server.
    std::string server() const { return "unix:" + m_socket; }

    // Plays a sound file into the test microphone and waits until it has been played.
    bool play(const std::filesystem::path& sound) {
        pid_t player = spawn({"paplay", "--device=speech", sound.string()}, /*own_server=*/false);
        auto deadline = std::chrono::steady_clock::now() + kPlayLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(player, &status, WNOHANG) == player) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(-player, SIGKILL);
        ::waitpid(player, nullptr, 0);
        ADD_FAILURE() << "paplay did not finish";
        return false;
    }

private:
    // The server itself runs in its own group with a home and runtime folder
    // of its own; its clients find it through PULSE_SERVER.
    pid_t spawn(const std::vector<std::string>& words, bool own_server) {
        pid_t pid = ::fork();
        if (pid != 0) return pid;
        ::setpgid(0, 0);
        ::setenv("HOME", (m_folder / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_folder / "run").c_str(), 1);
        if (own_server) {
            ::unsetenv("PULSE_SERVER");
            // Tests running side by side share one session bus, where only one
            // server may hold PulseAudio's name: this one gets no bus at all.
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_folder / "no-bus").string()).c_str(), 1);
        } else {
            ::setenv("PULSE_SERVER", server().c_str(), 1);
        }
        std::vector<char*> argv;
        for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }

    bool answers() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_socket.c_str());
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    std::filesystem::path m_folder;
    std::string m_socket;
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace qv::testing
