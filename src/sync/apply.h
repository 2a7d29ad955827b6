// Applying received file items: a paired computer's version of a file is
// compared with the local one by content hashes and histories, and either
// taken (its content is then fetched), kept out, merged line by line (rule
// files), or kept beside the local one as a conflict copy. Nothing the user
// wrote is deleted: a losing version is kept as "<stem> (<device> copy)<ext>"
// and noted in `kept`, a file removed elsewhere moves into the data folder's
// "Removed by sync".
#pragma once

#include "sync/journal.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class Sync;

// One change of a received page: the key, the sender's item (its `away` and
// `mt` false and 0), and for a small file its bytes in Base64, undecoded.
struct ReceivedChange {
    std::string key;
    Item item;
    std::optional<std::string> data;
};

// Contents to fetch from the sender: (key, item). The item's `src`, when
// present, is the key under which the sender holds the content.
using FetchList = std::vector<std::pair<std::string, Item>>;

inline constexpr std::string_view kRemovedBySyncFolder = "Removed by sync";
inline constexpr std::string_view kNotWantedHereText = "not wanted here";
inline constexpr std::string_view kLeadsOutsideText = "that name leads outside its folder";
inline constexpr std::string_view kChangedWhileSentText = "the file changed while it was sent";
// At most this many kept-copy records stay in `kept`.
inline constexpr std::size_t kMostKeptCopies = 30;

// The one order of two versions: the larger `at`, at equal `at` the larger `dev`.
[[nodiscard]] bool newer_than(const Item& a, const Item& b);

// Applies one received file change against the journal's own item for the
// key, read under its lock (the caller does not hold it); `sender_name`
// serves when the item's `dn` is empty. Appends what must be fetched to
// `fetch`. Gives whether the change was applied.
bool apply_file_item(Sync& sync, const ReceivedChange& change, std::string_view sender_name, FetchList& fetch);

// Checks a fetched content in `temp` and moves it onto its target. Errors:
// "not wanted here" (temp stays), "that name leads outside its folder" and
// "the file changed while it was sent" (temp removed), or the file system's
// error of making the folders or moving (temp stays). Content the journal
// no longer wants is dropped and counts as success. Blocking.
[[nodiscard]] std::expected<void, std::string> receive_file_task(Sync& sync, const std::pair<std::string, Item>& wanted,
                                                                 const std::filesystem::path& temp);

// "notes.old (Mac copy).md" for "notes.old.md"; ".bashrc (Mac copy)"; the
// device name loses the characters file names cannot hold. A `number`
// above 1 follows "copy": "a (Mac copy 2).txt".
[[nodiscard]] std::string conflict_copy_name(std::string_view rel, std::string_view device_name, int number = 1);

enum class MergeMode {
    Lines,   // rule files: every line of both
    Newest,  // the newer version wins whole
    Both,    // the loser is kept as a copy
};
[[nodiscard]] MergeMode rules_merge_choice(std::string_view root, std::string_view rel);

// Puts {file, copy, who, at} first in `kept`, keeps the newest 30 and saves
// devices.json (an error of that is dropped). Takes the cfg lock.
void note_kept_copy(Sync& sync, std::string_view file, std::string_view copy, std::string_view who);

// Copies the file (content and permissions), then removes the source.
[[nodiscard]] std::expected<void, std::string> move_by_copy(const std::filesystem::path& source,
                                                            const std::filesystem::path& target);

// Called after a received file was written under a root, with its root and
// relative path (on the thread that wrote it), so that those who read such
// files (the skills registry) look again. Set once at start-up.
using ReceivedFileHook = std::function<void(std::string_view root, std::string_view rel)>;
void set_received_file_hook(ReceivedFileHook hook);

// Whether a received file under the root is a skill's.
[[nodiscard]] bool is_skill_file(std::string_view root, std::string_view rel);

}  // namespace qv
