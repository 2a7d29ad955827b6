/*
 * Trashes an item by renaming it, so the Trash has to lie on the item's own file system: trash_for
 * takes the home Trash when the device numbers match and otherwise climbs to the top of the item's
 * disk. Folders are held as open descriptors and handed to the *at calls, so later steps do not
 * walk their paths again. For each candidate name the info file is written first and the item
 * renamed second, and a failed rename removes the info file. The folder helpers return errno
 * values, which move_to_trash_at turns into text.
 */
#include "platform/trash.h"

#include "util/linux_words.h"
#include "util/os_error.h"
#include "util/percent.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kTrashFolderMode = 0700;
constexpr mode_t kInfoFileMode = 0600;
// Names tried for one item before giving up: "a.txt", "a.2.txt", ...
constexpr int kNameTries = 1000;

std::unexpected<std::string> fail(std::string reason) {
    return std::unexpected(std::string(linux_words::kNotTrashed) + ": " + reason);
}
std::unexpected<std::string> fail_errno(int error_number) { return fail(os_error_text(error_number)); }

// The folder `name` inside `dir`, made when missing; never a link.
std::expected<UniqueFd, int> folder_in(int dir, const char* name, bool make) {
    int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
        // EEXIST is no failure here: another process made the folder in between, and the second
        // open takes it, still refusing a link.
        if (::mkdirat(dir, name, kTrashFolderMode) != 0 && errno != EEXIST) return std::unexpected(errno);
        fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
}

// Every folder of `path` from the root, made when missing.
std::expected<UniqueFd, int> folders_of(const fs::path& path) {
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return std::unexpected(errno);
    // Walks one level at a time: "/home/u/.local/share" opens home, u, .local and share in turn,
    // each relative to the one before.
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        // The user's own data folder may be reached through links.
        int fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), part.c_str(), kTrashFolderMode) != 0 && errno != EEXIST)
                return std::unexpected(errno);
            fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0) return std::unexpected(errno);
        current.reset(fd);
    }
    return current;
}

std::optional<fs::path> data_home() {
    // A relative or empty value counts as unset, so HOME is tried next.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data);
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".local" / "share";
    return std::nullopt;
}

struct TrashFolders {
    UniqueFd files;
    UniqueFd info;
};

std::expected<TrashFolders, int> trash_folders_in(int trash) {
    auto files = folder_in(trash, "files", true);
    if (!files) return std::unexpected(files.error());
    auto info = folder_in(trash, "info", true);
    if (!info) return std::unexpected(info.error());
    return TrashFolders{std::move(*files), std::move(*info)};
}

// The top folder of the disk that holds the open folder `dir`.
std::expected<UniqueFd, int> top_of_disk(int dir) {
    UniqueFd current(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return std::unexpected(errno);
    for (;;) {
        struct stat here {}, above {};
        if (::fstat(current.get(), &here) != 0) return std::unexpected(errno);
        UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent || ::fstat(parent.get(), &above) != 0) return std::unexpected(errno);
        // The climb ends when the parent is on another device, which makes `current` the mount
        // point, or when the parent is the same folder, as ".." is at the root.
        if (above.st_dev != here.st_dev || above.st_ino == here.st_ino) return current;
        current = std::move(parent);
    }
}

// The disk's own Trash: ".Trash/{uid}" when the disk's administrator made
// ".Trash" (sticky, not a link), else ".Trash-{uid}".
std::expected<UniqueFd, int> disk_trash(int top) {
    const std::string uid = std::to_string(::geteuid());
    // ".Trash" itself is not created here. When it is missing, a link, not sticky, or yields no
    // user folder, control falls through to ".Trash-{uid}".
    if (auto shared = folder_in(top, ".Trash", false)) {
        struct stat info {};
        if (::fstat(shared->get(), &info) == 0 && (info.st_mode & S_ISVTX))
            if (auto own = folder_in(shared->get(), uid.c_str(), true)) return own;
    }
    auto own = folder_in(top, (".Trash-" + uid).c_str(), true);
    if (!own) return own;
    struct stat info {};
    // The folder may have existed already, so its owner is checked; another user's folder is
    // refused with EACCES.
    if (::fstat(own->get(), &info) != 0 || info.st_uid != ::geteuid()) return std::unexpected(EACCES);
    return own;
}

// A rename cannot cross file systems, hence the st_dev comparison. An unknown or unreachable data
// folder leads on to the disk's own Trash, but once the devices match, an error from opening the
// home Trash is returned without trying the other.
std::expected<UniqueFd, int> trash_for(int folder, const struct stat& item) {
    if (auto home = data_home()) {
        auto share = folders_of(*home);
        struct stat info {};
        if (share && ::fstat(share->get(), &info) == 0 && info.st_dev == item.st_dev)
            return folder_in(share->get(), "Trash", true);
    }
    auto top = top_of_disk(folder);
    if (!top) return std::unexpected(top.error());
    return disk_trash(top->get());
}

// Percent-encoded as a URI path: unreserved characters and "/" stay.
std::string escaped_path(const std::string& path) {
    return percent_encode(path, [](unsigned char c) { return is_unreserved(c) || c == '/'; });
}

std::string info_text(const fs::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
    // "/home/u/a b.txt" is recorded as "Path=/home/u/a%20b.txt". The time is local and carries no
    // zone.
    return "[Trash Info]\nPath=" + escaped_path(path.lexically_normal().native()) + "\nDeletionDate=" + when + "\n";
}

std::string candidate_name(const std::string& name, int attempt) {
    if (attempt == 1) return name;
    const auto dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension: on attempt 2 ".bashrc" becomes
    // ".bashrc.2", while "a.tar.gz" becomes "a.tar.2.gz".
    const bool has_extension = dot != std::string::npos && dot > 0;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : "";
    return stem + "." + std::to_string(attempt) + extension;
}


}  // namespace

std::expected<void, std::string> move_to_trash_at(const TrashItem& item) {
    // The name must be one plain component, since a slash or ".." would lead the calls below out
    // of the open folder.
    if (item.folder < 0 || item.name.empty() || item.name == "." || item.name == ".." ||
        item.name.find('/') != std::string::npos)
        return fail_errno(EINVAL);
    struct stat info {};
    // Links are not followed, so it is the link that is trashed, and its own device that picks the
    // Trash.
    if (::fstatat(item.folder, item.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
    auto trash = trash_for(item.folder, info);
    if (!trash) return fail_errno(trash.error());
    auto folders = trash_folders_in(trash->get());
    if (!folders) return fail_errno(folders.error());
    const std::string text = info_text(item.path);
    for (int attempt = 1; attempt <= kNameTries; ++attempt) {
        const std::string name = candidate_name(item.name, attempt);
        const std::string info_name = name + ".trashinfo";
        // The info file is made first and exclusively: it claims the name.
        UniqueFd note(::openat(folders->info.get(), info_name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kInfoFileMode));
        if (!note && errno == EEXIST) continue;
        if (!note) return fail_errno(errno);
        if (!write_all_bytes(note.get(), text) || ::fsync(note.get()) != 0 || note.close() != 0) {
            // Saved before unlinkat, which may overwrite errno.
            const int error_number = errno;
            ::unlinkat(folders->info.get(), info_name.c_str(), 0);
            return fail_errno(error_number);
        }
        // A name can be free in "info" yet taken in "files". RENAME_NOREPLACE then fails with
        // EEXIST instead of overwriting, and the loop goes on to the next name; any other error
        // ends it.
        if (::renameat2(item.folder, item.name.c_str(), folders->files.get(), name.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        const int error_number = errno;
        ::unlinkat(folders->info.get(), info_name.c_str(), 0);
        if (error_number != EEXIST) return fail_errno(error_number);
    }
    return fail_errno(EEXIST);
}

std::expected<void, std::string> move_to_trash(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return fail(ec.message());
    const fs::path folder = absolute.parent_path();
    UniqueFd dir(::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail_errno(errno);
    // `dir` must stay open during this call, as TrashItem carries only the bare descriptor. A path
    // with a trailing slash has an empty filename and is refused with EINVAL.
    return move_to_trash_at(TrashItem{.folder = dir.get(), .name = absolute.filename().native(), .path = absolute});
}

}  // namespace qv
