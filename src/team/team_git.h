// Team mode's one git runner, and the small readers its model turns share:
// a text file named inside a folder, the folder's own rule files and the
// message that carries a prompt to a team turn.
#pragma once

#include "core/chat_records.h"
#include "team/git_run.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

namespace asio = boost::asio;

// run_git with the program's own identity and no signing, at most
// team_git_time_limit() and until `stop` (the job's or the task's token).
// Gives git's standard output trimmed, or its trimmed standard error (else
// its output) when it fails, kGitTooLongText past the limit and "Stopped"
// on the stop; the git process is killed when the wait is abandoned.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_team_git(
    std::filesystem::path folder, std::vector<std::string> arguments, CancelToken stop);

// run_git with the same identity, for callers that read git's exit and
// both outputs: within `options`, past whose time limit (and on whose stop)
// git's whole process group is killed.
[[nodiscard]] asio::awaitable<std::expected<GitOutcome, std::string>> run_team_git_outcome(
    std::filesystem::path folder, std::vector<std::string> arguments, GitRunOptions options);

// How long one git command of team mode may run: a hook of the user's
// repository that hangs must not hold a task or a finish for ever.
[[nodiscard]] std::chrono::milliseconds team_git_time_limit();

// A text file named relative to the canonical `folder`, through the file
// tools' path guard and text reader, without a byte-order mark; their
// refusal otherwise.
[[nodiscard]] std::expected<std::string, std::string> read_folder_file(const std::filesystem::path& folder,
                                                                       std::string_view name);

// The first 5,000 characters of CLAUDE.md and then AGENTS.md of the folder;
// files that cannot be read or are empty are left out.
[[nodiscard]] std::vector<std::string> read_folder_rules(const std::filesystem::path& folder);

// A chat message of that role and text with the files attached as texts.
[[nodiscard]] Message team_message(std::string_view role, std::string_view text,
                                   const std::vector<std::pair<std::string, std::string>>& files);

inline constexpr std::string_view kNoGitForTeamText = "Git is not installed, so Team mode cannot run";
inline constexpr auto kTeamGitTimeLimit = std::chrono::minutes(10);
// Says kTeamGitTimeLimit in words.
inline constexpr std::string_view kGitTooLongText = "Git ran longer than 10 minutes, so it was ended";
inline constexpr std::size_t kRuleFileChars = 5000;

}  // namespace qv
