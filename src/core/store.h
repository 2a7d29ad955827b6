// The data folder and its JSON stores. A store `name` lives in
// <data folder>/<name>.json. Reads are lenient (missing, unreadable or
// damaged files count as absent), writes are atomic, and every
// read-modify-write holds the one Store lock from the read to the write.
// The Store lock is always the last lock taken.
#pragma once

#include "util/json.h"
#include "util/json_list.h"
#include "util/unique_fd.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <type_traits>

namespace qv {

// QUORVANE_HOME when present (any value, even empty), else .quorvane in
// USERPROFILE, else the relative path .quorvane.
[[nodiscard]] std::filesystem::path data_folder();

class Store {
public:
    explicit Store(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& folder() const { return m_folder; }
    // Guards no data: whoever holds it may read a store file and write it back.
    std::mutex& lock() { return m_lock; }

private:
    std::filesystem::path m_folder;
    std::mutex m_lock;
};

using StoreRef = std::shared_ptr<Store>;

// Makes the process's Store and clears the temporary files that killed
// writes left in the data folder and the folders of its own files.
[[nodiscard]] StoreRef open_store(std::filesystem::path folder);

// The file's value, or none when it is missing, unreadable or does not
// parse; text that does not parse is first copied to "{name} damaged {ms}.json",
// once for each damaged content (known by the file's size and modification time).
[[nodiscard]] std::optional<json::value> read_store_file(const std::filesystem::path& folder, std::string_view name);

// As read_store_file, but a failure other than a missing or damaged file is
// an error, so that a read-modify-write never overwrites what it could not read.
[[nodiscard]] std::expected<std::optional<json::value>, std::string> read_store_file_strict(
    const std::filesystem::path& folder, std::string_view name);

// A store holding a list, read as read_store_file reads it (none when the
// file is missing, unreadable or damaged; damaged text is copied the same
// way) but without building the elements' values: a caller builds those it
// needs. A value that is not a list gives an empty JsonList.
[[nodiscard]] std::optional<JsonList> read_store_list(const std::filesystem::path& folder, std::string_view name);
[[nodiscard]] std::optional<JsonList> read_store_list_locked(Store& store, std::string_view name);

// Copies the bytes of the damaged file "{name}.json" to "{name} damaged
// {ms}.json" in the folder, as a damaged store is copied: once for each
// damaged content.
void keep_damaged_copy_once(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// "Could not save: " and the reason: the sentence of a store write that failed.
[[nodiscard]] std::string could_not_save_text(std::string_view why);

// Writes the value compactly; fails with "Could not save: {}".
[[nodiscard]] std::expected<void, std::string> save_store_file(const std::filesystem::path& folder,
                                                               std::string_view name, const json::value& value);

[[nodiscard]] std::optional<json::value> read_store_file_locked(Store& store, std::string_view name);
[[nodiscard]] std::expected<void, std::string> save_store_file_locked(Store& store, std::string_view name,
                                                                      const json::value& value);

// Read-modify-write under the Store lock. `change(json::object&)` edits the
// store's object (an empty one when the file is missing, damaged or not an
// object); it must not wait or take another lock. The file is written even
// when nothing changed. Gives the change's own result on success.
template <class Change>
auto update_store_file(Store& store, std::string_view name, Change&& change)
    -> std::expected<std::invoke_result_t<Change&, json::object&>, std::string> {
    using Result = std::invoke_result_t<Change&, json::object&>;
    std::lock_guard guard(store.lock());
    auto read = read_store_file_strict(store.folder(), name);
    if (!read) return std::unexpected(could_not_save_text(read.error()));
    // Moved in whole, so that the object keeps the memory it was read into.
    json::object object = *read && (*read)->is_object() ? std::move((*read)->get_object()) : json::object();
    if constexpr (std::is_void_v<Result>) {
        change(object);
        return save_store_file(store.folder(), name, object);
    } else {
        Result result = change(object);
        if (auto saved = save_store_file(store.folder(), name, object); !saved)
            return std::unexpected(std::move(saved.error()));
        return result;
    }
}

// One top-level member of settings.json, or none.
[[nodiscard]] std::optional<json::value> read_setting(Store& store, std::string_view key);
// The member's text when it is a string, else the empty text.
[[nodiscard]] std::string read_setting_text(Store& store, std::string_view key);

// What a file's content is known by: the same size and modification time
// mean the same content.
struct ContentStamp {
    std::int64_t size = -1;
    std::int64_t modified_ns = 0;
    bool operator==(const ContentStamp&) const = default;
};

// What tells one state of a file from the next: a save by rename brings
// another file (device, inode), a save in place changes the status change time.
struct FileIdentity {
    ContentStamp stamp;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

[[nodiscard]] FileIdentity identity_of(const struct stat& info);

// The one way the program writes its own files: the target's temporary file
// (temp_file_name) beside it, flushed to disk, renamed over the target, then
// the folder flushed. New files are 0600 and new folders 0700. Writes of one
// target take turns (claim_temp_file), in this process or another.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                                     std::string_view content);

// As write_file_atomically, with the content given as pieces that follow
// one another, written from where they lie.
[[nodiscard]] std::expected<void, std::string> write_pieces_atomically(const std::filesystem::path& path,
                                                                       std::span<const std::string_view> pieces);

// Why a file without a write bit is not replaced.
inline constexpr std::string_view kReadOnlyFileText = "the file is read-only";

// Replaces a file in the user's folders: keeps an existing file's permission
// bits and owner, refuses one with no write bit ("the file is read-only"),
// and never replaces a file that appears at a new target meanwhile.
[[nodiscard]] std::expected<void, std::string> replace_file_safely(const std::filesystem::path& path,
                                                                   std::string_view content);

// Truncates an existing file, writes all of `content` and flushes it to disk.
[[nodiscard]] std::expected<void, std::string> write_temp_file_synced(const std::filesystem::path& path,
                                                                      std::string_view content);

// The file's bytes; none when it does not exist; an error otherwise.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_file_string(
    const std::filesystem::path& path);

// The part of a temporary file's name taken from the target's file name: the
// name itself up to 60 bytes, else its first 40 characters, "-" and a hash.
[[nodiscard]] std::string temp_file_base_name(const std::filesystem::path& target);

// Makes `folder` and every missing folder above it, each new one 0700.
[[nodiscard]] std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder);

// Temporary files of the writers end in this.
inline constexpr std::string_view kTempFileSuffix = ".quorvane-new";

// The one temporary name of a target's writes, in the target's folder:
// "." + temp_file_base_name + kTempFileSuffix. Being fixed, a leftover of a
// killed write is found and removed by the next write of the same target.
[[nodiscard]] std::string temp_file_name(const std::filesystem::path& target);

// Makes the temporary file `name` new in the open folder `dir` for one
// write and holds it locked (flock) until the descriptor closes. A leftover
// that no write holds (a killed write's, or a link, FIFO or another user's
// file under that name) is removed first, never opened for writing; a write
// of the same name in progress, in this process or another, is waited for
// (a while, then EBUSY). The caller renames or removes the file before it
// closes the descriptor. Gives the error number on failure.
[[nodiscard]] std::expected<UniqueFd, int> claim_temp_file(int dir, const std::string& name, mode_t mode);

// Removes the writers' temporary files directly in `folder` that no write holds.
void sweep_temp_files(const std::filesystem::path& folder);
// Removes the one temporary file `name` of the open folder `dir` unless a
// write holds it: for folders of the user's, where only known names are ours.
void sweep_temp_file(int dir, const std::string& name);

}  // namespace qv
