/*
 * Puts a noted change to a user's file back, and copies another app's chat files aside. An undo
 * loads the note, takes the path's lock, checks that the path still leads to the same place, and
 * compares the file's bytes with both sides of the note; it touches the file only when it is as
 * the change left it. A backup writes a temporary file, syncs it and renames it, and the chat is
 * listed as done after its copies succeed. Both use the process-wide path locks, which hold back
 * other threads of this process but no other program.
 */
#include "tools/undo.h"

#include "core/store.h"
#include "core/user_files.h"
#include "tools/path_guard.h"
#include "util/base64.h"
#include "util/json_member.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/time.h"
#include "util/unique_fd.h"
#include "util/uuid.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kNoteDamaged = "The note for Undo is damaged, so nothing was changed.";
constexpr std::string_view kUnnamedFile = "The file";
constexpr std::size_t kCopyChunkBytes = 8192;
constexpr mode_t kCopyFileMode = 0600;

std::string too_old_text() {
    return "This change is older than " + std::to_string(kUndoKeptDays) + " days, so it is no longer kept";
}

std::string moved_text(std::string_view name) {
    return std::string(name) + " is not in the same place any more, so nothing was changed.";
}

std::string changed_again_text(std::string_view name) {
    return std::string(name) + " changed again after this. Undo the newer change first.";
}


// A content member: absent, null or not text is none; text must be base64.
std::expected<std::optional<std::string>, std::string> content_member(const json::object& note,
                                                                      std::string_view key) {
    const json::string* text = json_text(note, key);
    if (!text) return std::optional<std::string>();
    auto decoded = base64_decode(*text);
    if (!decoded) return std::unexpected(std::string(kNoteDamaged));
    return decoded;
}

// Nothing on the way to `real` has become a link since the change: the
// first part of it that exists is its own canonical form.
bool still_in_place(const fs::path& real) {
    // Climbs until something exists. For /a/b/c.txt with b gone, lstat fails twice and succeeds on
    // /a, which passes if its canonical form is also /a. lstat does not follow links, so even a
    // dangling link stops the climb and then fails the comparison.
    fs::path existing = real;
    struct stat info {};
    while (::lstat(existing.c_str(), &info) != 0) {
        // An empty path, or a relative one with no existing part, ends here as not in place.
        if (existing.empty() || !existing.has_relative_path()) return false;
        existing = existing.parent_path();
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(existing, ec);
    return !ec && canonical.native() == existing.native();
}

bool in_place(const json::object& note, const fs::path& real) {
    const json::string* root = json_text(note, "root");
    const json::string* file = json_text(note, "file");
    if (root && file) {
        // Resolves the agent's path anew and wants the very same result as when the change was
        // made. Missing files are allowed, since undoing a delete starts without one.
        auto guarded = guard_tool_path(fs::path(std::string(*root)), *file, MissingPath::Allowed);
        return guarded && guarded->real == real;
    }
    return still_in_place(real);
}

// The file as it is now, read beneath the chat's folder through no link; none
// when it is missing. A file longer than both sides of the note, or one that
// is no regular file, equals neither, so it is not read at all.
enum class NowIs { Read, Missing, Neither };
struct FileNow {
    NowIs is = NowIs::Missing;
    std::string bytes;
};

std::expected<FileNow, std::string> file_now(const fs::path& root, const fs::path& real, std::size_t limit,
                                             std::string_view name) {
    auto read = read_user_file(root, real, limit);
    if (read) return FileNow{NowIs::Read, std::move(*read)};
    switch (read.error().kind) {
    // The default FileNow already says Missing.
    case UserFileError::Kind::Missing: return FileNow{};
    case UserFileError::Kind::Folder:
    case UserFileError::Kind::NotFile:
    case UserFileError::Kind::TooBig: return FileNow{NowIs::Neither, {}};
    case UserFileError::Kind::Outside: return std::unexpected(moved_text(name));
    case UserFileError::Kind::System: break;
    }
    return std::unexpected(unreadable_text(name, os_error_text(read.error().error_number)));
}

std::expected<void, std::string> trash_beneath(const fs::path& root, const fs::path& real, const TrashRoutine& trash) {
    auto parent = open_parent_beneath(root, real, false);
    // An error without a number is reported as ENOENT, so the text does not describe error 0.
    if (!parent) return std::unexpected(os_error_text(parent.error().error_number ? parent.error().error_number : ENOENT));
    // The folder goes along as an open descriptor, which `parent` keeps open until the routine
    // returns.
    return trash(TrashItem{.folder = parent->folder.get(), .name = parent->name, .path = real});
}

std::expected<void, std::string> save_beneath(const fs::path& root, const fs::path& real, std::string_view content) {
    if (auto saved = replace_user_file(root, real, content); !saved)
        return std::unexpected(change_not_saved_text(saved.error()));
    return {};
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final line
// feed adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string last_name(const fs::path& path) {
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return {};
    return lossy_utf8(name.native());
}

// An fsync interrupted by a signal is tried again; another failure returns with errno as fsync set
// it.
bool sync_file(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool copy_into(const fs::path& source, int dir, const std::string& part, int out, const fs::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return false;
    char buffer[kCopyChunkBytes];
    for (;;) {
        ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        if (!write_all_bytes(out, std::string_view(buffer, static_cast<std::size_t>(got)))) return false;
    }
    if (in.close() != 0) return false;
    // The bytes must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete copy. Both names are in one folder, so the rename is a single step.
    if (!sync_file(out)) return false;
    return ::renameat(dir, part.c_str(), dir, target.filename().c_str()) == 0;
}

// Steps 3 to 5 of a copy, through the target's temporary file in its folder,
// which is removed on a failure: any failure leaves errno set.
bool copy_through_part(const fs::path& source, const fs::path& folder, const std::string& part,
                       const fs::path& target) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
    auto out = claim_temp_file(dir.get(), part, kCopyFileMode);
    if (!out) {
        // The claim returns its error as a value, while back_up_file reads errno.
        errno = out.error();
        return false;
    }
    if (copy_into(source, dir.get(), part, out->get(), target)) return true;
    // unlinkat may overwrite errno, so the copy's own error is kept across it.
    const int error = errno;
    ::unlinkat(dir.get(), part.c_str(), 0);  // still held: the name is this copy's
    errno = error;
    return false;
}

}  // namespace

// ---- Path locks ----

PathLocks& path_locks() {
    static PathLocks table;
    return table;
}

// Evens out spelling without asking the disk: "/Docs//Notes/./A.txt" becomes "/docs/notes/a.txt".
// Links and ".." are not resolved.
std::string path_lock_key(const fs::path& path) {
    std::string key;
    if (path.has_root_directory()) key = "/";
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (!key.empty() && key.back() != '/') key += '/';
        key += lossy_utf8(part.native());
    }
    return to_lower(key);
}

// operator[] adds an empty pointer for a new key, which PathLockHold fills before it lets go of
// the table's mutex.
std::shared_ptr<std::mutex>& claim_path(PathLocks& table, const std::string& key) {
    return table.locks[key];
}

PathLockHold::PathLockHold(const fs::path& path) : m_key(path_lock_key(path)) {
    PathLocks& table = path_locks();
    {
        std::lock_guard guard(table.mutex);
        std::shared_ptr<std::mutex>& entry = claim_path(table, m_key);
        if (!entry) entry = std::make_shared<std::mutex>();
        // This copy is counted before the wait begins, so a holder that is just leaving sees the
        // waiter and keeps the entry.
        m_lock = entry;
    }
    // Waits with the table's mutex released. Otherwise one busy path would block all others, and
    // its holder could not leave, as the destructor needs that mutex. The lock is not recursive: a
    // thread holding a path must not ask for it again.
    m_lock->lock();
}

// With nobody waiting, the count is 2, the table's reference and this one, and the entry goes. One
// waiter makes it 3, and the entry stays, so that later callers meet at the same mutex.
PathLockHold::~PathLockHold() {
    m_lock->unlock();
    PathLocks& table = path_locks();
    std::lock_guard guard(table.mutex);
    // Every reference is taken under the table's mutex, so the count is exact here.
    if (m_lock.use_count() == 2) table.locks.erase(m_key);
    // Dropped while the table is still locked; if it went later, the next holder could count this
    // reference too and leave the entry behind.
    m_lock.reset();
}

// ---- Writing a user's file ----

std::expected<void, std::string> save_change_error(const fs::path& path, std::string_view content) {
    if (auto saved = replace_file_safely(path, content); !saved)
        return std::unexpected(change_not_saved_text(saved.error()));
    return {};
}

// ---- Undo notes ----

json::object undo_note_json(std::string_view id, const UndoNote& note) {
    // An empty file becomes an empty string and an absent one null, so the two stay apart in the
    // note.
    auto content = [](const std::optional<std::string>& bytes) {
        return bytes ? json::value(base64_encode(*bytes)) : json::value(nullptr);
    };
    json::object out;
    out["id"] = id;
    out["file"] = note.file;
    out["act"] = note.act;
    out["add"] = note.add;
    out["del"] = note.del;
    out["real"] = lossy_utf8(note.real.native());
    out["root"] = lossy_utf8(note.root.native());
    out["when"] = note.when;
    out["before"] = content(note.before);
    out["after"] = content(note.after);
    out["diff"] = note.diff;
    return out;
}

std::expected<void, std::string> write_undo_note(const fs::path& undo_folder, std::string_view id,
                                                 const UndoNote& note) {
    // The parsed form serves as both the file name and the stored id, so the two agree.
    auto name = parse_uuid(id);
    if (!name) return std::unexpected(std::string(kNotFound));
    return write_file_atomically(undo_folder / (*name + ".json"), write_json(undo_note_json(*name, note)));
}

std::expected<json::object, std::string> read_undo_note(const fs::path& undo_folder, std::string_view id) {
    // The name is rebuilt from the parsed id, so no id can reach outside the folder.
    auto name = parse_uuid(id);
    if (!name) return std::unexpected(std::string(kNotFound));
    auto bytes = read_file_string(undo_folder / (*name + ".json"));
    if (!bytes || !*bytes) return std::unexpected(too_old_text());
    auto parsed = parse_json(**bytes);
    if (!parsed) return std::unexpected(too_old_text());
    // Without members, such a note has no path, so undo_change ends with "The file is not in the
    // same place any more" and touches nothing.
    if (!parsed->is_object()) return json::object();
    return std::move(parsed->get_object());
}

std::expected<void, std::string> undo_change(const fs::path& undo_folder, std::string_view id,
                                             const TrashRoutine& trash) {
    auto note = read_undo_note(undo_folder, id);
    if (!note) return std::unexpected(std::move(note.error()));
    const json::string* file = json_text(*note, "file");
    const std::string name = file ? std::string(*file) : std::string(kUnnamedFile);
    // Both sides are decoded before the lock is taken or the file looked at, so a damaged note
    // stops the undo early.
    auto before = content_member(*note, "before");
    if (!before) return std::unexpected(std::move(before.error()));
    auto after = content_member(*note, "after");
    if (!after) return std::unexpected(std::move(after.error()));
    const json::string* real_text = json_text(*note, "real");
    const fs::path real = real_text ? fs::path(std::string(*real_text)) : fs::path();

    const json::string* root_text = json_text(*note, "root");
    const fs::path root = root_text ? fs::path(std::string(*root_text)) : real.parent_path();

    // Held from the place check to the write, so no other change comes in between.
    PathLockHold hold(real);
    if (!in_place(*note, real)) return std::unexpected(moved_text(name));
    // With sides of 10 and 14 bytes the limit is 14: a file of 20 bytes can match neither and is
    // refused as changed again.
    const std::size_t limit = std::max(*before ? (*before)->size() : 0, *after ? (*after)->size() : 0);
    auto current = file_now(root, real, limit, name);
    if (!current) return std::unexpected(std::move(current.error()));

    // A missing file is the wanted state if the change created it, and is written back if the
    // change deleted it. If the note has both sides, something else removed the file later, and
    // the undo is refused.
    if (current->is == NowIs::Missing) {
        if (!*before) return {};
        if (!*after) return save_beneath(root, real, **before);
        return std::unexpected(changed_again_text(name));
    }
    // The before side comes first, so a repeated undo succeeds without writing. For an edit from
    // "a" to "b", a file holding "a" is left alone, "b" becomes "a", and "c" is refused.
    if (current->is == NowIs::Read && *before && current->bytes == **before) return {};
    if (current->is == NowIs::Read && *after && current->bytes == **after) {
        if (!*before) return trash_beneath(root, real, trash);
        return save_beneath(root, real, **before);
    }
    return std::unexpected(changed_again_text(name));
}

// ---- Copies of other apps' chats ----

std::expected<void, std::string> back_up_file(std::string_view kind, const fs::path& day_folder,
                                              const fs::path& source) {
    const std::string base = std::string(kind) + "-" + last_name(source);
    const std::string part = temp_file_name(day_folder / base);
    // Two chats whose files share a name meet at the same temporary file; its
    // lock makes them take turns, and makes the free-name search race-free.
    PathLockHold hold(day_folder / part);
    // The rename at the end would replace an existing file, so a free name is needed:
    // "claude-x.json", then "claude-x.json.2", then ".3". lstat counts a dangling link as taken
    // too.
    fs::path target = day_folder / base;
    struct stat info {};
    for (unsigned n = 2; ::lstat(target.c_str(), &info) == 0; ++n)
        target = day_folder / (base + "." + std::to_string(n));
    if (!copy_through_part(source, day_folder, part, target))
        return std::unexpected("The chat could not be backed up first, so nothing was sent: " + os_error_text(errno));
    return {};
}

std::expected<void, std::string> back_up_originals(const fs::path& data_folder, const BackupRequest& request) {
    const fs::path originals = data_folder / "originals";
    const std::string line = request.kind + ":" + request.id;
    // Names no file: two backups of one chat run one after the other.
    PathLockHold hold(originals / (request.kind + "-" + request.id));

    const fs::path list = originals / "backed-up.txt";
    std::string listed;
    // A list that cannot be read or is not UTF-8 counts as empty, so the chat is copied again
    // rather than skipped.
    if (auto read = read_file_string(list); read && *read && is_valid_utf8(**read)) listed = std::move(**read);
    for (std::string_view existing : split_lines(listed))
        if (existing == line) return {};

    const fs::path day_folder = originals / local_day(std::chrono::system_clock::now());
    if (auto made = make_private_folders(day_folder); !made)
        return std::unexpected("The backup folder could not be made: " + made.error());
    if (auto copied = back_up_file(request.kind, day_folder, request.file); !copied) return copied;
    if (request.second_file) {
        std::error_code ec;
        // A second file that is missing, or cannot be checked, is passed over and does not fail
        // the backup.
        if (fs::exists(*request.second_file, ec))
            if (auto copied = back_up_file(request.kind, day_folder, *request.second_file); !copied) return copied;
    }

    // Ends an unfinished last line first; otherwise "claude:1" and "codex:2" would join into one
    // line that matches neither chat.
    std::string addition = !listed.empty() && !listed.ends_with('\n') ? "\n" : "";
    addition += line + "\n";
    // Reached only after the copies succeeded, so a failed backup stays unlisted and is tried
    // again next time. The lock held here is per chat, so two chats may add their lines at once;
    // O_APPEND puts each write at the end of the file instead of over the other.
    UniqueFd out(::open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kCopyFileMode));
    if (out.get() < 0 || !write_all_bytes(out.get(), addition) || !sync_file(out.get()) || out.close() != 0)
        return std::unexpected(os_error_text(errno));
    return {};
}

}  // namespace qv
