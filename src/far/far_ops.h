// What the user does to a chat whose answer runs on another computer, sent
// there: stop, a card's answer, closing the pane, spoken words, and the diff
// and undo of a change made there. Each local step tells whether the pane or
// card is a far one and starts the request in a task of its own.
#pragma once

#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

namespace asio = boost::asio;

class AppContext;
class Far;

inline constexpr unsigned kFarStopAttempts = 1200;
inline constexpr unsigned kFarStopRefusalsRetried = 3;

// True when the pane has a running far answer, which is then told to stop;
// its loop sends the stop there. The entry stays until the answer ends.
[[nodiscard]] bool far_stop_local(AppContext& app, std::string_view pane);

// Sends {"run"} as "stop" every 2 seconds until a reply, a fourth refusal or
// the last attempt.
[[nodiscard]] asio::awaitable<void> far_stop_task(std::shared_ptr<Far> far, std::string computer, json::value body);

// A card of a far answer is answered there; any other goes to this
// computer's waiting cards.
void far_decide_local(AppContext& app, std::string_view id, std::string_view answer);

// Sends the answer every second while the card's answer lasts; a refusal
// reaches the card as its "why".
[[nodiscard]] asio::awaitable<void> far_decide_task(std::shared_ptr<Far> far, std::string id, json::value body);

// Stops the pane's far answer and, when the pane ever worked on another
// computer, tells that computer once that the pane is closed.
void far_drop_local(AppContext& app, std::string_view pane);

// Whether the words went into the pane's running far answer; none when the
// pane has no far answer running.
[[nodiscard]] asio::awaitable<std::optional<bool>> far_steer(std::shared_ptr<Far> far, std::string pane, std::string text);

// The diff of a change, from the computer that made it.
[[nodiscard]] asio::awaitable<std::expected<json::value, std::string>> far_diff(AppContext& app, std::string id);
// Undoes a change on the computer that made it; answers null.
[[nodiscard]] asio::awaitable<std::expected<json::value, std::string>> far_undo(AppContext& app, std::string id);

}  // namespace qv
