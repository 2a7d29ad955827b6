// The page side of the shell: the `__SHELL__` object every page of ours gets,
// the command calls it sends and the answers and events it receives.
#pragma once

#include "platform/shell.h"

#include <webkit2/webkit2.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::gtk {

// The script message channel (window.webkit.messageHandlers.<name>).
inline constexpr const char* kCommandChannel = "quorvane";

// The start-of-document script that defines `window.__SHELL__` for one window.
[[nodiscard]] std::string bridge_script(std::string_view label);

// A script that hands one event to the page's listeners; `target` is the
// label the event was aimed at, none for an event to every window.
[[nodiscard]] std::string delivery_script(std::string_view event, std::optional<std::string_view> target,
                                          std::string_view payload_json);

struct CommandMessage {
    std::string name;
    std::optional<json::object> args;
};

// Reads the text the page's `core.invoke` sends.
[[nodiscard]] std::expected<CommandMessage, std::string> parse_command_message(std::string_view text);

// Answers the page's pending call through `reply`, which it takes a reference
// to. `context` is the script context the call came with (it makes the answer
// value). May be answered and destroyed on any thread.
[[nodiscard]] ResponderPtr make_reply_responder(WebKitScriptMessageReply* reply, JSCContext* context);

}  // namespace qv::gtk
