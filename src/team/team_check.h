// A team task's check: the folder's named command that judges a worker's
// turn in the task's copy.
#pragma once

#include "core/chat_records.h"
#include "team/team_jobs.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace asio = boost::asio;

struct TaskCheck {
    TeamContext team;
    std::string task;
    std::string check;  // the command's name
    std::filesystem::path copy;
    CancelToken stop;  // the task's own
    std::vector<Message> conversation;
    int attempt = 0;  // 0 after the first worker turn, 1 after the second
};

// None when the task succeeds; the message for one more worker turn after a
// first failed check; the task's error otherwise.
[[nodiscard]] asio::awaitable<std::expected<std::optional<Message>, std::string>> check_team_task(TaskCheck check);

}  // namespace qv
