// Each pane's link to the other app's chat its answers write into: decided
// once per chat by `resume_link`, ended with a reason when the chat goes on
// as a copy, and dropped with the pane. `chat_stamp` tells the page whether
// the other app's copy changed, and whether that change was this program's.
#pragma once

#include "library/resume_checks.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

namespace asio = boost::asio;

struct EngineState;

// A pane's entry: the kind and id given to `resume_link`, and the link while
// it is live, else the line the chat's bar shows.
struct PaneLink {
    std::string kind;
    std::string id;
    std::optional<ResumeLink> live;
    std::string why;
};

// The pane's link as {"live": true, "app"} or {"live": false, "why"}; a
// problem is a link that is not live, never a failure.
[[nodiscard]] asio::awaitable<json::object> check_resume_link(std::shared_ptr<EngineState> engines, std::string pane,
                                                              std::string kind, std::string id);

// The live link of a Codex thread, or the reason it cannot be continued.
[[nodiscard]] asio::awaitable<std::expected<ResumeLink, std::string>> read_codex_thread(
    std::shared_ptr<EngineState> engines, std::string id);

// {"at", "size", "mine"} of the other app's copy of the chat.
[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> app_chat_stamp(
    std::shared_ptr<EngineState> engines, std::string kind, std::string id);

[[nodiscard]] std::optional<PaneLink> pane_link(std::string_view pane);
// Ends the pane's link with `why`, or with "Copy: " and the reason when the
// pane has no entry any more; gives the line it ended with.
std::string end_pane_link(std::string_view pane, std::string_view why, std::string_view reason);

// Forgets the pane's link, if it has one.
void forget_pane_link(std::string_view pane);

// Milliseconds since 1970 of a stamp's time, 0 before 1970.
[[nodiscard]] std::int64_t stamp_millis(const FileStamp& stamp);

}  // namespace qv
