#include "platform/file_manager.h"

#include "platform/default_app.h"

#include <gio/gio.h>

namespace qv {

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path) {
    // GIO makes the address from the path, so no character of it is read as a command.
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autofree char* address = g_file_get_uri(file);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        const char* addresses[] = {address, nullptr};
        g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", addresses, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
            static_cast<int>(kFileManagerAnswerLimit.count()), nullptr, &error);
        if (answer) return {};
    }
    // No file manager on the bus: its folder, opened, is the next best.
    return open_in_default_app(path.parent_path());
}

}  // namespace qv
