// The review of a team job: a reviewer model reads the combined diff of the
// finished tasks and approves or asks for fix tasks.
#pragma once

#include "team/team_jobs.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace asio = boost::asio;

// The fix tasks the reviewer asked for, empty when it approved, or why the
// review did not finish. Writes the verdict; leaves the job's state to the runner.
[[nodiscard]] asio::awaitable<std::expected<std::vector<TeamTask>, std::string>> review_team_job(TeamContext team);

// Appends one task's section, its diff cut to kReviewTaskDiffChars; once the
// whole passes kReviewDiffBytes, appends the note that the rest is left out
// and gives false: no more sections go in.
bool append_review_section(std::string& combined, std::string_view id, std::string_view title, std::string_view diff);

// The reviewer's one message: its instruction, the job and the combined diff.
[[nodiscard]] std::string review_prompt(std::string_view job_text, std::string_view combined);

// What the reviewer's answer says: anything but the verdict "fixes" approves.
struct ReviewAnswer {
    bool fixes = false;
    std::string summary;  // at most kReviewSummaryChars
    json::value tasks;    // the answer's `tasks`, null when missing
};
// Reads the JSON from the answer's first "{" to its last "}": "The reviewer
// did not answer" without both, "The review could not be read" when it is
// no JSON.
[[nodiscard]] std::expected<ReviewAnswer, std::string> read_team_verdict(std::string_view answer);

// The fix tasks as the planner's tasks are read (none when that fails), each
// made to need every reviewed task, marked a fix, and renamed "fix{n}-{id}"
// when its id is already one of the job's.
[[nodiscard]] std::vector<TeamTask> review_fix_tasks(const json::value& tasks, const std::vector<std::string>& commands,
                                                     const std::vector<std::string>& job_ids,
                                                     const std::vector<std::string>& reviewed);

// "{n} fix{es} asked for. {summary}".
[[nodiscard]] std::string fixes_verdict(std::size_t count, std::string_view summary);

inline constexpr std::size_t kReviewTaskDiffChars = 30'000;
inline constexpr std::size_t kReviewDiffBytes = 90'000;
inline constexpr std::size_t kReviewSummaryChars = 200;

}  // namespace qv
