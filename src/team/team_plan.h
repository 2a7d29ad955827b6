// Planning a team job: the checks that the folder is the top of a git
// repository on a branch with a commit, the new job, and the planner turn
// that splits the job into tasks, read back from the planner's answer.
#pragma once

#include "team/team_jobs.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace asio = boost::asio;

// Checks the job text and the folder, makes the job in "planning", sends
// its first snapshot, starts the planner in the background and gives the
// snapshot.
[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> team_plan(AppContext& app,
                                                                                   std::shared_ptr<App> state,
                                                                                   std::string job_text,
                                                                                   std::string folder);

// The planner turn of a job in "planning": ends it in "plan" with its tasks
// or in "failed" with the reason. Reports only through the job.
[[nodiscard]] asio::awaitable<void> plan_team_job(TeamContext team);

// A slug of at most three words of the job text, "-" and 4 random hex digits.
[[nodiscard]] std::string team_job_tag(std::string_view job_text);

// The tasks of a planner's (or reviewer's) answer in its order, at most 10,
// with cleaned ids and the defaults filled in; or why the answer is no plan.
// A check is kept only when it is one of `commands`.
[[nodiscard]] std::expected<std::vector<TeamTask>, std::string> parse_team_plan(
    std::string_view answer, const std::vector<std::string>& commands);

// Lower-cased, every character but ASCII letters and digits made "-",
// trimmed of "-" and cut to 24 characters.
[[nodiscard]] std::string clean_task_id(std::string_view text);

// The task ids in an order where every task follows the tasks it depends
// on, taken in passes in list order; or why there is none.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> check_plan_order(const std::vector<TeamTask>& tasks);

// The fixed instruction at the head of the planner's prompt.
[[nodiscard]] std::string_view planner_prompt();

// The pane of a task's turns and its branch.
[[nodiscard]] std::string team_task_pane(std::string_view job_id, std::string_view task_id);
[[nodiscard]] std::string team_task_branch(std::string_view tag, std::string_view task_id);

inline constexpr std::size_t kPlanTaskLimit = 10;
inline constexpr std::size_t kPlannerFileLines = 300;
inline constexpr std::size_t kTaskIdChars = 24;
inline constexpr std::size_t kTitleFromBriefChars = 40;

}  // namespace qv
