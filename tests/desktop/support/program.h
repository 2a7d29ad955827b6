// The real program, started as a test run in a fresh data folder and home,
// driven through its test harness socket as its pages would drive it.
#pragma once

#include "support/temp_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv::testing {

inline constexpr auto kProgramStartLimit = std::chrono::seconds(30);
inline const std::filesystem::path kFakeClaude = std::filesystem::path(__FILE__).parent_path() / "../../fakes/claude";

// Puts the stand-in Claude Code in the home's .local/bin, which the program searches first.
inline void install_fake_claude(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / ".local/bin");
    std::filesystem::copy_file(kFakeClaude, home / ".local/bin/claude");
}
inline constexpr auto kAnswerLimit = std::chrono::seconds(20);

// A text in percent form (RFC 3986's unreserved characters kept), as the
// stand-in agents read a scenario's arguments.
inline std::string encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

struct Outcome {
    std::optional<json::value> ok;
    std::optional<std::string> error;
    std::optional<std::string> bytes;
};

class Program {
public:
    struct Event {
        std::string event;
        json::value target;
        json::value payload;
    };

    // A run without the test-run marker uses the real screen, serves devices
    // and shows its windows: only on a display and network of its own.
    enum class Marker : bool { TestRun, None };

    // Starts the program; `home` and `data` may be shared with an earlier run.
    explicit Program(const std::filesystem::path& home, const std::filesystem::path& data,
                     std::vector<std::pair<std::string, std::string>> extra_env = {},
                     Marker marker = Marker::TestRun) {
        m_socket_path = (home / ("harness-" + std::to_string(++s_count) + ".sock")).string();
        m_pid = ::fork();
        if (m_pid == 0) {
            if (marker == Marker::TestRun)
                ::setenv("QUORVANE_HIDDEN", "1", 1);
            else
                ::unsetenv("QUORVANE_HIDDEN");
            ::setenv("QUORVANE_HOME", data.c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            ::unsetenv("USERPROFILE");
            ::setenv("QUORVANE_TEST_SOCKET", m_socket_path.c_str(), 1);
            for (const auto& [name, value] : extra_env) ::setenv(name.c_str(), value.c_str(), 1);
            ::setpgid(0, 0);
            ::execl(QUORVANE_BINARY, QUORVANE_BINARY, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        connect();
    }

    ~Program() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool connected() const { return m_fd >= 0; }
    pid_t pid() const { return m_pid; }

    // A command as the page of `window` calls it.
    Outcome call(const std::string& name, json::value args = json::object(), const std::string& window = "main") {
        json::object request{{"cmd", name}, {"args", std::move(args)}, {"window", window}};
        return request_answer(std::move(request));
    }

    // Runs a function body in a window's page; it may await.
    Outcome eval(const std::string& script, const std::string& window = "main") {
        json::object request{{"eval", script}, {"window", window}};
        return request_answer(std::move(request));
    }
    // The same with a limit of its own, for a road through a slow real peer.
    Outcome eval_within(std::chrono::milliseconds limit, const std::string& script) {
        json::object request{{"eval", script}, {"window", "main"}};
        return request_answer(std::move(request), limit);
    }

    // Shows a window, which a test run keeps hidden.
    Outcome show(const std::string& window = "main") {
        json::object request{{"show", true}, {"window", window}};
        return request_answer(std::move(request));
    }

    // Waits until the main page's bridge is there; false when it never comes.
    bool page_ready() {
        for (int i = 0; i < 200; ++i) {
            auto ready = eval("return !!window.quorvane");
            if (ready.ok && ready.ok->is_bool() && ready.ok->as_bool()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits for an event that `match` accepts; events before it stay readable.
    std::optional<Event> wait_event(const std::function<bool(const Event&)>& match,
                                    std::chrono::milliseconds limit = kAnswerLimit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto it = m_events.begin(); it != m_events.end(); ++it) {
                if (match(*it)) {
                    Event found = *it;
                    m_events.erase(it);
                    return found;
                }
            }
            if (!read_some(deadline)) return std::nullopt;
        }
    }

    // The events of one name that arrived and no wait took, for a failure's message.
    std::string unclaimed_events(std::string_view name) const {
        std::string text;
        for (const auto& e : m_events)
            if (e.event == name) text += write_json(e.payload) + "\n";
        return text;
    }

    // Forgets the events of one name that arrived and no wait took.
    void drop_events(std::string_view name) {
        std::erase_if(m_events, [&](const Event& e) { return e.event == name; });
    }

    // The text pieces of the reply news that come until none has come for `quiet`.
    std::string news_text(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        std::string text;
        while (auto news = wait_event(
                   [](const Event& e) { return e.event == "reply" && e.payload.as_object().contains("news"); }, quiet))
            if (auto* piece = news->payload.at("news").as_object().if_contains("text")) text += piece->as_string();
        return text;
    }

    // Has the process ended? Gives its exit status when it has.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    void connect() {
        auto deadline = std::chrono::steady_clock::now() + kProgramStartLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_socket_path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                m_fd = fd;
                return;
            }
            ::close(fd);
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                ADD_FAILURE() << "the program ended at start with status " << status;
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the program's test harness did not open";
    }

    Outcome request_answer(json::object request, std::chrono::milliseconds limit = kAnswerLimit) {
        Outcome outcome;
        if (m_fd < 0) {
            outcome.error = "not connected";
            return outcome;
        }
        int id = ++m_next_id;
        request["id"] = id;
        std::string line = write_json(request) + "\n";
        if (::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            outcome.error = "the harness connection broke";
            return outcome;
        }
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto found = m_answers.find(id); found != m_answers.end()) {
                json::object answer = std::move(found->second);
                m_answers.erase(found);
                if (auto* ok = answer.if_contains("ok")) outcome.ok = *ok;
                if (auto* error = answer.if_contains("error")) outcome.error = std::string(error->as_string());
                if (auto* bytes = answer.if_contains("bytes")) outcome.bytes = std::string(bytes->as_string());
                return outcome;
            }
            if (!read_some(deadline)) {
                ADD_FAILURE() << "no answer to " << write_json(request);
                outcome.error = "no answer";
                return outcome;
            }
        }
    }

    // Reads what the program sent; false at the deadline or when it closed.
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            report_end();
            return false;
        }
        m_pending.append(buffer, static_cast<std::size_t>(got));
        for (auto newline = m_pending.find('\n'); newline != std::string::npos; newline = m_pending.find('\n')) {
            auto message = parse_json(std::string_view(m_pending).substr(0, newline));
            m_pending.erase(0, newline + 1);
            if (!message || !message->is_object()) continue;
            auto& object = message->as_object();
            if (auto* event = object.if_contains("event")) {
                m_events.push_back(Event{std::string(event->as_string()), object["target"], object["payload"]});
            } else if (auto* id = object.if_contains("id"); id && id->is_int64()) {
                m_answers[static_cast<int>(id->as_int64())] = std::move(object);
            }
        }
        return true;
    }

    // The harness closed: says on stderr how the program ended, once, so a
    // crash in a log is not read as a slow answer. The child is not reaped here.
    void report_end() {
        if (m_end_reported || m_pid <= 0) return;
        m_end_reported = true;
        siginfo_t info{};
        for (int i = 0; i < 100; ++i) {
            info.si_pid = 0;
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (info.si_pid == 0)
            std::cerr << "[harness] the program closed its test harness and went on running\n";
        else if (info.si_code == CLD_EXITED)
            std::cerr << "[harness] the program ended with status " << info.si_status << "\n";
        else
            std::cerr << "[harness] the program died of signal " << info.si_status << "\n";
    }

    static inline int s_count = 0;
    std::string m_socket_path;
    pid_t m_pid = -1;
    int m_fd = -1;
    bool m_end_reported = false;
    int m_next_id = 0;
    std::string m_pending;
    std::map<int, json::object> m_answers;
    std::deque<Event> m_events;
};

// Waits until a window's page has its bridge.
inline void wait_for_page(Program& program, const std::string& window = "main") {
    for (int i = 0; i < 200; ++i) {
        auto ready = program.eval("return !!window.quorvane", window);
        if (ready.ok && ready.ok->is_bool() && ready.ok->as_bool()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the page of " << window << " did not load";
}

// Waits until a function body run in the main page answers true; false at the limit.
inline bool page_until(Program& program, const std::string& body,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = program.eval(body);
        if (got.ok && got.ok->is_bool() && got.ok->as_bool()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Whether a `reply` event carries a change card in `state`.
inline bool change_state_is(const Program::Event& e, std::string_view state) {
    if (e.event != "reply") return false;
    const auto* news = e.payload.as_object().if_contains("news");
    const auto* change = news && news->is_object() ? news->as_object().if_contains("change") : nullptr;
    return change && change->is_object() && change->at("state") == json::value(state);
}

// Runs the folder command `name` as the goal check of pane "g1" from the
// page, says yes on its card, which also allows the command from then on,
// and gives the check's result; the error names the step that failed.
inline Outcome goal_check_with_yes(Program& program, const std::string& folder, const std::string& name) {
    const std::string check = "window.checked = window.quorvane.goalCheck('g1', " + write_json(json::value(folder)) +
                              ", " + write_json(json::value(name)) + "); return 1";
    if (auto started = program.eval(check); !started.ok) return started;
    auto card = program.wait_event([](const Program::Event& e) {
        return change_state_is(e, "waiting") && e.payload.at("pane") == json::value("g1");
    });
    if (!card) return Outcome{.error = "the check's command did not ask first"};
    auto decided =
        program.call("decide", json::object{{"id", card->payload.at("news").at("change").at("id")}, {"answer", "yes"}});
    if (!decided.ok) return decided;
    return program.eval("return await window.checked");
}

// git in `folder` with the machine's configuration kept away; its output.
inline std::string git(const std::filesystem::path& folder, const std::string& arguments) {
    const std::string command = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + folder.string() +
                                "' -c user.name=Test -c user.email=test@example.invalid " + arguments + " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The process id of the stand-in agent that recorded reading a line holding
// `text` in `record` (the fakes' JSON lines with "input" and "pid"); 0 when
// none did within ten seconds.
inline pid_t child_that_read(const std::filesystem::path& record, std::string_view text) {
    for (int i = 0; i < 400; ++i) {
        std::ifstream file(record);
        for (std::string line; std::getline(file, line);) {
            auto value = parse_json(line);
            if (!value || !value->is_object() || !value->as_object().contains("input")) continue;
            if (line.find(text) != std::string::npos)
                return static_cast<pid_t>(value->at("pid").to_number<std::int64_t>());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return 0;
}

}  // namespace qv::testing
