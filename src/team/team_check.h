// A team task's check: the folder's named command that judges a worker's
// turn in the task's copy. It runs only as the user allowed it: switched on
// in the main folder's list, with the fingerprint the user said yes to, and
// with the copy's scripts the same as the main folder's.
#pragma once

#include "core/chat_records.h"
#include "team/team_jobs.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace asio = boost::asio;

struct FilesState;

struct TaskCheck {
    TeamContext team;
    std::string task;
    std::string check;  // the command's name
    std::filesystem::path copy;
    CancelToken stop;  // the task's own
    std::vector<Message> conversation;
    int attempt = 0;  // 0 after the first worker turn, 1 after the second
};

// None when the task succeeds; the message for one more worker turn after a
// first failed check; the task's error otherwise ("Stopped" when the task's
// token is cancelled first).
[[nodiscard]] asio::awaitable<std::expected<std::optional<Message>, std::string>> check_team_task(TaskCheck check);

struct AllowedCheck {
    std::shared_ptr<FilesState> files;
    std::filesystem::path main;  // the folder whose list and yes count
    std::filesystem::path copy;  // where the command runs
    std::string name;
    CancelToken stop;
};

struct CheckRun {
    int exit_code = -1;  // -1 when a signal ended the shell
    std::string output;  // standard output and error as they came, the end kept
};

enum class CheckFailure {
    NotAllowedYet,  // kNotAllowedYetText
    ScriptChanged,  // kScriptChangedText
    Stopped,        // "Stopped"
    Failed,         // the command list's refusal, or "The command did not start: {}"
};

struct CheckError {
    CheckFailure kind = CheckFailure::Failed;
    std::string text;
};

// Runs the allowed command with the user's login shell in the copy, to its
// exit and until its output has gone quiet (kCommandOutputGrace), at most
// check_output_after_exit() after the exit; its whole process group is
// killed at the end. There is no time limit.
[[nodiscard]] asio::awaitable<std::expected<CheckRun, CheckError>> run_allowed_check(AllowedCheck check);

// Whether every file a word of `run` names is the same in both folders
// once a carriage return before a line feed is dropped; a file that is
// missing or not a regular file in both is the same.
[[nodiscard]] bool same_scripts(const std::filesystem::path& main, const std::filesystem::path& copy,
                                std::string_view run);

// The text from the (n+1)-th character counted from its end, trimmed; the
// whole text, trimmed, when it is no longer. So it keeps n + 1 characters.
[[nodiscard]] std::string last_chars(std::string_view text, std::size_t n);

// Notes on the task that the check did not run because the copy's script
// differs from the one the user allowed, and announces the job.
void log_check_not_run(const TeamContext& team, std::string_view task_id, std::string_view name);

// How long a check's output is still read once its shell has exited: a
// child left printing behind cannot keep the task checking for ever.
[[nodiscard]] std::chrono::milliseconds check_output_after_exit();

inline constexpr std::string_view kNotAllowedYetText = "The user has not allowed this command yet";
inline constexpr std::string_view kScriptChangedText = "A script this check uses is not the one the user allowed";
inline constexpr auto kCheckOutputAfterExit = std::chrono::seconds(5);
// The end of a failed check's output that the worker gets, and that the note keeps.
inline constexpr std::size_t kCheckOutputChars = 3000;
inline constexpr std::size_t kCheckNoteChars = 300;

}  // namespace qv
