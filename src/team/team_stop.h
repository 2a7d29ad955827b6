// Stepping into a team job outside its course: stopping the whole job or
// one task while it works, dropping a plan that was never approved, and
// changing a plan before it is approved.
#pragma once

#include "team/team_jobs.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Cancels the tokens of the job (without `task`) and of its working and
// checking tasks (only `task` when given), then stops their turns and the
// planner's and reviewer's turns. Changes no state; the stopped work ends
// "Stopped" by itself. Fails only when the job is not there.
[[nodiscard]] std::expected<void, std::string> team_stop(App& app, std::string_view job_id,
                                                         const std::optional<std::string>& task);

// Stops the pane's tool calls, approval waits and engine turn, then the
// answer the pane runs on a model API. Nothing happens to an idle pane.
void stop_team_task(App& app, std::string_view pane);

// A job in "plan" or "failed" becomes "cancelled" and is announced; any
// other is left alone. Fails only when the job is not there.
[[nodiscard]] std::expected<void, std::string> team_cancel(AppContext& app, std::string_view job_id);

// Applies the edits in order to a job in "plan" and announces it: {id,
// remove: true} removes the task and every wait for it, {id, tier} with
// "think", "code" or "quick" sets the task's tier; anything else is skipped.
// "The plan can only be changed before you approve it" in another state.
[[nodiscard]] std::expected<void, std::string> team_edit(AppContext& app, std::string_view job_id,
                                                         const std::vector<json::value>& edits);

inline constexpr std::string_view kPlanApprovedText = "The plan can only be changed before you approve it";

}  // namespace qv
