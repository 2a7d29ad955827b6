// The one way the program runs git, for copies and team mode alike. Hooks
// of the user's repository run inside these git runs, so they see what any
// other child sees and nothing more: the children's environment, without
// the keys and the program's own settings.
#pragma once

#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace asio = boost::asio;

// Far beyond any run: git is then waited for as long as it runs.
inline constexpr std::chrono::steady_clock::duration kNoGitTimeLimit = std::chrono::hours(24 * 365 * 100);

// How a git run ended: by itself, or killed by the program at its time limit or its stop.
enum class GitEnd : std::uint8_t { Exited, TimedOut, Stopped };

struct GitOutcome {
    std::string out;  // trailing white space removed
    std::string err;  // trimmed at both ends
    std::optional<int> code;  // none when a signal ended git
    bool ok = false;
    GitEnd end = GitEnd::Exited;  // out and err are empty unless git exited
};

struct GitRunOptions {
    // How long git may run before its group is killed; by default git is
    // waited for as long as it runs.
    std::chrono::steady_clock::duration time_limit = kNoGitTimeLimit;
    // Kills git's group when cancelled; git does not start when it already is.
    CancelToken stop;
};

// git -C {folder} -c core.quotepath=off {arguments} with empty input,
// never asking on a terminal or opening an editor, and without the
// variables that would point it at another repository. The git process
// belongs to the wait: abandoning it, its time limit and its stop kill
// git's whole group. Fails with the system's text when git does not start.
[[nodiscard]] asio::awaitable<std::expected<GitOutcome, std::string>> run_git(std::filesystem::path folder,
                                                                               std::vector<std::string> arguments,
                                                                               GitRunOptions options = {});

// run_git for a caller that blocks until git exits (blocking work only).
[[nodiscard]] std::expected<GitOutcome, std::string> run_git_blocking(const std::filesystem::path& folder,
                                                                      const std::vector<std::string>& arguments);

}  // namespace qv
