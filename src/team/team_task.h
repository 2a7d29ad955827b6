// The work of one team task: its own worktree copy on the task's branch,
// built on the branches of the tasks it needs, one worker turn with the
// task's brief and files, a commit of what the worker changed, and the
// task's check.
#pragma once

#include "core/turn_error.h"
#include "team/team_jobs.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

namespace asio = boost::asio;

// Adds the task's worktree beside the folder, from the job's base commit,
// records it on the job, lets its folder pass the picked-folder check and
// merges the branches of the tasks it depends on, in order, until `stop`.
// Gives the copy's folder.
[[nodiscard]] asio::awaitable<std::expected<std::filesystem::path, std::string>> prepare_task_copy(
    TeamContext team, std::string task_id, CancelToken stop);

// (name as listed, text) of the first kTaskFileLimit entries of `files`
// that can be read inside `folder` and are at most kAttachedFileBytes long.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> read_task_files(
    const std::filesystem::path& folder, const std::vector<std::string>& files);

// The worker's instruction for the task.
[[nodiscard]] std::string team_worker_prompt(std::string_view title, std::string_view brief,
                                             const std::vector<std::string>& files);

// The task from its copy to its outcome: success, or the error that ends it
// ("Stopped" when its turn was stopped). `stop` is watched by its git and its check.
[[nodiscard]] asio::awaitable<std::expected<void, TurnError>> run_team_task(TeamContext team, std::string task_id,
                                                                             CancelToken stop);

inline constexpr std::size_t kTaskFileLimit = 6;
inline constexpr std::size_t kAttachedFileBytes = 60'000;
inline constexpr std::string_view kNoFilesChangedText = "No files were changed.";

}  // namespace qv
