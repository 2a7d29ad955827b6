// Child processes: every outside program runs in a process group of its own,
// and when the program lets go of it the whole group is killed, so that
// nothing it started outlives it.
#pragma once

#include "util/async_queue.h"
#include "util/cancel.h"
#include "util/json.h"
#include "util/runtime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace qv {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The program of an agent ("claude", "codex", "gemini" for agy): the first
// regular file of that name in the home folder's .local/bin,
// /opt/homebrew/bin, /usr/local/bin, the home folder's .npm-global/bin and
// .claude/local, then PATH.
[[nodiscard]] std::optional<std::filesystem::path> find_agent_cli(std::string_view engine);
// "{} is not installed on this computer" with the agent's name.
[[nodiscard]] std::string agent_missing_text(std::string_view engine);
// The same sentence for any program.
[[nodiscard]] std::string not_installed_text(std::string_view program);

// The program's environment without the variables that carry keys or the
// program's own settings (ANTHROPIC*, CLAUDE*, OPENAI*, GEMINI*, GOOGLE_API*,
// ELECTRON*, QUORVANE*, WEBVIEW2*, by upper-cased name).
[[nodiscard]] EnvVars child_env();
// The names child_env leaves out, for children that another library starts.
[[nodiscard]] std::vector<std::string> hidden_env_names();

// The user's login shell, else /bin/bash; commands run as `shell -l -c line`.
[[nodiscard]] std::filesystem::path user_shell();

// The bytes sent to a child's input that it has not taken yet, and the
// bound on them that a child which stops reading meets.
class UnreadInput {
public:
    explicit UnreadInput(std::size_t limit) : m_limit(limit) {}
    // Counts `bytes` in; false, and from then on overfull, when that passes the bound.
    bool add(std::size_t bytes);
    void remove(std::size_t bytes) { m_bytes.fetch_sub(static_cast<std::int64_t>(bytes)); }
    bool overfull() const { return m_overfull.load(); }

private:
    const std::size_t m_limit;
    // Signed: the writer may take a line out before its sender counted it in.
    std::atomic<std::int64_t> m_bytes = 0;
    std::atomic<bool> m_overfull = false;
};

// The guard of a long-lived child. The last holder's release kills the
// child's process group.
class ChildGuard {
public:
    // `reaped`, when given, is set once the child has been waited for: its
    // group is then no longer signalled, since its id may be reused. With
    // `unread`, a line that would pass its bound kills the child instead.
    ChildGuard(pid_t pid, std::shared_ptr<AsyncQueue<std::string>> lines, std::shared_ptr<std::atomic<bool>> gone,
               std::shared_ptr<std::atomic<bool>> reaped = nullptr, std::shared_ptr<UnreadInput> unread = nullptr) :
        m_pid(pid), m_lines(std::move(lines)), m_gone(std::move(gone)), m_reaped(std::move(reaped)),
        m_unread(std::move(unread)) {}
    ~ChildGuard();
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;

    pid_t pid() const { return m_pid; }
    // Set once the child has ended or has been let go.
    bool gone() const { return m_gone->load(); }
    // One line for the child's standard input; false when it can take no more.
    bool send_line(std::string line);

    friend void kill_child_group(ChildGuard& guard) noexcept;

private:
    pid_t m_pid;
    std::shared_ptr<AsyncQueue<std::string>> m_lines;
    std::shared_ptr<std::atomic<bool>> m_gone;
    std::shared_ptr<std::atomic<bool>> m_reaped;
    std::shared_ptr<UnreadInput> m_unread;
};
using ChildRef = std::shared_ptr<ChildGuard>;

// Marks the child stopped and kills its whole process group with SIGKILL.
// Never fails and never waits for the child.
void kill_child_group(ChildGuard& guard) noexcept;

struct LineChildOptions {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path folder;
    EnvVars extra_env;
    // Each line of standard output that parses as JSON, in order, on the reader's task.
    std::function<void(json::value)> on_line;
    // Tried first on each line's text; a line it takes (true) is not parsed
    // and does not reach `on_line`.
    std::function<bool(std::string_view)> on_text;
    // Whether `on_line` is done with each value when it returns (it may keep
    // copies): the values of one read then share one arena.
    bool lines_read_at_once = false;
    // Once, when the output ends: the last line of the error output, else
    // "The tool closed (code {})".
    std::function<void(std::string)> on_end;
    // A line of output over kMaxChildLineBytes ends the child, and `on_end`
    // gets kLongLineText; otherwise such a line is dropped.
    bool end_on_long_line = false;
    // How long the child may live on once its output has closed; its group
    // is then killed. Without it the child is waited for as long as it runs.
    std::optional<std::chrono::steady_clock::duration> exit_wait;
    // With a bound, a child that leaves more than kMaxChildUnreadBytes of its
    // input unread (it writes to us but stops reading) is stopped, and
    // `on_end` gets kUnreadInputText; otherwise its input waits for it unbounded.
    bool bound_unread_input = false;
    // The output counts as ended once the child itself has exited, even while
    // a child of its own still holds it open: what the pipe holds by then is
    // read, and the rest is not waited for. Otherwise only its close ends it.
    bool end_at_exit = false;
};

// A line of a child's standard output longer than this is never held whole.
inline constexpr std::size_t kMaxChildLineBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kLongLineText = "The tool sent a line over 64 MB, so it was stopped";
inline constexpr std::size_t kMaxChildUnreadBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kUnreadInputText = "The tool left over 64 MB of its input unread, so it was stopped";

// Starts a long-lived child speaking JSON lines. Fails with "The tool did
// not start: {}".
[[nodiscard]] std::expected<ChildRef, std::string> start_line_child(Runtime& runtime, LineChildOptions options);

enum class ShellOutcome { Exited, TimedOut, Stopped };

struct ShellResult {
    ShellOutcome outcome = ShellOutcome::Exited;
    int exit_code = -1;  // -1 when a signal ended it
};

struct ShellCommandOptions {
    std::string command;
    // Passed to the shell after the command line, as $0, $1, ...: the shell
    // reads them as words, never as code.
    std::vector<std::string> arguments;
    // Set in the command's environment, over the children's environment.
    EnvVars extra_env;
    std::filesystem::path folder;
    std::chrono::steady_clock::duration time_limit = std::chrono::hours(1);
    CancelToken stop;
    // Every line of standard output and error, its line end removed.
    std::function<void(std::string)> on_line;
    // How long output is still read once the command has exited, at most:
    // a child it left behind cannot hold the end back longer.
    std::chrono::steady_clock::duration output_after_exit = std::chrono::hours(1);
};

// Runs a command line to its end with the user's shell; the whole process
// group is killed half a second after the command exits, on a time-out and
// on a stop. Fails with "The command did not start: {}".
[[nodiscard]] asio::awaitable<std::expected<ShellResult, std::string>> run_shell_command(ShellCommandOptions options);

struct ProgramRunOptions {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path folder;
    std::chrono::steady_clock::duration time_limit = std::chrono::seconds(30);
    // Every line of standard output, its line end removed.
    std::function<void(std::string)> on_line;
};

// Runs a program (not through a shell) with the children's environment and
// no input, to its end like run_shell_command. Fails with the system's text
// when it does not start.
[[nodiscard]] asio::awaitable<std::expected<ShellResult, std::string>> run_program(ProgramRunOptions options);

// Runs a program that hands its work to another and ends, such as the
// desktop's launcher: the children's environment, no input, its output to
// the null device. Waits up to `time_limit` for it (then kills its group)
// and leaves what it started running. Fails with the system's text when it
// does not start.
[[nodiscard]] std::expected<ShellResult, std::string> run_launcher(const std::filesystem::path& program,
                                                                   const std::vector<std::string>& arguments,
                                                                   std::chrono::steady_clock::duration time_limit);

struct CapturedRun {
    int exit_code = -1;  // -1 when a signal ended the program
    std::string out;     // standard output, whole and as it came; empty with on_output
    std::string err;     // standard error as it came, up to error_limit
    bool timed_out = false;  // the time limit passed: the group was killed and nothing else is set
    bool stopped = false;    // the stop came: the group was killed (or never started) and nothing else is set
    bool cut_short = false;  // on_output wanted no more: the group was killed
};

struct CaptureOptions {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // Set on top of the children's environment.
    EnvVars extra_env;
    // Names left out of the children's environment.
    std::vector<std::string> removed_env;
    // Written whole to the program's standard input, which is then closed (a
    // failed write is ignored); without it the input is the null device.
    std::optional<std::string> input;
    // How long the end is waited for once the input is written; the write
    // itself waits no longer either. Without it there is no limit.
    std::optional<std::chrono::steady_clock::duration> time_limit;
    // Ends the run, as the time limit does, when cancelled; the program does
    // not start when it already is.
    CancelToken stop;
    // Takes standard output piece by piece as it comes, instead of `out`.
    // Once it answers false the program's group is killed and the run is
    // `cut_short`. It is never called once run_captured has returned.
    std::function<bool(std::string_view)> on_output;
    // The most of standard error kept; the rest is read and dropped.
    std::size_t error_limit = static_cast<std::size_t>(-1);
};

// Runs a program (not through a shell) in this process's folder with the
// given input (else empty) and keeps both of its outputs whole, within the
// time limit when there is one and until its stop. The program belongs to
// the wait: when the wait is abandoned, times out or is stopped its whole
// group is killed. Fails with the system's text when it does not start.
[[nodiscard]] asio::awaitable<std::expected<CapturedRun, std::string>> run_captured(CaptureOptions options);

// Appends a line to a command's output tail, keeping about the last 30 KB
// once it passes 60 KB.
void push_output_tail_plain(std::string& tail, std::string_view line);

// The progress report of a running command's step. `sink` has the type of
// a `NewsSink`, which is declared above this layer.
struct OutputProgress {
    std::function<void(json::value news)> sink;
    std::string step_id;
    std::chrono::steady_clock::time_point last_report{};
};

// push_output_tail_plain, then at most every kProgressInterval the step's
// last kProgressLines lines as {"step": {"id", "out"}}.
void push_output_tail(std::string& tail, OutputProgress& progress, std::string_view line);

// The last `count` lines of a tail, joined by "\n".
[[nodiscard]] std::string last_lines(std::string_view tail, std::size_t count);

// How long the program waits, once a command has exited, for the rest of its output.
inline constexpr auto kCommandOutputGrace = std::chrono::milliseconds(500);
inline constexpr auto kProgressInterval = std::chrono::milliseconds(700);
inline constexpr std::size_t kProgressLines = 14;
// How long a child's end waits for the last line of its error output.
inline constexpr auto kErrorTailWait = std::chrono::seconds(1);

}  // namespace qv
