// What the Devices page reads and changes of sync: the `sync_state` record,
// this device's name, the busy chats, synced folders' records and the count
// of a folder before its whole content is synced.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Sync;

// The most a folder whose whole content syncs may hold without `force`; exactly this much is allowed.
inline constexpr std::uint64_t kFolderSizeLimit = 2'147'483'648;
// A folder count stops once it has found this many files.
inline constexpr std::size_t kFolderCountLimit = 2'000'000;
inline constexpr std::string_view kGiveDeviceNameText = "Give this device a name";
// The longest device name kept, in characters.
inline constexpr std::size_t kDeviceNameChars = 40;

struct FolderCount {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// The files of the whole folder that sync would carry (tool folders and
// never-synced paths left out), up to kFolderCountLimit. Blocking work.
[[nodiscard]] FolderCount count_folder(const std::filesystem::path& folder);

// "BIG:" and the byte count, the refusal of a folder above kFolderSizeLimit.
[[nodiscard]] std::string too_big_text(std::uint64_t bytes);

// The record the Devices page shows. Takes the index, cfg, serving and busy
// locks one at a time.
[[nodiscard]] json::value sync_state_record(Sync& sync);

// The name trimmed, without control characters, cut to kDeviceNameChars;
// none when nothing is left.
[[nodiscard]] std::optional<std::string> clean_device_name(std::string_view name);

// Sets this device's name and saves devices.json. Fails with
// kGiveDeviceNameText, or with the save's text while the new name holds.
[[nodiscard]] std::expected<void, std::string> rename_device(Sync& sync, std::string_view name);

// Sets the memory-and-rules switch, saves devices.json and wakes a forced
// pass; the save's text when it failed (the switch holds all the same).
[[nodiscard]] std::expected<void, std::string> set_brain(Sync& sync, bool on);

// The next pass gathers without the throttle, and starts now.
void sync_soon(Sync& sync);

// Marks the chat answering here (or no longer) and pokes the paired
// computers only when that changed the set.
void set_busy_here(Sync& sync, std::string_view chat, bool on);

// Records the folder's item {name, git, full} as this device's change,
// unless the journal holds exactly that value already. Does not write
// index.json. Takes the index lock, and the cfg lock inside it.
void record_folder_item(Sync& sync, std::string_view fid, std::string_view name,
                        const std::optional<std::string>& git, bool full);

// The folder id of the place whose path is `path`, compared part by part; none when no place has it.
[[nodiscard]] std::optional<std::string> place_of_path(Sync& sync, const std::filesystem::path& path);

struct PlaceChange {
    std::string fid;
    // Set the place's path; absent leaves it (an empty path for a new place).
    std::optional<std::string> path;
    // Set `on` and `full`; absent leaves them, or for a new place gives `on` true and `fresh_full`.
    std::optional<std::pair<bool, bool>> on_full;
    bool fresh_full = false;
};

// Changes (or makes) the fid's place and saves devices.json; the save's
// text when it failed, the change holding in memory.
[[nodiscard]] std::expected<void, std::string> change_place(Sync& sync, const PlaceChange& change);

// The path of the fid's place; empty when there is none.
[[nodiscard]] std::string place_path(Sync& sync, std::string_view fid);

// The value of the folder's item, when the journal holds one that is not removed.
[[nodiscard]] std::optional<json::object> folder_item_value(Sync& sync, std::string_view fid);

}  // namespace qv
