// The X windows that are this program's own: the shell registers each
// top-level window once it has an X window and forgets it when it goes, so
// that the screen assistant leaves them alone.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

namespace qv {

// Registers `window` (a top-level GtkWindow) whenever it is realized on an
// X display and forgets it when it is unrealized; nothing on other displays.
void watch_own_window(GtkWidget* window);

namespace x11 {

// `display` as Xlib or GDK names it (":3", ":3.0", "unix:3"), `id` the X window.
void add_own_window(std::string_view display, unsigned long id);
void remove_own_window(std::string_view display, unsigned long id);
[[nodiscard]] bool is_own_window(std::string_view display, unsigned long id);

}  // namespace x11
}  // namespace qv
