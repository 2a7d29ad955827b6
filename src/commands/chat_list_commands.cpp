#include "commands/chat_list_commands.h"

#include "core/app.h"
#include "core/usage_book.h"
#include "core/windows.h"
#include "sync/chat_records.h"
#include "sync/sync.h"
#include "util/runtime.h"
#include "util/text.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBeforeSyncCopy = "chats before sync.json";
constexpr std::string_view kFolderPickerTitle = "Pick a folder to work in";

bool is_regular_file_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool can_stat(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The first load after sync came keeps the chat list as it was, once, before
// the journal ever rewrites it. False when that copy is due and failed.
bool keep_copy_before_sync(const fs::path& data) {
    const fs::path chats = data / "chats.json";
    if (!is_regular_file_followed(chats) || can_stat(data / kBeforeSyncCopy)) return true;
    auto bytes = read_file_string(chats);
    if (!bytes || !*bytes) return false;
    return write_file_atomically(data / kBeforeSyncCopy, **bytes).has_value();
}

// Gives every message an id and registers every chat and message key.
// True when an id was added.
bool register_chat_keys(json::array& chats, TextSet& known) {
    bool changed = false;
    for (auto& chat_value : chats) {
        json::object* chat = chat_value.is_object() ? &chat_value.get_object() : nullptr;
        const json::value* id_value = chat ? chat->if_contains("id") : nullptr;
        const std::string chat_id = id_value && id_value->is_string() ? std::string(id_value->get_string()) : "";
        known.insert("c/" + chat_id);
        json::value* panes = chat ? chat->if_contains("panes") : nullptr;
        if (!panes || !panes->is_array()) continue;
        for (auto& pane : panes->get_array()) {
            json::value* messages = pane.is_object() ? pane.get_object().if_contains("messages") : nullptr;
            if (!messages || !messages->is_array()) continue;
            auto& list = messages->get_array();
            for (std::size_t position = 0; position < list.size(); ++position) {
                json::value& message = list[position];
                std::string message_id = chat_message_hash(chat_id, position, message);
                const json::value* own = message.is_object() ? message.get_object().if_contains("id") : nullptr;
                if (message.is_object() && !(own && own->is_string())) {
                    message.get_object()["id"] = message_id;
                    changed = true;
                }
                known.insert("m/" + chat_id + "/" + message_id);
            }
        }
    }
    return changed;
}

// Every chat of a list read from chats.json; what a long list makes is
// freed together when the caller is done, so it comes from one arena.
json::array list_values(const JsonList& list) {
    return list.values(json::make_shared_resource<json::monotonic_resource>());
}

// The stored chat list's values; an empty list when it is missing, damaged or no list.
json::value chat_list_values(Store& store) {
    auto stored = read_store_list_locked(store, "chats");
    return stored ? list_values(*stored) : json::array();
}

json::value stored_or(Store& store, std::string_view name, json::value fallback) {
    auto value = read_store_file_locked(store, name);
    return value ? std::move(*value) : std::move(fallback);
}

}  // namespace

// No deadline: it waits for the user, who may take long.
boost::asio::awaitable<std::optional<fs::path>> pick_folder_dialog(Shell& shell, std::string window,
                                                                   std::string title) {
    namespace asio = boost::asio;
    FileDialogOptions options{.title = std::move(title), .folders = true, .multiple = false, .parent_label = window};
    std::vector<fs::path> paths = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                                void(std::vector<fs::path>)>(
        // Captured by reference: the frame outlives the wait, and GCC 12 mishandles
        // by-value captures of temporaries inside a co_await.
        [&shell, &options](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            shell.post_to_main([&shell, options, shared] {
                shell.pick_files(options, [shared](std::vector<fs::path> picked) {
                    auto executor = asio::get_associated_executor(*shared);
                    asio::post(executor, [shared, picked = std::move(picked)]() mutable {
                        std::move (*shared)(std::move(picked));
                    });
                });
            });
        },
        asio::use_awaitable);
    if (paths.empty()) co_return std::nullopt;
    co_return paths.front();
}

json::value load_main_window(Store& store, Sync& sync) {
    const json::value stored_list = chat_list_values(store);

    json::value chats;
    if (!keep_copy_before_sync(store.folder())) {
        // Without the copy the journal is left alone: nothing written, nothing registered.
        chats = split_multi_pane_chats(stored_list, store).chats;
    } else {
        json::array list;
        {
            std::lock_guard save(sync.save_lock());
            SplitChats split = split_multi_pane_chats(stored_list, store);
            list = std::move(split.chats);
            auto known = sync.known_keys().lock();
            bool ids_added = register_chat_keys(list, *known);
            // Written at once, so that the ids given are those on disk; the
            // save just below writes the list again or says why it cannot.
            if (split.changed || ids_added)
                if (auto written = save_store_file_locked(store, "chats", list); !written)
                    std::fprintf(stderr, "quorvane: the chat list was not written before its sync: %s\n",
                                 written.error().c_str());
        }
        if (auto synced = sync_chat_list(sync, list); synced) {
            auto written = read_store_list_locked(store, "chats");
            chats = written ? json::value(list_values(*written)) : json::value(std::move(list));
            // The page is given chats.json as it is now, chats from elsewhere
            // included, so that deleting one of them later is recorded.
            if (chats.is_array()) {
                std::lock_guard save(sync.save_lock());
                auto known = sync.known_keys().lock();
                // Written from the journal, every message has its id already: nothing to write.
                (void)register_chat_keys(chats.get_array(), *known);
            }
        } else {
            std::fprintf(stderr, "quorvane: the chat list was loaded without its sync: %s\n", synced.error().c_str());
            chats = std::move(list);
        }
    }

    json::object answer;
    answer["chats"] = std::move(chats);
    answer["settings"] = stored_or(store, "settings", json::object());
    answer["models"] = stored_or(store, "models", nullptr);
    answer["claudeKey"] = claude_on_key(store);
    answer["folders"] = recent_folder_list(read_setting(store, "folders"));
    answer["shelf"] = stored_or(store, "shelf", json::object());
    return answer;
}

std::expected<void, std::string> save_chat_list(Store& store, Sync& sync, Windows& windows,
                                                const MainWindowSave& request) {
    if (!request.chats.is_array()) return std::unexpected(std::string(kNothingToSaveText));
    if (request.window != "main") return std::unexpected(std::string("Only the main window saves the chat list"));
    json::value list = request.chats;
    std::expected<bool, std::string> saved;
    {
        std::lock_guard save(windows.save_lock());
        std::set<std::string> held = windows.chats_in_own_windows();
        if (!held.empty()) {
            // Only the chats the windows hold are built from the stored list.
            auto stored = read_store_list_locked(store, "chats");
            json::array& sent = list.get_array();
            for (std::size_t at = 0; stored && at < stored->size(); ++at) {
                const std::optional<std::string>& id = (*stored)[at].id;
                if (!id || !held.contains(*id)) continue;
                auto same = std::find_if(sent.begin(), sent.end(), [&](const json::value& chat) {
                    const json::value* other = chat.is_object() ? chat.get_object().if_contains("id") : nullptr;
                    return other && other->is_string() && other->get_string() == *id;
                });
                if (same != sent.end()) *same = stored->value(at);
                else sent.push_back(stored->value(at));
            }
        }
        saved = sync_chat_list(sync, list, ChatListSaveOrder{.window = request.window, .order = request.order});
    }
    if (!saved) return std::unexpected(std::move(saved.error()));
    // A newer save wrote its own `last` and `trio`.
    if (!*saved) return {};
    return update_store_file(store, "settings", [&](json::object& settings) {
        settings["last"] = request.last;
        settings["trio"] = request.trio;
    });
}

boost::asio::awaitable<CommandResult> load_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    auto sync = ctx.state<Sync>();
    json::value answer = co_await ctx.app().runtime().run_blocking([&] { return load_main_window(*app->store, *sync); });
    co_return Reply(std::move(answer));
}

boost::asio::awaitable<CommandResult> save_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, json::value, chats);
    QV_CO_ARG(ctx, json::value, last);
    QV_CO_ARG(ctx, json::value, trio);
    auto app = ctx.state<App>();
    auto sync = ctx.state<Sync>();
    auto windows = ctx.state<Windows>();
    auto saved = co_await ctx.app().runtime().run_blocking([&] {
        auto done = save_chat_list(*app->store, *sync, *windows,
                                   MainWindowSave{.window = ctx.window(), .chats = chats, .last = last, .trio = trio,
                                                  .order = ctx.order()});
        // The save's own copies of the list are freed by now: their pages go
        // back to the system instead of staying resident until the next save.
        // Whether any went back changes nothing.
        (void)malloc_trim(0);
        return done;
    });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> keep_layout_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, json::value, layout);
    if (ctx.window() != "main" || !layout.is_object() || write_json(layout).size() > kMaxLayoutBytes)
        co_return std::unexpected(std::string("That arrangement cannot be kept"));
    auto app = ctx.state<App>();
    auto saved = co_await ctx.app().runtime().run_blocking([&] {
        return update_store_file(*app->store, "settings", [&](json::object& settings) { settings["layout"] = layout; });
    });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> folder_command(CommandContext& ctx) {
    AppContext& app = ctx.app();
    // A test run shows no dialog.
    if (app.test_run()) co_return Reply();
    std::optional<fs::path> picked =
        co_await pick_folder_dialog(app.shell(), ctx.window(), std::string(kFolderPickerTitle));
    if (!picked) co_return Reply();
    auto state = ctx.state<App>();
    auto remembered = co_await app.runtime().run_blocking([&] { return remember_folder(*state->store, *picked); });
    if (!remembered) co_return std::unexpected(std::move(remembered.error()));
    co_return Reply(json::string(*remembered));
}

}  // namespace qv
