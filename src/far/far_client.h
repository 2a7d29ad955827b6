// The client side of chats that work on another computer: the one routine
// every work request of this computer goes through, and the task that sends
// a far answer's turn there and follows its news back into this computer's
// windows as if it ran here.
#pragma once

#include "core/news.h"
#include "sync/devices.h"
#include "util/cancel.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv {

namespace asio = boost::asio;

class AppContext;
class Far;

// How long each work request may take, from the first connection attempt to
// the reply's end.
inline constexpr std::chrono::milliseconds kFarRunTime{30'000};
inline constexpr std::chrono::milliseconds kFarWatchTime{9'000};
inline constexpr std::chrono::milliseconds kFarPictureTime{60'000};
inline constexpr std::chrono::milliseconds kFarLookTime{5'000};
inline constexpr std::chrono::milliseconds kFarFindTime{20'000};
inline constexpr std::chrono::milliseconds kFarStopTime{9'000};
inline constexpr std::chrono::milliseconds kFarDropTime{9'000};
inline constexpr std::chrono::milliseconds kFarSteerTime{9'000};
inline constexpr std::chrono::milliseconds kFarDecideTime{9'000};
inline constexpr std::chrono::milliseconds kFarDiffTime{10'000};
inline constexpr std::chrono::milliseconds kFarUndoTime{15'000};
// How long a stopped answer may take to end there before it ends here.
inline constexpr std::chrono::milliseconds kFarStopDeadline{6'000};

inline constexpr std::string_view kThatComputer = "That computer";
inline constexpr std::string_view kNotPairedAnyMoreText =
    "That computer is not paired any more. Pick where this chat works under the message box.";

// No exchange happened, or it broke; `lost` when the request may have
// arrived all the same.
struct FarUnreachable {
    std::string text;
    bool lost = false;
};
// That computer said no, or it is not paired here any more.
struct FarRefused {
    std::string text;
};
// The reply of a status-200 answer, or why there is none.
using FarReply = std::variant<json::value, FarUnreachable, FarRefused>;

// The reply, when there is one.
[[nodiscard]] const json::value* far_reply(const FarReply& reply);
// The text of either failure; none for a reply.
[[nodiscard]] std::optional<std::string> far_failure_text(const FarReply& reply);

// The first paired device of that id that is no browser, copied out.
[[nodiscard]] std::optional<Peer> find_paired_computer(Far& far, std::string_view id);

// One POST of `body` to /work/{what} on that computer; `timeout` covers the
// whole exchange.
[[nodiscard]] asio::awaitable<FarReply> far_request(std::chrono::milliseconds timeout, Far& far, std::string computer,
                                                    std::string what, json::value body);

// The same, abandoned (request included) once `stop` is cancelled: none then.
[[nodiscard]] asio::awaitable<std::optional<FarReply>> far_request_unless(std::chrono::milliseconds timeout, Far& far,
                                                                         std::string computer, std::string what,
                                                                         json::value body, CancelToken stop);

// What the page gave for one far answer.
struct FarAsk {
    json::value on;  // {"id", "run", "folder", "resume"}
    std::string pane;
    json::value pick;
    json::value messages;
    bool use_key = false;
    std::optional<std::string> approve;
};

// The body of "run": exactly its seven keys, in their order.
[[nodiscard]] json::value far_run_body(const FarAsk& ask);

// Starts the far answer's task and returns at once; everything else reaches
// `sink` as {pane, news} and finally {pane, end}.
void far_ask(std::shared_ptr<Far> far, NewsSink sink, const FarAsk& ask);

// The task of one far answer: the tables' entries, the loop, the end.
[[nodiscard]] asio::awaitable<void> far_run_watcher(std::shared_ptr<Far> far, NewsSink sink, std::string pane,
                                                    std::string computer, std::string run, bool resume,
                                                    json::value body);

void send_far_news(const NewsSink& sink, std::string_view pane, json::value news);

// Starts the stop of that run there, retried in the background.
void spawn_far_stop(std::shared_ptr<Far> far, std::string computer, std::string run);

// "image/jpeg", "image/gif", "image/webp" by the extension, else "image/png".
[[nodiscard]] std::string picture_mime(std::string_view path);

// The end records this computer makes itself.
[[nodiscard]] json::value far_stopped_end();
[[nodiscard]] json::value far_unreachable_end(std::string_view display_name);
// {"error"} for a refusal, {"error", "notSent": true} for no exchange.
[[nodiscard]] json::value far_error_end(const FarReply& failure);

}  // namespace qv
