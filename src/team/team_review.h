// The review of a team job: a reviewer model reads the combined diff of the
// finished tasks and approves or asks for fix tasks.
#pragma once

#include "team/team_jobs.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace qv {

namespace asio = boost::asio;

// The fix tasks the reviewer asked for, empty when it approved, or why the
// review did not finish. Leaves the job's state to the runner.
[[nodiscard]] asio::awaitable<std::expected<std::vector<TeamTask>, std::string>> review_team_job(TeamContext team);

}  // namespace qv
