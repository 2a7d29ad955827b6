/*
 * Reads, lists and replaces files below a given folder without following a link on the way down
 * from it. A path is first cut to the names below the folder, then opened relative to the folder's
 * descriptor, by openat2 in one call or else name by name. What is opened is examined through its
 * descriptor, so the checks and the reading concern the same file even if the path changes
 * meanwhile. Writing goes to a temporary file in the same parent folder, which is renamed over the
 * target once its bytes are on disk.
 */
#include "core/user_files.h"

#include "core/store.h"
#include "util/fd_read.h"
#include "util/os_error.h"
#include "util/scope_guard.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW covers only the last name of a path, so the names before it need openat2's resolve
// flags or a step each. O_NOCTTY keeps an opened terminal from becoming the controlling one.
constexpr int kAlwaysFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// The process's umask takes its bits away from this, as for any folder the user makes.
constexpr mode_t kUserFolderMode = 0777;

// Set once a kernel has answered that it has no openat2.
std::atomic<bool> s_no_openat2{false};
std::atomic<bool> s_openat2_off_for_tests{false};

std::unexpected<UserFileError> failure(UserFileError::Kind kind, int error_number = 0) {
    return std::unexpected(UserFileError{kind, error_number});
}

std::unexpected<UserFileError> failure_of_errno(int error_number) {
    switch (error_number) {
    case ENOENT: return failure(UserFileError::Kind::Missing, error_number);
    case ELOOP:
    // openat2 answers EXDEV when a path would leave the starting folder, and ELOOP, like
    // O_NOFOLLOW, when it meets a link.
    case EXDEV: return failure(UserFileError::Kind::Outside, error_number);
    default: return failure(UserFileError::Kind::System, error_number);
    }
}

// A trailing slash yields an empty last part, which is dropped here. The root of an absolute path
// stays as "/", which all_plain then refuses.
std::vector<std::string> plain_names(const fs::path& below) {
    std::vector<std::string> names;
    for (const auto& part : below)
        if (!part.empty()) names.push_back(part.native());
    return names;
}

bool all_plain(const std::vector<std::string>& names) {
    return std::none_of(names.begin(), names.end(), [](const std::string& name) {
        return name == "." || name == ".." || name.find('/') != std::string::npos;
    });
}

int openat2_beneath(int dir, const char* below, int flags) {
    // Zeroed because the kernel refuses a call whose unused fields, such as the mode without
    // O_CREAT, are not 0.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, below, &how, sizeof how));
}

// One folder on the way, never through a link. A link answers ENOTDIR to
// O_PATH | O_DIRECTORY, so it is looked at to tell it from a file.
std::expected<UniqueFd, UserFileError> step_into(int dir, const std::string& name) {
    // O_PATH needs no right to read the folder, so one that may only be passed through still works
    // as a step.
    int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | kAlwaysFlags);
    if (fd >= 0) return UniqueFd(fd);
    const int error_number = errno;
    struct stat info {};
    if (error_number == ENOTDIR && ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
        return failure(UserFileError::Kind::Outside, ELOOP);
    return failure_of_errno(error_number);
}

// Opens each folder relative to the descriptor of the one before, so a folder swapped for a link
// during the walk is refused and not followed. For a/b/c it steps into a and b, then opens c with
// the caller's flags. With `make`, missing folders on the way are created, but the last name never
// is.
std::expected<UniqueFd, UserFileError> open_step_by_step(int dir, const std::vector<std::string>& names, int flags,
                                                         bool make) {
    UniqueFd current;
    auto at = [&] { return current ? current.get() : dir; };
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        auto next = step_into(at(), names[i]);
        if (!next && next.error().kind == UserFileError::Kind::Missing && make) {
            // EEXIST means that something took the name in the meantime; the second step_into then
            // decides whether it is a folder or a link.
            if (::mkdirat(at(), names[i].c_str(), kUserFolderMode) != 0 && errno != EEXIST)
                return failure_of_errno(errno);
            next = step_into(at(), names[i]);
        }
        if (!next) return std::unexpected(next.error());
        // The assignment closes the previous folder, which is no longer needed once the next one
        // is open.
        current = std::move(*next);
    }
    // Without names the folder itself is wanted, and "." opens it again as a descriptor of its
    // own.
    const char* last = names.empty() ? "." : names.back().c_str();
    int fd = ::openat(at(), last, flags | kAlwaysFlags);
    if (fd >= 0) return UniqueFd(fd);
    const int error_number = errno;
    struct stat info {};
    // A link asked to be a folder answers ENOTDIR.
    if (error_number == ENOTDIR && ::fstatat(at(), last, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return failure(UserFileError::Kind::Outside, ELOOP);
    return failure_of_errno(error_number);
}

}  // namespace

// Compares the paths as text, part by part, without touching the disk: /home/a and /home/a/b/c
// give b/c, while /home/ab is not below /home/a. Equal paths give an empty path, not none, so
// callers that need a name must test for it.
std::optional<fs::path> path_below(const fs::path& folder, const fs::path& real) {
    if (folder.root_path() != real.root_path()) return std::nullopt;
    const fs::path inner_path = real.relative_path();
    const fs::path outer_path = folder.relative_path();
    auto inner = inner_path.begin();
    const auto inner_end = inner_path.end();
    for (const auto& part : outer_path) {
        if (part.empty()) continue;
        while (inner != inner_end && inner->empty()) ++inner;
        if (inner == inner_end || *inner != part) return std::nullopt;
        ++inner;
    }
    fs::path below;
    for (; inner != inner_end; ++inner) {
        if (inner->empty()) continue;
        // A ".." here could climb back out of the folder although the beginning matched.
        if (*inner == "." || *inner == "..") return std::nullopt;
        below /= *inner;
    }
    return below;
}

std::expected<UniqueFd, UserFileError> open_checked_folder(const fs::path& folder) {
    // Without O_NOFOLLOW, so the folder itself may be reached through links; the rule against them
    // begins below it.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure_of_errno(errno);
    return UniqueFd(fd);
}

std::expected<UniqueFd, UserFileError> open_beneath(int dir, const fs::path& below, int flags) {
    const std::vector<std::string> names = plain_names(below);
    // Stands before both ways of opening, so that they refuse the same paths: even a/../b, which
    // would end up inside, is turned down.
    if (below.is_absolute() || !all_plain(names)) return failure(UserFileError::Kind::Outside, EXDEV);
    if (!s_no_openat2.load(std::memory_order_relaxed) && !s_openat2_off_for_tests.load(std::memory_order_relaxed)) {
        const int fd = openat2_beneath(dir, names.empty() ? "." : below.c_str(), flags | kAlwaysFlags);
        if (fd >= 0) return UniqueFd(fd);
        // ENOSYS: an older kernel; EPERM: a sandbox that forbids the call;
        // ENOTDIR: the way by names tells a link from a file.
        if (errno != ENOSYS && errno != EPERM && errno != ENOTDIR) return failure_of_errno(errno);
        // Only ENOSYS holds for the whole run. After EPERM or ENOTDIR just this call goes by
        // names, and the next one tries openat2 again.
        if (errno == ENOSYS) s_no_openat2.store(true, std::memory_order_relaxed);
    }
    return open_step_by_step(dir, names, flags, false);
}

// Every failure gives a null listing without the reason.
FolderListing list_beneath(int dir, const fs::path& below) {
    auto folder = open_beneath(dir, below, O_RDONLY | O_DIRECTORY);
    if (!folder) return nullptr;
    FolderListing listing(::fdopendir(folder->get()));
    // fdopendir takes over the descriptor only when it succeeds; given up earlier, it would leak
    // on failure, and kept, it would be closed twice.
    if (listing) (void)folder->release();  // the listing closes it now
    return listing;
}

static std::expected<void, UserFileError> read_open_file_into(int fd, std::size_t limit, std::string& bytes) {
    bytes.clear();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return failure_of_errno(errno);
    if (S_ISDIR(info.st_mode)) return failure(UserFileError::Kind::Folder);
    if (!S_ISREG(info.st_mode)) return failure(UserFileError::Kind::NotFile);
    // Refuses by the reported size before any byte is read; the test in the loop catches a file
    // that grows afterwards.
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit)
        return failure(UserFileError::Kind::TooBig);
    // Read straight into the text: the size and one byte more, which shows
    // the end (or that the file grew) without another call.
    std::size_t room = static_cast<std::size_t>(info.st_size) + 1;
    for (;;) {
        // One byte past the limit is enough to see that the file grew.
        room = std::min(room, limit + 1 - bytes.size());
        const ssize_t got = append_read(fd, bytes, room);
        if (got < 0) return failure_of_errno(errno);
        if (got == 0) break;
        if (bytes.size() > limit) return failure(UserFileError::Kind::TooBig);
        // Reached when the first read did not find the end. Many files under /proc report a size
        // of 0, so they begin with a room of 1 and go on in these chunks.
        room = kReadChunkBytes;
    }
    return {};
}

std::expected<std::string, UserFileError> read_open_file(int fd, std::size_t limit) {
    std::string bytes;
    if (auto read = read_open_file_into(fd, limit, bytes); !read) return std::unexpected(read.error());
    return bytes;
}

std::expected<void, UserFileError> read_file_at_into(int dir, const std::string& name, std::size_t limit,
                                                     std::string& bytes) {
    // Cleared before the name is checked, so that a refused name or a failed open does not leave
    // the previous file's text in a reused string.
    bytes.clear();
    // With a single plain name, O_NOFOLLOW covers the whole path, and the walk of open_beneath is
    // not needed.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return failure(UserFileError::Kind::Outside, EXDEV);
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the pipe is then
    // refused as not a regular file.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | kAlwaysFlags);
    if (fd < 0) return failure_of_errno(errno);
    UniqueFd file(fd);
    return read_open_file_into(file.get(), limit, bytes);
}

std::expected<std::string, UserFileError> read_file_at(int dir, const std::string& name, std::size_t limit) {
    std::string bytes;
    if (auto read = read_file_at_into(dir, name, limit, bytes); !read) return std::unexpected(read.error());
    return bytes;
}

// The parent may be reached through links, but the file itself may not be one. A path ending in a
// slash has no file name and is refused.
std::expected<UniqueFd, UserFileError> open_named_file(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return failure(UserFileError::Kind::Outside, EXDEV);
    const fs::path parent = path.parent_path();
    // A bare name such as notes.txt has an empty parent, which stands for the current folder.
    auto dir = open_checked_folder(parent.empty() ? fs::path(".") : parent);
    if (!dir) return std::unexpected(dir.error());
    auto file = open_beneath(dir->get(), name, O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(file.error());
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return failure_of_errno(errno);
    if (S_ISDIR(info.st_mode)) return failure(UserFileError::Kind::Folder);
    if (!S_ISREG(info.st_mode)) return failure(UserFileError::Kind::NotFile);
    return file;
}

std::expected<std::string, UserFileError> read_named_file(const fs::path& path, std::size_t limit) {
    auto file = open_named_file(path);
    if (!file) return std::unexpected(file.error());
    return read_open_file(file->get(), limit);
}

// path_below compares only the text; a link among the names is caught later, by open_beneath. If
// `real` is the folder itself, the read ends in the kind Folder.
std::expected<std::string, UserFileError> read_user_file(const fs::path& folder, const fs::path& real,
                                                         std::size_t limit) {
    auto below = path_below(folder, real);
    if (!below) return failure(UserFileError::Kind::Outside, EXDEV);
    auto dir = open_checked_folder(folder);
    if (!dir) return std::unexpected(dir.error());
    auto file = open_beneath(dir->get(), *below, O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(file.error());
    return read_open_file(file->get(), limit);
}

// Gives the open parent and the last name apart, so that the caller can work on the name relative
// to a descriptor. For a/b/c.txt the parent is a/b and the name c.txt. Folders are created only
// with `make`, and only after a plain open found one missing.
std::expected<OpenParent, UserFileError> open_parent_beneath(const fs::path& folder, const fs::path& real, bool make) {
    auto below = path_below(folder, real);
    if (!below || below->empty()) return failure(UserFileError::Kind::Outside, EXDEV);
    std::vector<std::string> names = plain_names(*below);
    if (!all_plain(names)) return failure(UserFileError::Kind::Outside, EXDEV);
    auto dir = open_checked_folder(folder);
    if (!dir) return std::unexpected(dir.error());
    std::string name = std::move(names.back());
    names.pop_back();
    // open_step_by_step creates all names but the last, so a closing "." makes b in a/b count as a
    // folder on the way. It also opens b for reading, which fsync needs and an O_PATH descriptor
    // does not allow.
    names.emplace_back(1, '.');
    auto parent = open_beneath(dir->get(), below->parent_path(), O_RDONLY | O_DIRECTORY);
    if (!parent && parent.error().kind == UserFileError::Kind::Missing && make)
        parent = open_step_by_step(dir->get(), names, O_RDONLY | O_DIRECTORY, true);
    if (!parent) return std::unexpected(parent.error());
    return OpenParent{std::move(*parent), std::move(name)};
}

std::string unreadable_text(std::string_view name) {
    return std::string(name) + " could not be read";
}

std::string unreadable_text(std::string_view name, std::string_view why) {
    return unreadable_text(name) + ": " + std::string(why);
}

std::string change_not_saved_text(std::string_view why) {
    return "The change could not be saved: " + std::string(why);
}

std::string user_file_error_text(const UserFileError& error) {
    switch (error.kind) {
    case UserFileError::Kind::Outside: return std::string(kOutsideFolderText);
    case UserFileError::Kind::Folder: return os_error_text(EISDIR);
    case UserFileError::Kind::NotFile:
    case UserFileError::Kind::TooBig:
    case UserFileError::Kind::Missing:
    case UserFileError::Kind::System: break;
    }
    // TooBig and NotFile are reported without an error number, so they get the text of EINVAL.
    return os_error_text(error.error_number ? error.error_number : EINVAL);
}

// Other programs see either the old content or the new, never a part, because the name changes
// hands in one rename. A failure before that rename leaves the old file as it was, though parent
// folders may already have been created.
std::expected<void, std::string> replace_user_file(const fs::path& folder, const fs::path& real, std::string_view bytes) {
    auto parent = open_parent_beneath(folder, real, true);
    if (!parent) return std::unexpected(user_file_error_text(parent.error()));
    const int dir = parent->folder.get();
    const std::string& name = parent->name;
    struct stat old {};
    const bool exists = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // Only ENOENT means a new file; after any other error it is unknown what stands there.
    if (!exists && errno != ENOENT) return std::unexpected(os_error_text(errno));
    if (exists && !S_ISREG(old.st_mode)) return std::unexpected(std::string(kOutsideFolderText));
    // A rename needs write permission on the folder, not on the file, so without this test a
    // read-only file would be replaced.
    if (exists && (old.st_mode & 0222) == 0) return std::unexpected(std::string(kReadOnlyFileText));

    const std::string temporary = temp_file_name(fs::path(name));
    // In the target's own folder, because a rename cannot cross file systems. A replacement starts
    // at 0600 and takes the old mode before any content is written.
    auto claimed = claim_temp_file(dir, temporary, exists ? 0600 : 0666);
    if (!claimed) return std::unexpected(os_error_text(claimed.error()));
    // Closed last, after the rename or the removal: until then the name is this write's.
    UniqueFd file = std::move(*claimed);
    ScopeGuard drop([&] { ::unlinkat(dir, temporary.c_str(), 0); });
    if (exists) {
        if (::fchmod(file.get(), old.st_mode & 07777) != 0) return std::unexpected(os_error_text(errno));
        // Only possible with the right to do so; the content matters more than the owner.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(file.get(), old.st_uid, old.st_gid);
    }
    if (!write_all_bytes(file.get(), bytes)) return std::unexpected(os_error_text(errno));
    // Before the rename, so that after a crash the name does not point to content that never
    // reached the disk.
    if (::fsync(file.get()) != 0) return std::unexpected(os_error_text(errno));
    // A file that appeared since the check above makes RENAME_NOREPLACE fail, so it is not
    // overwritten unseen.
    int renamed = exists ? ::renameat(dir, temporary.c_str(), dir, name.c_str())
                         : ::renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    // A file system without RENAME_NOREPLACE: the path lock still keeps our own writers apart.
    if (renamed != 0 && !exists && errno == EINVAL) renamed = ::renameat(dir, temporary.c_str(), dir, name.c_str());
    if (renamed != 0) return std::unexpected(os_error_text(errno));
    // The temporary name is gone after the rename, so the guard has nothing left to remove.
    drop.dismiss();
    ::fsync(dir);
    return {};
}

#ifdef QUORVANE_TEST_BUILD
void set_openat2_off_for_tests(bool off) { s_openat2_off_for_tests.store(off); }
#endif

}  // namespace qv
