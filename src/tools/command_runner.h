// The command runner behind `run_command`: an agent names one of the
// commands the user saved and switched on for the folder, never a command
// line of its own. A command the user allowed before (and that has not
// changed since) runs at once; any other goes through the approval flow on a
// card of act "run". It runs with the login shell in the chat's folder under
// a time limit, its output streams into the chat, and the agent gets the
// exit code, the time taken and the end of the output.
#pragma once

#include "tools/files_state.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::chrono::minutes kCommandTimeLimit{30};
// Characters of output the agent's answer carries at most.
inline constexpr std::size_t kCommandAnswerChars = 12'001;
// Pieces of output the finished step shows.
inline constexpr std::size_t kFinishedStepPieces = 14;

// Gives `files` its command book; the first one set wins. Without one every
// folder counts as having no commands.
bool set_command_book(const std::shared_ptr<FilesState>& files, CommandBook book);

// The first switched-on command of the folder named exactly `name`, or
// "There is no command with that name. Only the user can add one.".
[[nodiscard]] std::expected<NamedCommand, std::string> find_named_command(const CommandBook& book,
                                                                          const std::filesystem::path& commands_file,
                                                                          const std::string& folder,
                                                                          std::string_view name);

struct CommandRun {
    std::shared_ptr<FilesState> files;
    std::string folder;  // the chat's folder: where the command runs
    std::shared_ptr<LiveAnswer> live;
    CancelToken call_stop;
    std::string name;
};

enum class CommandEnd {
    Ran,      // the command ran to its exit, whatever its code
    Refused,  // the user said no (or stopped the review that would decide)
    NotRun,   // a plain answer without a run: the reviewer's no, a stale command, a stop before the run
    Failed,   // an error answer: no such command, it did not start, it was ended
};

// How a call ended: the agent's answer, and beside it what happened.
struct CommandReport {
    CommandEnd end = CommandEnd::NotRun;
    ToolAnswer answer;
    int exit_code = -1;  // of a run
    std::string output;  // of a run: the output as the answer gives it, after its first line
};

// Runs the whole call: the folder's lock (commands of one folder run one at
// a time, approval waits included), the decision, the run and the report.
// Refusals, stale commands, stops before the run and every finished run
// (whatever its exit code) are plain answers; a run that could not start or
// was ended is an error answer. No process of the run's group outlives it.
[[nodiscard]] asio::awaitable<CommandReport> run_named_command(CommandRun run);
// The same, the agent's answer alone.
[[nodiscard]] asio::awaitable<ToolAnswer> run_command_tool(CommandRun run);

[[nodiscard]] std::chrono::steady_clock::duration command_time_limit();

#ifdef QUORVANE_TEST_BUILD
// Shortens the run's limit for the whole process; zero puts it back.
void set_command_time_limit_for_tests(std::chrono::steady_clock::duration limit);
#endif

}  // namespace qv
