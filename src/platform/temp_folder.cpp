/*
 * Tries XDG_RUNTIME_DIR as it stands, then a folder under HOME that it makes and tightens itself.
 * Both routes end in check_private, which decides whether a folder is accepted, and
 * chat_work_folder puts its own subfolder through the same steps. Nothing is cached, so each call
 * reads the environment and looks at the disk again.
 */
#include "platform/temp_folder.h"

#include "util/os_error.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

// A folder of ours that only the user can enter.
std::expected<void, std::string> check_private(const fs::path& folder, bool tighten) {
    struct stat info {};
    // For a path without a trailing slash lstat reports a link itself, which then fails the
    // directory test.
    if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::unexpected("The temporary folder " + folder.string() + " is not the user's own");
    // Any group or other bit counts: 0750 & 077 leaves 050, so that folder is set to 0700 or,
    // without `tighten`, refused.
    if ((info.st_mode & 077) != 0) {
        if (!tighten || ::chmod(folder.c_str(), 0700) != 0)
            return std::unexpected("The temporary folder " + folder.string() + " is open to other users");
    }
    return {};
}

std::expected<void, std::string> make_private(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(folder, error)) {
        fs::create_directories(folder.parent_path(), error);
        // EEXIST means that someone made the folder after the test above; check_private then
        // judges it like any other.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
    }
    return check_private(folder, true);
}

}  // namespace

std::expected<fs::path, std::string> private_temp_folder() {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir && *runtime_dir == '/') {
        fs::path folder = runtime_dir;
        // The session's own folder is made by the system; we never loosen or tighten it.
        if (check_private(folder, false)) return folder;
    }
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::unexpected(std::string(kHomeFolderUnknownText));
    fs::path folder = fs::path(home) / ".cache" / "quorvane";
    if (auto made = make_private(folder); !made) return std::unexpected(made.error());
    return folder;
}

std::expected<fs::path, std::string> chat_work_folder() {
    auto base = private_temp_folder();
    if (!base) return base;
    fs::path folder = *base / "quorvane-chat";
    if (auto made = make_private(folder); !made) return std::unexpected(made.error());
    return folder;
}

}  // namespace qv
