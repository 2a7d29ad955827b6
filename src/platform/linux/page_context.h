// The one web context all windows share: the program's page scheme, the web
// data folder and the settings of every view.
#pragma once

#include "platform/linux/gobject_ref.h"
#include "platform/pages.h"
#include "platform/shell.h"

#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::gtk {

using PageLookup = std::function<std::optional<PageFile>(std::string_view path)>;

// Sets, only where the user has not set them, the environment variables
// WebKit needs to draw on a machine without a GPU (Xvfb, CI as root). Call
// before any other thread starts and before the first web context exists.
void prepare_webkit_environment();

// Asks GTK, through its environment, to start with the dark variant of the
// desktop's theme, unless the user set that variable or GTK has started.
// Opens the display. Call before any other thread starts and before GTK
// starts; `program` names it as GApplication would.
void ask_gtk_for_the_dark_theme(const std::string& program);

// Takes the request back out of the environment, so that no child sees it.
// Call as soon as GTK has started.
void take_back_the_dark_theme_request();

// Gives GTK's own windows (the file and folder pickers) the dark look of the
// pages, without changing the colour scheme the pages see: nothing more when
// GTK started with the dark variant of the theme its settings name, else that
// theme and its dark variant above it. Call once GTK has a display. A dialog
// of the desktop portal follows the desktop instead.
void give_gtk_windows_the_dark_look();

// Serves the page scheme from `lookup` and keeps web data (local storage
// above all) in `data_folder`, made 0700; without a folder nothing is kept.
[[nodiscard]] std::expected<GObjectRef<WebKitWebContext>, std::string> make_page_context(
    const std::optional<std::filesystem::path>& data_folder, PageLookup lookup);

// True for quorvane://app/... addresses, the only ones our pages live at.
[[nodiscard]] bool is_own_page_address(std::string_view address);
[[nodiscard]] std::string own_page_address(std::string_view page);

}  // namespace qv::gtk
