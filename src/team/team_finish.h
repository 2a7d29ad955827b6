// Finishing a team job that has come to rest: "merge" brings each done
// task's branch into the folder's branch, one merge commit per task in
// dependency order, and deletes the merged branches; any other answer leaves
// every branch. Both take the task copies away and end the job "done".
#pragma once

#include "team/team_jobs.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv {

namespace asio = boost::asio;

// The user's last word on a job at rest.
enum class FinishHow : std::uint8_t { Merge, Leave };
// Merge for "merge"; every other answer (the page sends "leave") leaves the branches.
[[nodiscard]] FinishHow finish_how_of(std::string_view how);

// Refuses a job that is not "ready" or "stopped", or that another finish is
// working on, with "The team is not finished yet"; a folder on another
// branch with "You switched to {}. Switch back to {}, then merge."; and a
// merge that cannot be made with "{title} could not be merged: {cause}.
// Nothing is left half merged. The branch {branch} is still there.", after
// which the job keeps its state, copies and branches.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> team_finish(AppContext& app, std::string job_id,
                                                                           FinishHow how);

// "Team: {title} ({the job's first kMergeJobChars characters})".
[[nodiscard]] std::string team_merge_message(std::string_view title, std::string_view job_text);

inline constexpr std::size_t kMergeJobChars = 60;
inline constexpr std::string_view kNotFinishedText = "The team is not finished yet";

}  // namespace qv
