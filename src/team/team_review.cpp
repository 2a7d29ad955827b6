#include "team/team_review.h"

namespace qv {

asio::awaitable<std::expected<std::vector<TeamTask>, std::string>> review_team_job(TeamContext team) {
    // FIXME: show the reviewer the job and the diffs of its finished tasks,
    // write its verdict and give back its fix tasks. Until then the review
    // approves without a word and writes nothing.
    (void)team;
    co_return std::vector<TeamTask>();
}

}  // namespace qv
