/*
 * Opens chats in windows of their own, stores the chats those windows save and does the window
 * chores of a page. The shared `Windows` state maps a window label to the chat keys it holds:
 * chat_window_command adds entries, save_one_command checks and extends them, and list_own_windows
 * tells "main" the result. Code that changes the map therefore calls list_own_windows afterwards.
 * Coroutine code reaches the desktop's windows through run_on_main or post_to_main, while the
 * plain commands call the shell directly.
 */
#include "commands/window_commands.h"

#include "core/app.h"
#include "core/main_thread.h"
#include "core/windows.h"
#include "sync/sync.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/text.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr std::string_view kNotThisWindowsChat = "This window does not hold that chat";
// A key may be a chat id or an "app:id" origin, the form that save_one_command builds; ids alone
// have the smaller limit below.
constexpr std::size_t kMaxChatKeyBytes = 300;
constexpr std::size_t kMaxChatIdBytes = 99;
constexpr std::size_t kWindowTitleChars = 80;
constexpr double kSmallestZoom = 0.8;
constexpr double kLargestZoom = 2.0;

// The blank test sees only the first 80 characters, so a title that starts with 80 spaces gives
// plain "Quorvane". Trimming serves the test alone: the shown part keeps its own spaces.
std::string chat_window_title(std::string_view title) {
    std::string_view shown = first_chars(title, kWindowTitleChars);
    if (trim_unicode_whitespace(shown).empty()) return "Quorvane";
    return std::string(shown) + " - Quorvane";
}

// The number of messages in the first pane, 0 when there is none.
std::size_t first_pane_messages(const json::value& chat) {
    const json::array* panes = json_array(chat, "panes");
    if (!panes || panes->empty()) return 0;
    const json::array* messages = json_array(panes->front(), "messages");
    return messages ? messages->size() : 0;
}

}  // namespace

// Answers with the label of the window that holds the key, whether it was found or has just been
// made. The map entry is added only once the window exists, so a failed creation leaves nothing
// behind.
boost::asio::awaitable<CommandResult> chat_window_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, key);
    QV_CO_ARG(ctx, std::string, title);
    QV_CO_ARG(ctx, json::value, open);
    if (key.empty() || key.size() > kMaxChatKeyBytes) co_return std::unexpected(std::string("No chat to open"));

    AppContext& app = ctx.app();
    auto wins = ctx.state<Windows>();
    if (auto found = wins->window_holding(key)) {
        // The lambda may capture locals by reference because the coroutine waits for its result,
        // which keeps the frame alive.
        bool present = co_await run_on_main(app.shell(), [&] {
            if (!app.shell().has_window(*found)) return false;
            if (!app.test_run()) {
                // The window is there; a step the desktop refuses leaves it as it was.
                (void)app.shell().unminimize_window(*found);
                (void)app.shell().show_window(*found);
                (void)app.shell().focus_window(*found);
            }
            return true;
        });
        if (present) co_return Reply(json::string(*found));
        // The map still names a window that the shell no longer has. Without dropping the entry,
        // the key would go on leading to that dead label.
        wins->forget(*found);
    }

    std::string label = wins->next_label();
    json::object start;
    start["key"] = key;
    start["title"] = title;
    start["open"] = open;
    WindowOptions options{
        .label = label,
        .page = "index.html",
        .title = chat_window_title(title),
        .width = 760,
        .height = 840,
        .min_width = 420,
        .min_height = 400,
        .background = kWindowBackground,
        .visible = !app.test_run(),
        .start_script = "window.__ALONE = " + write_json(start) + ";",
        .show_when_loaded = !app.test_run(),
    };
    auto made = co_await run_on_main(app.shell(), [&] { return app.shell().create_window(options); });
    if (!made) co_return std::unexpected("The window could not open: " + made.error());
    wins->put(label, {key});
    list_own_windows(app);
    co_return Reply(json::string(label));
}

// Replaces or inserts one chat in the stored list, provided the calling window may save it. Only a
// save that was applied reaches the events at the end.
boost::asio::awaitable<CommandResult> save_one_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, json::value, chat);
    const json::value* id = chat.is_object() ? chat.get_object().if_contains("id") : nullptr;
    if (!id || !id->is_string() || id->get_string().empty() || id->get_string().size() > kMaxChatIdBytes)
        co_return std::unexpected(std::string("A chat without an id"));
    const std::string chat_id(id->get_string());

    AppContext& app = ctx.app();
    auto wins = ctx.state<Windows>();
    auto sync = ctx.state<Sync>();
    {
        // Held from reading the list until it is written, so that two window saves cannot start
        // from the same list and lose one another's chat. No co_await may enter this block: the
        // coroutine could resume on another thread with the lock still held.
        std::lock_guard save(wins->save_lock());
        auto stored = read_store_list_locked(sync->store(), "chats");
        json::array list = stored ? stored->values() : json::array();

        const json::object& object = chat.get_object();
        // A chat whose `from` is {"app": "a", "id": "7"} has the origin "a:7", which may be the
        // key its window was opened with.
        std::string origin;
        if (const auto* from = object.if_contains("from"); from && from->is_object())
            origin = std::string(json_text_or_empty(*from, "app")) + ":" + std::string(json_text_or_empty(*from, "id"));
        auto stored_at = std::find_if(list.begin(), list.end(), [&](const json::value& c) {
            return c.is_object() && c.get_object().if_contains("id") && *c.get_object().if_contains("id") == *id;
        });

        // The tests run from the plainest right to the weakest: the window must have an entry, an
        // id it already holds passes, and an id held by another window is refused. Only then may
        // the window claim a new id. Look-up and claim share one with_map call, so they see the
        // same map.
        std::optional<std::string> refusal = wins->with_map([&](auto& map) -> std::optional<std::string> {
            auto mine = map.find(ctx.window());
            if (mine == map.end()) return "This window holds no chat";
            auto& keys = mine->second;
            if (std::find(keys.begin(), keys.end(), chat_id) != keys.end()) return std::nullopt;
            for (const auto& [label, other] : map)
                if (label != ctx.window() && std::find(other.begin(), other.end(), chat_id) != other.end())
                    return std::string(kNotThisWindowsChat);
            // A window opened with key "a:7" may save its chat under a new id "c1": the origin
            // matches, "c1" joins its keys, and later saves pass at the first test. An id that is
            // not stored yet can be claimed too. A stored chat with no such link is refused.
            if (std::find(keys.begin(), keys.end(), origin) != keys.end() || stored_at == list.end()) {
                keys.push_back(chat_id);
                return std::nullopt;
            }
            return std::string(kNotThisWindowsChat);
        });
        if (refusal) co_return std::unexpected(std::move(*refusal));

        // Only a longer first pane moves a chat to the front. With 4 messages stored, a save with
        // 4 keeps its place in the list, while one with 5 goes first.
        if (stored_at != list.end() && first_pane_messages(chat) <= first_pane_messages(*stored_at)) {
            *stored_at = chat;
        } else {
            // Erasing and inserting both invalidate `stored_at`, so it must not be used after this
            // branch.
            if (stored_at != list.end()) list.erase(stored_at);
            list.insert(list.begin(), chat);
        }
        auto saved = sync_chat_list(*sync, list, ChatListSaveOrder{.window = ctx.window(), .order = ctx.order()});
        if (!saved) co_return std::unexpected(std::move(saved.error()));
        // A newer save of this window was applied, and told, already.
        if (!*saved) co_return Reply();
    }
    // Sent after the save lock is released. The key list follows because this save may have
    // claimed a new id.
    app.shell().emit_to("main", "chat-saved", chat);
    list_own_windows(app);
    co_return Reply();
}

// Gives the caller on request the same keys that list_own_windows sends to "main" unasked.
CommandResult away_command(CommandContext& ctx) {
    json::array keys;
    for (const auto& key : ctx.state<Windows>()->chats_in_own_windows()) keys.emplace_back(key);
    return Reply(std::move(keys));
}

// Acts on the window of the calling page. "end" destroys it at once, whereas a word other than
// "min", "max" and "end" only requests a close.
CommandResult window_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, what);
    Shell& shell = ctx.app().shell();
    const std::string& label = ctx.window();
    // The calling page's own window: a step the desktop refuses leaves it as it was.
    if (what == "min") {
        (void)shell.minimize_window(label);
    } else if (what == "max") {
        // If the state cannot be read, the window counts as not maximized, so the toggle maximizes
        // it.
        auto maximized = shell.is_maximized(label);
        (void)shell.set_maximized(label, !(maximized && *maximized));
    } else if (what == "end") {
        // Ending "main" ends the program's other windows as well, but they get the grace time
        // while "main" goes immediately.
        if (label == "main") close_other_windows(ctx.app());
        (void)shell.destroy_window(label);
    } else {
        (void)shell.request_close(label);
    }
    return Reply();
}

CommandResult zoom_command(CommandContext& ctx) {
    QV_ARG(ctx, double, to);
    // Must come before the clamp: comparisons with NaN are false, so std::clamp would let it
    // through.
    if (!std::isfinite(to)) return std::unexpected(std::string("Not a size"));
    // A request for 3 becomes 2.0 and one for 0.5 becomes 0.8, without an error.
    double factor = std::clamp(to, kSmallestZoom, kLargestZoom);
    Shell& shell = ctx.app().shell();
    for (const auto& label : shell.window_labels()) {
        if (label != "main" && !label.starts_with("chat-")) continue;
        // Stops at the first refusal; windows handled earlier in the loop keep the new factor.
        if (auto set = shell.set_zoom(label, factor); !set)
            return std::unexpected("The size did not change: " + set.error());
    }
    return Reply();
}

CommandResult zoom_test_command(CommandContext&) {
    return std::unexpected(std::string("Only in a test run"));
}

void list_own_windows(AppContext& app) {
    json::array keys;
    for (const auto& key : app.state<Windows>()->chats_in_own_windows()) keys.emplace_back(key);
    app.shell().emit_to("main", "away", keys);
}

void close_window_later(AppContext& app, std::string label) {
    // The lambda takes `app` and `label` as parameters instead of capturing them. Parameters live
    // in the coroutine frame, but captures live in the lambda object, which is gone when this
    // statement ends, long before the sleep does.
    app.runtime().spawn("close window", [](AppContext& app, std::string label) -> asio::awaitable<void> {
        co_await sleep_for(kCloseGrace);
        // A window the user closed in the grace time needs no closing.
        app.shell().post_to_main([&app, label] { (void)app.shell().destroy_window(label); });
    }(app, std::move(label)));
}

void close_other_windows(AppContext& app) {
    for (const auto& label : app.shell().window_labels()) {
        if (label == "main") continue;
        app.shell().emit_to(label, "closing", nullptr);
        close_window_later(app, label);
    }
}

}  // namespace qv
