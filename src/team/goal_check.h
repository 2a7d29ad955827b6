// A chat's goal checked by one of its folder's named commands: the command
// runs in the chat's folder through the agents' command runner, with its
// approval card and output in the chat's pane, and the check answers with
// the exit code and the output. Judging them is the page's business.
#pragma once

#include "core/app.h"
#include "core/app_context.h"
#include "core/news.h"
#include "tools/command_runner.h"
#include "tools/files_state.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qv {

struct GoalCheck {
    std::string pane;
    std::optional<std::string> folder;  // as the page knows it
    std::string name;                   // one of the folder's named commands
};

// The runner's report as {code, out} for a run, {refused: true} for the
// user's no, or the runner's own sentence for anything else.
[[nodiscard]] std::expected<json::object, std::string> read_goal_report(const CommandReport& report);

// Sends each news value to every window as `reply` {pane, news}; nothing
// goes to paired devices.
[[nodiscard]] NewsSink goal_news_sink(AppContext& app, std::string pane);

// Runs the check. While it runs the pane counts as answering, so `stop`
// for the pane withdraws its card or ends its command, and the check ends
// with "Stopped". A pane whose answer still runs is refused with "This chat
// is still answering"; the check never takes over another answer's stop or
// tool session.
[[nodiscard]] boost::asio::awaitable<std::expected<json::object, std::string>> run_goal_check(
    AppContext& app, std::shared_ptr<App> state, GoalCheck check);

}  // namespace qv
