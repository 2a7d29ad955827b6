// The main window's state between the page and the data folder: loading and
// saving the chat list through the device sync, keeping the pane layout,
// and picking a work folder, which joins the recent folders.
#pragma once

#include "commands/command.h"
#include "core/store.h"
#include "sync/received_settings.h"  // kMaxLayoutBytes
#include "tools/recent_folders.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

class Shell;
class Sync;
class Windows;

boost::asio::awaitable<CommandResult> load_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> save_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> keep_layout_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> folder_command(CommandContext& ctx);

// The answer of `load`: the chat list prepared for the device sync (split
// into one chat per pane, every message given an id, every key registered
// with Sync, a one-time copy "chats before sync.json" made first), with the
// settings, models, recent folders and library state. Never fails. Blocks
// on file work.
[[nodiscard]] json::value load_main_window(Store& store, Sync& sync);

// One `save` as the page sent it.
struct MainWindowSave {
    std::string_view window;
    const json::value& chats;
    const json::value& last;
    const json::value& trio;
    // The call's place in the order calls were taken; 0: none.
    std::uint64_t order = 0;
};

// The whole chat list from the main window. Chats open in chat windows are
// saved as those windows last stored them, whatever the main window sent.
// Then `last` and `trio` go into settings.json. A save older than one
// already applied changes nothing. Blocks on file work.
[[nodiscard]] std::expected<void, std::string> save_chat_list(Store& store, Sync& sync, Windows& windows,
                                                              const MainWindowSave& save);

// The folder picker over the window, opened on the main thread and awaited
// here; none when the user cancels.
[[nodiscard]] boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder_dialog(Shell& shell,
                                                                                              std::string window,
                                                                                              std::string title);

}  // namespace qv
