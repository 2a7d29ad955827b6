#include "platform/proc.h"

#include "platform/line_splitter.h"
#include "util/oneshot.h"
#include "util/os_error.h"
#include "util/scope_guard.h"
#include "util/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <thread>
#include <variant>

extern char** environ;

namespace qv {

namespace fs = std::filesystem;
using asio::posix::stream_descriptor;

namespace {

constexpr std::size_t kReadChunk = 8192;
// An agent streams many short lines: one wake-up takes as many as a pipe
// holds, and its pipe holds more than the usual 64 KiB, so that neither side
// waits on the other for every few hundred lines.
constexpr std::size_t kLineReadChunk = 256 * 1024;
constexpr int kLinePipeBytes = 1024 * 1024;
constexpr int kReadsWithoutWait = 8;
constexpr std::size_t kErrorChunk = 4096;
constexpr std::size_t kErrorKeepAbove = 4000;
constexpr std::size_t kErrorKept = 2000;
constexpr std::size_t kTailLimit = 59'999;
constexpr std::size_t kTailKept = 30'000;
constexpr auto kLauncherPoll = std::chrono::milliseconds(10);

struct Spawned {
    pid_t pid = -1;
    int input = -1;   // the child's standard input, -1 when it reads the null device
    int output = -1;
    int error = -1;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The argument and environment lists of exec, made before the fork. The
// pointers point into the texts, so the record never moves.
struct ExecLists {
    ExecLists(const fs::path& program, const std::vector<std::string>& arguments, const EnvVars& env) {
        argv_text.push_back(program.string());
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    ExecLists(const ExecLists&) = delete;
    ExecLists& operator=(const ExecLists&) = delete;

    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// The child's standard streams and the pipe on which a failed exec reports
// its errno; each end is -1 when closed.
struct ChildPipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int report[2] = {-1, -1};

    void close_all() {
        for (int* pair : {in, out, err, report}) {
            close_fd(pair[0]);
            close_fd(pair[1]);
        }
    }
};

// The child's side between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_in_child(const ExecLists& lists, const ChildPipes& pipes, const std::string& folder,
                                bool with_input, bool with_output, bool search) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null_fd = with_input ? -1 : ::open("/dev/null", O_RDONLY);
    int null_out = with_output ? -1 : ::open("/dev/null", O_WRONLY);
    ::dup2(with_input ? pipes.in[0] : null_fd, 0);
    ::dup2(with_output ? pipes.out[1] : null_out, 1);
    ::dup2(with_output ? pipes.err[1] : null_out, 2);
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    int failure = 0;
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) failure = errno;
    if (!failure) {
        if (search) ::execvpe(lists.argv[0], lists.argv.data(), lists.envp.data());
        else ::execve(lists.argv[0], lists.argv.data(), lists.envp.data());
        failure = errno;
    }
    // When even this write fails the parent sees the exit of 127 instead.
    (void)!::write(pipes.report[1], &failure, sizeof failure);
    ::_exit(127);
}

// The parent's side after the fork: the child's ends are closed, and the
// report pipe says whether the exec failed (it closes on a good exec).
std::expected<Spawned, std::string> take_spawned_child(pid_t pid, ChildPipes& pipes) {
    // Set the group from this side too, so that a kill right after the start
    // already reaches it.
    ::setpgid(pid, pid);
    close_fd(pipes.in[0]);
    close_fd(pipes.out[1]);
    close_fd(pipes.err[1]);
    close_fd(pipes.report[1]);
    int failure = 0;
    ssize_t got;
    do got = ::read(pipes.report[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close_fd(pipes.report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        ::waitpid(pid, nullptr, 0);
        close_fd(pipes.in[1]);
        close_fd(pipes.out[0]);
        close_fd(pipes.err[0]);
        return std::unexpected(os_error_text(failure));
    }
    return Spawned{pid, pipes.in[1], pipes.out[0], pipes.err[0]};
}

// Starts `program` in a process group of its own with pipes for its standard
// streams (without `with_output`, its output goes to the null device).
// Everything the child needs is prepared before the fork, since only
// async-signal-safe calls may run between fork and exec.
std::expected<Spawned, std::string> spawn_child(const fs::path& program, const std::vector<std::string>& arguments,
                                                const fs::path& folder, const EnvVars& env, bool with_input,
                                                bool with_output = true) {
    // A child that dies while we write to it must end that write with an
    // error, never end this program; the children get the default back.
    static std::once_flag ignore_broken_pipes;
    std::call_once(ignore_broken_pipes, [] { std::signal(SIGPIPE, SIG_IGN); });
    const ExecLists lists(program, arguments, env);
    const bool search = program.string().find('/') == std::string::npos;
    const std::string folder_text = folder.string();

    ChildPipes pipes;
    if ((with_input && ::pipe2(pipes.in, O_CLOEXEC) != 0) || (with_output && ::pipe2(pipes.out, O_CLOEXEC) != 0) ||
        (with_output && ::pipe2(pipes.err, O_CLOEXEC) != 0) || ::pipe2(pipes.report, O_CLOEXEC) != 0) {
        int error = errno;
        pipes.close_all();
        return std::unexpected(os_error_text(error));
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        pipes.close_all();
        return std::unexpected(os_error_text(error));
    }
    if (pid == 0) exec_in_child(lists, pipes, folder_text, with_input, with_output, search);
    return take_spawned_child(pid, pipes);
}

int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for the child to end and reaps it: -1 when a signal ended it or the
// wait failed. `before_reap` runs while the ended child is still a zombie,
// so that its process group id cannot yet belong to anyone else.
asio::awaitable<int> wait_for_exit(pid_t pid, std::function<void()> before_reap = {}) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        stream_descriptor watch(co_await asio::this_coro::executor, pidfd);
        boost::system::error_code ec;
        co_await watch.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    }
    for (;;) {
        siginfo_t info{};
        int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (waited < 0 && errno == EINTR) continue;
        if (waited < 0) co_return -1;
        if (info.si_pid == pid) break;
        co_await sleep_for(std::chrono::milliseconds(50));
    }
    if (before_reap) before_reap();
    int status = 0;
    pid_t done;
    do done = ::waitpid(pid, &status, 0);
    while (done < 0 && errno == EINTR);
    co_return done == pid ? exit_code_of(status) : -1;
}

std::string last_error_line(std::string_view bytes) {
    std::string text = lossy_utf8(bytes);
    std::string_view trimmed = trim_unicode_whitespace(text);
    auto newline = trimmed.rfind('\n');
    std::string_view last = newline == std::string_view::npos ? trimmed : trimmed.substr(newline + 1);
    if (last.ends_with('\r')) last.remove_suffix(1);
    return std::string(last);
}

asio::awaitable<void> stdin_writer(int fd, std::shared_ptr<AsyncQueue<std::string>> lines,
                                   std::shared_ptr<UnreadInput> unread) {
    stream_descriptor input(co_await asio::this_coro::executor, fd);
    for (;;) {
        auto line = co_await lines->pop();
        if (!line) break;
        line->push_back('\n');
        boost::system::error_code ec;
        co_await asio::async_write(input, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, ec));
        // A line counts as unread until the child has taken all of it.
        if (unread) unread->remove(line->size());
        if (ec) break;
    }
    lines->close();
    // What can no longer be written is let go now, not when the last sender goes.
    while (co_await lines->pop()) {
    }
}

asio::awaitable<void> stderr_reader(int fd, OneshotSender<std::string> last_line) {
    stream_descriptor error(co_await asio::this_coro::executor, fd);
    std::string kept;
    char chunk[kErrorChunk];
    for (;;) {
        boost::system::error_code ec;
        std::size_t got = co_await error.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (got > 0) {
            kept.append(chunk, got);
            if (kept.size() > kErrorKeepAbove) kept.erase(0, kept.size() - kErrorKept);
        }
        if (ec) break;
    }
    last_line.send(last_error_line(kept));
}

// Reads what a pipe holds now, without waiting for more, and at most its
// capacity, so that a writer that goes on cannot keep it going; `take` gets
// each piece and says whether to stop.
template <class Take>
bool drain_pipe(stream_descriptor& pipe, std::vector<char>& chunk, Take&& take) {
    boost::system::error_code ec;
    pipe.non_blocking(true, ec);
    if (ec) return false;
    const int capacity = ::fcntl(pipe.native_handle(), F_GETPIPE_SZ);
    std::size_t left = capacity > 0 ? static_cast<std::size_t>(capacity) : kLineReadChunk;
    while (left > 0) {
        const std::size_t got = pipe.read_some(asio::buffer(chunk.data(), std::min(left, chunk.size())), ec);
        left -= std::min(left, got);
        if (got > 0 && take(std::string_view(chunk.data(), got))) return true;
        if (ec || got == 0) break;
    }
    return false;
}

// Reads the child's lines until its output closes, the child exits (with
// `end_at_exit`) or a line is too long; true for a line too long.
asio::awaitable<bool> read_output_lines(int fd, pid_t pid, const LineChildOptions& handlers) {
    bool too_long = false;
    auto executor = co_await asio::this_coro::executor;
    stream_descriptor output(executor, fd);
    // Readable once the child has exited, whoever still holds its output.
    std::optional<stream_descriptor> exit_watch;
    if (handlers.end_at_exit)
        if (int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0)
            exit_watch.emplace(executor, pidfd);
    LineSplitter splitter;
    json::storage_ptr arena;
    auto deliver = [&](std::string_view line) {
        if (handlers.on_text && handlers.on_text(line)) return;
        if (!arena.is_shared() && handlers.lines_read_at_once) arena = json::make_shared_resource<json::monotonic_resource>();
        auto value = parse_json(line, arena);
        if (value && handlers.on_line) handlers.on_line(std::move(*value));
    };
    std::vector<char> chunk(kLineReadChunk);
    // Without a wait: what arrived while the last piece was handled is
    // read at once, rather than after a wake-up per read.
    boost::system::error_code mode_ec;
    output.non_blocking(true, mode_ec);
    const bool read_on = !mode_ec;
    bool exited = false;
    for (;;) {
        boost::system::error_code ec;
        std::size_t got = 0;
        if (exit_watch) {
            // Both outcomes are kept: a read that completed as the exit
            // won still hands over its bytes.
            auto group = asio::experimental::make_parallel_group(
                output.async_read_some(asio::buffer(chunk), asio::deferred),
                exit_watch->async_wait(stream_descriptor::wait_read, asio::deferred));
            auto either = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            auto [order, read_ec, read_got, watch_ec] = co_await std::move(either);
            (void)order;  // both outcomes are read below, whichever came first
            got = read_got;
            exited = !watch_ec;
            if (!(exited && read_ec == asio::error::operation_aborted)) ec = read_ec;
        } else {
            got = co_await output.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (got > 0) splitter.feed(std::string_view(chunk.data(), got), deliver);
        arena = {};
        too_long = handlers.end_on_long_line && splitter.overlong();
        if (ec || too_long) break;
        if (exited) {
            // What the child wrote before it exited is in the pipe by now;
            // its children, which die with its group, may not hold the end back.
            ::killpg(pid, SIGKILL);
            too_long = drain_pipe(output, chunk, [&](std::string_view bytes) {
                splitter.feed(bytes, deliver);
                arena = {};
                return handlers.end_on_long_line && splitter.overlong();
            });
            break;
        }
        // A few reads at most, so that the exit watch is looked at again.
        bool ended = false;
        for (int more = 0; read_on && more < kReadsWithoutWait; ++more) {
            got = output.read_some(asio::buffer(chunk), ec);
            if (got > 0) splitter.feed(std::string_view(chunk.data(), got), deliver);
            arena = {};
            too_long = handlers.end_on_long_line && splitter.overlong();
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            ended = ec || too_long;
            if (ended || got == 0) break;
        }
        if (ended) break;
    }
    if (!too_long) splitter.finish(deliver);
    co_return too_long;
}

// The child's exit code. What it left running dies with it, and once it is
// reaped its group id may be reused, so the guard must not signal it any
// more. With `exit_wait`, a child still running after that wait is killed.
asio::awaitable<int> reap_child(pid_t pid, std::shared_ptr<std::atomic<bool>> reaped, const LineChildOptions& handlers) {
    using namespace asio::experimental::awaitable_operators;
    std::function<void()> before_reap = [pid, reaped] {
        ::killpg(pid, SIGKILL);
        reaped->store(true);
    };
    std::optional<int> code;
    if (handlers.exit_wait) {
        auto wait = [](pid_t pid, std::function<void()> before_reap, std::optional<int>& code) -> asio::awaitable<void> {
            code = co_await wait_for_exit(pid, std::move(before_reap));
        };
        auto waiting = wait(pid, before_reap, code);
        // Which came first shows in `code` below.
        (void)co_await (std::move(waiting) || sleep_for(*handlers.exit_wait));
        // A child that was reaped has its code set: only one still running is killed.
        if (!code) ::killpg(pid, SIGKILL);
    }
    if (!code) code = co_await wait_for_exit(pid, std::move(before_reap));
    co_return *code;
}

asio::awaitable<void> output_reader(int fd, pid_t pid, std::shared_ptr<std::atomic<bool>> gone,
                                    std::shared_ptr<std::atomic<bool>> reaped, std::shared_ptr<UnreadInput> unread,
                                    OneshotReceiver<std::string> error_line, LineChildOptions handlers) {
    using namespace asio::experimental::awaitable_operators;
    auto reading = read_output_lines(fd, pid, handlers);
    const bool too_long = co_await std::move(reading);
    if (too_long) ::killpg(pid, SIGKILL);
    auto reaping = reap_child(pid, std::move(reaped), handlers);
    const int code = co_await std::move(reaping);
    auto last = co_await (error_line.receive() || sleep_for(kErrorTailWait));
    gone->store(true);
    std::string end;
    if (too_long) end = kLongLineText;
    if (end.empty() && unread && unread->overfull()) end = kUnreadInputText;
    if (end.empty() && last.index() == 0 && std::get<0>(last)) end = *std::get<0>(last);
    if (end.empty()) end = "The tool closed (code " + std::to_string(code) + ")";
    if (handlers.on_end) handlers.on_end(std::move(end));
}

// The length of `text` without white space at its end.
std::size_t trimmed_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_whitespace(decode_utf8(text.substr(start, end - start)).code_point)) break;
        end = start;
    }
    return end;
}

// Reads one output stream of a command line by line into the run's queue.
struct CommandEvent {
    enum class Kind { Line, ReaderDone, Exited, Stop, Failed } kind;
    std::string line;
    int code = -1;
    bool from_error = false;
    std::exception_ptr failure;  // what a reader or the exit's wait threw
};

asio::awaitable<void> child_line_reader(int fd, std::shared_ptr<AsyncQueue<CommandEvent>> events, bool from_error) {
    {
        stream_descriptor stream(co_await asio::this_coro::executor, fd);
        LineSplitter splitter;
        auto deliver = [&](std::string_view line) {
            std::string text = lossy_utf8(line);
            text.resize(trimmed_end(text));
            events->push(CommandEvent{CommandEvent::Kind::Line, std::move(text), -1, from_error});
        };
        char chunk[kReadChunk];
        for (;;) {
            boost::system::error_code ec;
            std::size_t got =
                co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (got > 0) splitter.feed(std::string_view(chunk, got), deliver);
            if (ec || events->closed()) break;
        }
        splitter.finish(deliver);
    }
    events->push(CommandEvent{CommandEvent::Kind::ReaderDone});
}

}  // namespace

std::string agent_missing_text(std::string_view engine) {
    std::string name = engine == "codex"    ? "Codex"
                       : engine == "claude" ? "Claude Code"
                       : engine == "gemini" ? "The Google tool (agy)"
                                            : std::string(engine);
    return not_installed_text(name);
}

std::string not_installed_text(std::string_view program) {
    return std::string(program) + " is not installed on this computer";
}

std::optional<fs::path> find_agent_cli(std::string_view engine) {
    std::string name = engine == "codex" ? "codex" : engine == "claude" ? "claude" : engine == "gemini" ? "agy" : "";
    if (name.empty()) return std::nullopt;
    const char* home_env = std::getenv("HOME");
    fs::path home = home_env ? home_env : "";
    std::vector<fs::path> folders{home / ".local/bin", "/opt/homebrew/bin", "/usr/local/bin", home / ".npm-global/bin",
                                  home / ".claude/local"};
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) folders.emplace_back(std::string(entry));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::path candidate = folder / name;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

namespace {

// Keys and the program's own settings, by upper-cased name.
bool hidden_from_children(std::string_view name) {
    static constexpr std::string_view kHidden[] = {"ANTHROPIC", "CLAUDE", "OPENAI", "GEMINI", "GOOGLE_API",
                                                   "ELECTRON",  "QUORVANE", "WEBVIEW2"};
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto prefix : kHidden)
        if (upper.starts_with(prefix)) return true;
    return false;
}

// Each variable of this process's environment, as name and value.
template <class Visit>
void for_each_env(Visit&& visit) {
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        visit(text.substr(0, equals), text.substr(equals + 1));
    }
}

}  // namespace

EnvVars child_env() {
    EnvVars env;
    for_each_env([&](std::string_view name, std::string_view value) {
        if (!hidden_from_children(name)) env.emplace_back(std::string(name), std::string(value));
    });
    return env;
}

std::vector<std::string> hidden_env_names() {
    std::vector<std::string> names;
    for_each_env([&](std::string_view name, std::string_view) {
        if (hidden_from_children(name)) names.emplace_back(name);
    });
    return names;
}

std::expected<ShellResult, std::string> run_launcher(const fs::path& program, const std::vector<std::string>& arguments,
                                                     std::chrono::steady_clock::duration time_limit) {
    auto spawned = spawn_child(program, arguments, {}, child_env(), false, false);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    const pid_t pid = spawned->pid;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return ShellResult{ShellOutcome::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        if (ended < 0 && errno != EINTR) {
            const int error = errno;
            ::killpg(pid, SIGKILL);
            return std::unexpected(os_error_text(error));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::killpg(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return ShellResult{ShellOutcome::TimedOut, -1};
        }
        std::this_thread::sleep_for(kLauncherPoll);
    }
}

fs::path user_shell() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell) {
        struct stat info {};
        if (::stat(entry->pw_shell, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111)) return entry->pw_shell;
    }
    return "/bin/bash";
}

ChildGuard::~ChildGuard() {
    kill_child_group(*this);
}

bool UnreadInput::add(std::size_t bytes) {
    const auto now = m_bytes.fetch_add(static_cast<std::int64_t>(bytes)) + static_cast<std::int64_t>(bytes);
    if (now > static_cast<std::int64_t>(m_limit)) m_overfull.store(true);
    return !m_overfull.load();
}

bool ChildGuard::send_line(std::string line) {
    if (m_gone->load()) return false;
    const std::size_t bytes = line.size() + 1;
    if (m_unread && !m_unread->add(bytes)) {
        // A child that writes to us but does not read would hold ever more
        // of the program's memory.
        kill_child_group(*this);
        return false;
    }
    if (m_lines->push(std::move(line))) return true;
    if (m_unread) m_unread->remove(bytes);
    return false;
}

void kill_child_group(ChildGuard& guard) noexcept {
    guard.m_gone->store(true);
    if (guard.m_pid > 0 && !(guard.m_reaped && guard.m_reaped->load())) ::killpg(guard.m_pid, SIGKILL);
    guard.m_lines->close();
}

std::expected<ChildRef, std::string> start_line_child(Runtime& runtime, LineChildOptions options) {
    EnvVars env = child_env();
    for (auto& [name, value] : options.extra_env) {
        std::erase_if(env, [&](const auto& e) { return e.first == name; });
        env.emplace_back(name, value);
    }
    auto spawned = spawn_child(options.program, options.arguments, options.folder, env, true);
    if (!spawned) return std::unexpected("The tool did not start: " + spawned.error());
    // Refused past the user's share of pipe memory: the pipe then keeps its size.
    (void)::fcntl(spawned->output, F_SETPIPE_SZ, kLinePipeBytes);
    auto lines = std::make_shared<AsyncQueue<std::string>>();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto reaped = std::make_shared<std::atomic<bool>>(false);
    auto unread = options.bound_unread_input ? std::make_shared<UnreadInput>(kMaxChildUnreadBytes) : nullptr;
    auto guard = std::make_shared<ChildGuard>(spawned->pid, lines, gone, reaped, unread);
    auto [error_sender, error_receiver] = make_oneshot<std::string>();
    runtime.spawn("child input", stdin_writer(spawned->input, lines, unread));
    runtime.spawn("child errors", stderr_reader(spawned->error, std::move(error_sender)));
    // On a lane of its own kind: no other thread wakes for each read, and no
    // task that waits on the news it reads can hold its thread.
    runtime.spawn(runtime.next_reader_lane(), "child output",
                  output_reader(spawned->output, spawned->pid, gone, std::move(reaped), std::move(unread),
                                std::move(error_receiver), std::move(options)));
    return guard;
}

namespace {

// Runs a started child to its end as run_shell_command describes; lines of
// the error output reach `on_line` only with `error_lines`.
asio::awaitable<std::expected<ShellResult, std::string>> run_to_end(Spawned spawned, ShellCommandOptions options,
                                                                      bool error_lines) {
    using namespace asio::experimental::awaitable_operators;
    const pid_t pid = spawned.pid;
    // Whatever ends this run, nothing the command started lives on.
    ScopeGuard kill_group([pid] { ::killpg(pid, SIGKILL); });

    auto events = std::make_shared<AsyncQueue<CommandEvent>>();
    ScopeGuard close_events([events] { events->close(); });
    auto executor = co_await asio::this_coro::executor;
    // A part that fails ends the run with its error, which goes up to the caller.
    auto start = [&](asio::awaitable<void> task) {
        asio::co_spawn(asio::make_strand(executor), std::move(task), [events](std::exception_ptr failure) {
            if (failure) events->push(CommandEvent{.kind = CommandEvent::Kind::Failed, .failure = failure});
        });
    };
    start(child_line_reader(spawned.output, events, false));
    start(child_line_reader(spawned.error, events, true));
    start([](pid_t pid, std::shared_ptr<AsyncQueue<CommandEvent>> events) -> asio::awaitable<void> {
        int code = co_await wait_for_exit(pid);
        events->push(CommandEvent{CommandEvent::Kind::Exited, {}, code});
    }(pid, events));
    CancelToken stop = options.stop;
    std::size_t stop_id = stop.on_cancel([events] { events->push(CommandEvent{CommandEvent::Kind::Stop}); });
    ScopeGuard forget_stop([&] { stop.remove_on_cancel(stop_id); });

    const auto limit_end = std::chrono::steady_clock::now() + options.time_limit;
    auto deadline = limit_end;
    // After the exit, output still coming in keeps the run open a little
    // longer each time, never past the time limit or the output's own limit.
    auto output_end = limit_end;
    auto grace_from_now = [&] { return std::min(output_end, std::chrono::steady_clock::now() + kCommandOutputGrace); };
    std::optional<int> exit_code;
    int readers_done = 0;
    for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            if (exit_code) break;
            co_return ShellResult{ShellOutcome::TimedOut, -1};
        }
        auto next = co_await (events->pop() || sleep_for(left));
        if (next.index() == 1) continue;
        auto& event = std::get<0>(next);
        if (!event) break;
        switch (event->kind) {
        case CommandEvent::Kind::Line:
            if (options.on_line && (error_lines || !event->from_error)) options.on_line(std::move(event->line));
            if (exit_code) deadline = grace_from_now();
            break;
        case CommandEvent::Kind::ReaderDone:
            ++readers_done;
            break;
        case CommandEvent::Kind::Exited:
            exit_code = event->code;
            if (options.output_after_exit < limit_end - std::chrono::steady_clock::now())
                output_end = std::chrono::steady_clock::now() + options.output_after_exit;
            deadline = grace_from_now();
            break;
        case CommandEvent::Kind::Stop:
            co_return ShellResult{ShellOutcome::Stopped, -1};
        case CommandEvent::Kind::Failed:
            std::rethrow_exception(event->failure);
        }
        if (exit_code && readers_done == 2) break;
    }
    co_return ShellResult{ShellOutcome::Exited, exit_code.value_or(-1)};
}

}  // namespace

asio::awaitable<std::expected<ShellResult, std::string>> run_shell_command(ShellCommandOptions options) {
    std::vector<std::string> arguments{"-l", "-c", options.command};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    EnvVars env = child_env();
    for (auto& [name, value] : options.extra_env) {
        std::erase_if(env, [&](const auto& e) { return e.first == name; });
        env.emplace_back(name, value);
    }
    auto spawned = spawn_child(user_shell(), arguments, options.folder, env, false);
    if (!spawned) co_return std::unexpected("The command did not start: " + spawned.error());
    if (spawned->pid <= 0) co_return std::unexpected(std::string("The command closed at once"));
    co_return co_await run_to_end(*spawned, std::move(options), true);
}

asio::awaitable<std::expected<ShellResult, std::string>> run_program(ProgramRunOptions options) {
    auto spawned = spawn_child(options.program, options.arguments, options.folder, child_env(), false);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    if (spawned->pid <= 0) co_return std::unexpected(std::string("The program closed at once"));
    ShellCommandOptions run{.folder = options.folder, .time_limit = options.time_limit, .on_line = std::move(options.on_line)};
    co_return co_await run_to_end(*spawned, std::move(run), false);
}

namespace {

// The caller's output sink, shut on the caller's way out: the collection
// outlives a run that timed out or was abandoned, and then reads on.
struct OutputSink {
    std::mutex lock;
    std::function<bool(std::string_view)> take;  // empty once shut

    // False when the sink is shut or wants no more.
    bool give(std::string_view bytes) {
        std::lock_guard guard(lock);
        return take && take(bytes);
    }
    void shut() {
        std::function<bool(std::string_view)> gone;
        std::lock_guard guard(lock);
        gone.swap(take);
    }
};

// What is read past `limit` is dropped, so a flood holds no memory.
asio::awaitable<std::string> read_whole(int fd, std::size_t limit = static_cast<std::size_t>(-1)) {
    stream_descriptor stream(co_await asio::this_coro::executor, fd);
    std::string bytes;
    char chunk[kReadChunk];
    for (;;) {
        boost::system::error_code ec;
        std::size_t got = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        bytes.append(chunk, std::min(got, limit - bytes.size()));
        if (ec) break;
    }
    co_return bytes;
}

// Hands the output to the sink as it comes; the first refusal kills the
// program's group (unless it was reaped), and the rest is not read.
asio::awaitable<bool> read_into(int fd, std::shared_ptr<OutputSink> sink, pid_t pid,
                                std::shared_ptr<std::atomic<bool>> reaped) {
    stream_descriptor stream(co_await asio::this_coro::executor, fd);
    char chunk[kReadChunk];
    for (;;) {
        boost::system::error_code ec;
        std::size_t got = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (got > 0 && !sink->give(std::string_view(chunk, got))) {
            if (!reaped->load()) ::killpg(pid, SIGKILL);
            co_return true;
        }
        if (ec) co_return false;
    }
}

// A program that stops reading, or ends, fails the write; that is its own
// affair. Always true: the write is over.
asio::awaitable<bool> write_input(stream_descriptor& input, std::string bytes) {
    boost::system::error_code ec;
    co_await asio::async_write(input, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
}

// How a captured run ended before the part it waited for.
enum class CutOff { TimedOut, Stopped };

// `work`, raced against the run's time limit (when there is one) and its stop.
template <class T>
asio::awaitable<std::expected<T, CutOff>> within_run(asio::awaitable<T> work, const CaptureOptions& options) {
    using namespace asio::experimental::awaitable_operators;
    auto stop = options.stop.wait();
    if (options.time_limit) {
        auto limit = sleep_for(*options.time_limit);
        auto first = co_await (std::move(work) || std::move(limit) || std::move(stop));
        if (first.index() == 1) co_return std::unexpected(CutOff::TimedOut);
        if (first.index() == 2) co_return std::unexpected(CutOff::Stopped);
        co_return std::move(std::get<0>(first));
    }
    auto first = co_await (std::move(work) || std::move(stop));
    if (first.index() == 1) co_return std::unexpected(CutOff::Stopped);
    co_return std::move(std::get<0>(first));
}

CapturedRun cut_off_run(CutOff how) {
    return how == CutOff::TimedOut ? CapturedRun{.timed_out = true} : CapturedRun{.stopped = true};
}

// Reads both outputs to their end and waits for the exit; never cancelled
// from outside, so it always ends once the group is gone.
asio::awaitable<CapturedRun> collect_run(Spawned spawned, std::shared_ptr<std::atomic<bool>> reaped,
                                         std::shared_ptr<OutputSink> sink, std::size_t error_limit) {
    using asio::experimental::awaitable_operators::operator&&;
    const pid_t pid = spawned.pid;
    // Whatever the program left in its group dies with it, and once it is
    // reaped its group id may be reused, so nobody signals it any more.
    std::function<void()> before_reap = [pid, reaped] {
        ::killpg(pid, SIGKILL);
        reaped->store(true);
    };
    auto err = read_whole(spawned.error, error_limit);
    auto exit = wait_for_exit(pid, std::move(before_reap));
    if (sink) {
        auto out = read_into(spawned.output, std::move(sink), pid, reaped);
        auto [cut, err_bytes, code] = co_await (std::move(out) && std::move(err) && std::move(exit));
        co_return CapturedRun{.exit_code = code, .err = std::move(err_bytes), .cut_short = cut};
    }
    auto out = read_whole(spawned.output);
    auto [out_bytes, err_bytes, code] = co_await (std::move(out) && std::move(err) && std::move(exit));
    co_return CapturedRun{code, std::move(out_bytes), std::move(err_bytes)};
}

}  // namespace

asio::awaitable<std::expected<CapturedRun, std::string>> run_captured(CaptureOptions options) {
    if (options.stop.is_cancelled()) co_return CapturedRun{.stopped = true};
    EnvVars env = child_env();
    const auto& removed = options.removed_env;
    std::erase_if(env, [&](const auto& e) { return std::ranges::find(removed, e.first) != removed.end(); });
    for (auto& [name, value] : options.extra_env) {
        std::erase_if(env, [&](const auto& e) { return e.first == name; });
        env.emplace_back(name, value);
    }
    auto spawned = spawn_child(options.program, options.arguments, {}, env, options.input.has_value());
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    const pid_t pid = spawned->pid;
    // Owned from here, so that every way out closes it.
    std::optional<stream_descriptor> input;
    if (spawned->input >= 0) input.emplace(co_await asio::this_coro::executor, spawned->input);
    auto reaped = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<OutputSink> sink;
    if (options.on_output) {
        sink = std::make_shared<OutputSink>();
        sink->take = std::move(options.on_output);
    }
    ScopeGuard kill_group([pid, reaped, sink] {
        if (!reaped->load()) ::killpg(pid, SIGKILL);
        if (sink) sink->shut();
    });
    // The collection's end, or what it threw, which goes up to the caller.
    using Collected = std::expected<CapturedRun, std::exception_ptr>;
    auto [sender, receiver] = make_oneshot<Collected>();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(executor), collect_run(*spawned, reaped, sink, options.error_limit),
                   [done = std::make_shared<OneshotSender<Collected>>(std::move(sender))](std::exception_ptr failure,
                                                                                          CapturedRun run) {
                       if (failure) done->send(std::unexpected(failure));
                       else done->send(std::move(run));
                   });
    if (input) {
        auto writing = within_run(write_input(*input, std::move(*options.input)), options);
        auto written = co_await std::move(writing);
        if (!written) co_return cut_off_run(written.error());
        input.reset();
    }
    auto receiving = within_run(receiver.receive(), options);
    auto ended = co_await std::move(receiving);
    if (!ended) co_return cut_off_run(ended.error());
    std::optional<Collected>& run = *ended;
    if (!run) co_return std::unexpected(std::string("The program's end was lost"));
    if (!*run) std::rethrow_exception(run->error());
    co_return std::move(**run);
}

void push_output_tail_plain(std::string& tail, std::string_view line) {
    tail.append(line);
    tail.push_back('\n');
    if (tail.size() <= kTailLimit) return;
    std::size_t cut = tail.size() - kTailKept;
    // Never start inside a character.
    while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
    tail.erase(0, cut);
}

void push_output_tail(std::string& tail, OutputProgress& progress, std::string_view line) {
    push_output_tail_plain(tail, line);
    auto now = std::chrono::steady_clock::now();
    if (now - progress.last_report <= kProgressInterval) return;
    progress.last_report = now;
    if (!progress.sink) return;
    json::object step{{"id", progress.step_id}, {"out", last_lines(tail, kProgressLines)}};
    progress.sink(json::object{{"step", std::move(step)}});
}

std::string last_lines(std::string_view tail, std::size_t count) {
    if (tail.ends_with('\n')) tail.remove_suffix(1);
    std::size_t start = tail.size();
    for (std::size_t found = 0; found < count; ++found) {
        auto newline = start == 0 ? std::string_view::npos : tail.rfind('\n', start - 1);
        if (newline == std::string_view::npos) return std::string(tail);
        start = newline;
    }
    return std::string(tail.substr(start + 1));
}

}  // namespace qv
