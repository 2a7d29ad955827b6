// Undo notes of the changes agents make in the user's folders, the one lock
// per path that every writer of a user's file takes, and the copies of
// another app's chat files kept before the program first continues such a
// chat. Everything here blocks on the disk: call it from blocking work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/trash.h"
#include "util/json.h"

namespace qv {

// Notes older than this are swept away when the tool server starts.
inline constexpr int kUndoKeptDays = 30;

// ---- Path locks ----

// The process-wide table behind every path's lock. A key is the path's text
// in lower case, compared component by component, so spellings that differ
// in letter case share one lock (coarser, never wrong).
struct PathLocks {
    std::mutex mutex;  // held only to look up, insert and remove entries
    std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
};

[[nodiscard]] PathLocks& path_locks();

[[nodiscard]] std::string path_lock_key(const std::filesystem::path& path);

// The entry for `key`, empty when there is none yet; the caller holds the
// table's mutex. PathLockHold is the one way to use it.
[[nodiscard]] std::shared_ptr<std::mutex>& claim_path(PathLocks& table, const std::string& key);

// Holds the lock of one path while it lives: waits for the holder before it,
// and the last holder removes the table's entry.
class PathLockHold {
public:
    explicit PathLockHold(const std::filesystem::path& path);
    ~PathLockHold();
    PathLockHold(const PathLockHold&) = delete;
    PathLockHold& operator=(const PathLockHold&) = delete;

private:
    std::string m_key;
    std::shared_ptr<std::mutex> m_lock;
};

// ---- Writing a user's file ----

// Writes `content` over the file with replace_file_safely; fails with "The
// change could not be saved: {}".
[[nodiscard]] std::expected<void, std::string> save_change_error(const std::filesystem::path& path,
                                                                 std::string_view content);

// ---- Undo notes ----

// One kept change, as the tool server writes it and the undo reads it.
struct UndoNote {
    std::string file;            // the path as the agent gave it, relative to root
    std::string act;             // "edit", "create" or "delete", as on the change's card
    std::int64_t add = 0;        // the card's counts of added and removed lines
    std::int64_t del = 0;
    std::filesystem::path real;  // the resolved full path of the file
    std::filesystem::path root;  // the chat's folder
    std::int64_t when = 0;       // milliseconds since the Unix epoch
    std::optional<std::string> before;  // none: the change created the file
    std::optional<std::string> after;   // none: the change deleted it
    json::value diff;                   // the lines shown on the change's card
};

// {id, file, act, add, del, real, root, when, before, after, diff};
// `before` and `after` in standard padded base64, or null.
[[nodiscard]] json::object undo_note_json(std::string_view id, const UndoNote& note);

// Writes the note as "{id}.json" in the undo folder; `id` must be a UUID.
[[nodiscard]] std::expected<void, std::string> write_undo_note(const std::filesystem::path& undo_folder,
                                                               std::string_view id, const UndoNote& note);

// The note as stored (an object without members when it is JSON of another
// shape). "Not found" when `id` is no UUID; the "older than 30 days" text
// when the note is gone or not JSON.
[[nodiscard]] std::expected<json::object, std::string> read_undo_note(const std::filesystem::path& undo_folder,
                                                                      std::string_view id);

// Puts the file back as it was before the note's change, under the file's
// path lock; a file created by the change goes to the Trash. Nothing is
// written when the file is already as it was, or changed again since.
[[nodiscard]] std::expected<void, std::string> undo_change(const std::filesystem::path& undo_folder,
                                                           std::string_view id, const TrashRoutine& trash);

// ---- Copies of other apps' chats ----

struct BackupRequest {
    std::string kind;  // the other app's kind word, such as "claude" or "codex"
    std::string id;    // the chat's id in that app
    std::filesystem::path file;
    std::optional<std::filesystem::path> second_file;
};

// Copies the chat's files into "originals/{local day}" of the data folder
// once per chat, as listed in "originals/backed-up.txt".
[[nodiscard]] std::expected<void, std::string> back_up_originals(const std::filesystem::path& data_folder,
                                                                 const BackupRequest& request);

// Copies `source` into the day folder as "{kind}-{name}", or "{kind}-{name}.{n}"
// with the smallest free n from 2 on, through a ".part" file.
[[nodiscard]] std::expected<void, std::string> back_up_file(std::string_view kind,
                                                            const std::filesystem::path& day_folder,
                                                            const std::filesystem::path& source);

}  // namespace qv
