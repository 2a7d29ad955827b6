// One step of the screen assistant's helper model: the task and the current
// screenshot go to the model the user picked for the persona, and its reply
// comes back. On `claude` the warm helper child answers, the same one from
// step to step; any other engine answers one fresh turn of the pane.
#pragma once

#include "core/chat_records.h"
#include "core/news.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct App;

struct ScreenHelperStep {
    std::shared_ptr<App> app;  // with the engines behind it
    Pick pick;                 // fast is always off for a step
    std::string task;
    std::optional<std::string> screenshot;  // JPEG bytes
    NewsSink sink;                          // the persona's; gets every news value of the turn
    std::string pane;                       // the persona's chat
};

// The helper's reply text, or the sentence why there is none. Sets no time
// limit of its own; the caller may drop it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> ask_screen_helper(ScreenHelperStep step);

// "pemmo-{pane}.jpg" with every slash, backslash and colon of the pane id
// made an underscore: one file per pane, replaced by each step.
[[nodiscard]] std::string screenshot_file_name(std::string_view pane);

}  // namespace qv
