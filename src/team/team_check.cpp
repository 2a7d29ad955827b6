#include "team/team_check.h"

namespace qv {

asio::awaitable<std::expected<std::optional<Message>, std::string>> check_team_task(TaskCheck check) {
    // FIXME: run the allowed command in the copy, watching the task's stop
    // token, and give the worker a second turn after a first failure. Until
    // then a task's check does not run and the task succeeds.
    (void)check;
    co_return std::optional<Message>();
}

}  // namespace qv
