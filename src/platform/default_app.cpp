#include "platform/default_app.h"

#include <gio/gio.h>

namespace qv {

std::expected<void, std::string> open_in_default_app(const std::filesystem::path& path) {
    // The address is built by GIO from the path, so no character of the
    // path can be read as part of an address or a command.
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autofree char* address = g_file_get_uri(file);
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(address, nullptr, &error))
        return std::unexpected(std::string(error && error->message ? error->message : "no program opens it"));
    return {};
}

}  // namespace qv
