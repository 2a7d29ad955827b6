// Gathering: what this computer shares with its paired computers becomes
// journal items. A file item's key is "x/" + root + "/" + relative path,
// the root naming its base folder: "s" the data folder, "u" the home folder
// (while the memory-and-rules switch is on), "f:" + folder id a synced
// folder. The helpers here turn keys into local paths and back for
// applying, serving and fetching files too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class Sync;

// At most this many files are collected per root in one gather.
inline constexpr std::size_t kGatherFileLimit = 200'000;
// Under the roots "s" and "u" a larger file is left out.
inline constexpr std::uint64_t kGatherLargestFile = 52'428'800;
// Gathers closer together than this are skipped unless forced.
inline constexpr std::chrono::seconds kGatherInterval{8};

// One file a walk found: its path relative to the base folder ("/" between
// parts) and the status of the file (of a link's target).
struct WalkedFile {
    std::string rel;
    std::uint64_t size = 0;
    std::uint64_t mt = 0;  // ms since the epoch; 0 when earlier or unknown
};

// Gives whether it stopped at `limit` with entries left unlisted; a root
// whose walk stopped there gets no removal pass, since what lies past the
// limit differs from one walk to the next. Tool folders (".git",
// "node_modules", "Removed by sync" ...) are not entered; a link counts as
// the file it leads to, and only when that file's real path may be synced.
bool walk_files(const std::filesystem::path& base, const std::filesystem::path& folder,
                std::vector<WalkedFile>& list, std::size_t limit = kGatherFileLimit);

struct GatherOptions {
    bool force = false;  // gather even within kGatherInterval of the last
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::size_t file_limit = kGatherFileLimit;  // per root
};

// One gather: walks the roots, records each new, changed or vanished file
// and each changed setting, and gives whether anything was recorded. Within
// kGatherInterval of the last gather (or with the clock gone back) it does
// nothing, unless forced. A file is hashed only when its size or
// modification time differs from the journal's.
bool gather_items(Sync& sync, bool force);
bool gather_items(Sync& sync, const GatherOptions& options);

struct RootPlace {
    std::filesystem::path base;
    bool full = true;  // the whole folder syncs, not only its rule files
};

// The base folder of a root, or none when it is not available here (switch
// off, no home folder, folder off or without a path). Takes the cfg lock
// for "u" and folder roots.
[[nodiscard]] std::optional<RootPlace> root_place(Sync& sync, std::string_view root);

// Whether a relative path under a root takes part in sync.
[[nodiscard]] bool is_wanted(std::string_view root, std::string_view rel, bool full);

// "x/" + root + "/" + rel; a Claude Code project folder under the home
// folder named after the home folder is written with "~" in its place, so
// that it names the same project on every computer.
[[nodiscard]] std::string file_item_key(const Sync& sync, std::string_view root, std::string_view rel);
[[nodiscard]] std::string file_item_key(const std::optional<std::filesystem::path>& home, std::string_view root,
                                        std::string_view rel);

struct FileKey {
    std::string root;
    std::string rel;
};

// The inverse of file_item_key; none when the key is no file key or its
// relative path is not a safe name.
[[nodiscard]] std::optional<FileKey> parse_file_key(const Sync& sync, std::string_view key);
[[nodiscard]] std::optional<FileKey> parse_file_key(const std::optional<std::filesystem::path>& home,
                                                    std::string_view key);

struct ResolvedItem {
    std::filesystem::path path;  // the local file
    std::string root;
    std::string rel;
    bool full = true;
};

// The local file of a key, or none when the key does not parse, its root
// is not available here or its path is not wanted.
[[nodiscard]] std::optional<ResolvedItem> resolve_item(Sync& sync, std::string_view key);

// The first 16 bytes of the file's SHA-256 as 32 lower-case hex digits, read
// in 64 KiB pieces; none when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> file_hash(const std::filesystem::path& path);

// Settings members that never sync, whatever never_synced says of their names.
[[nodiscard]] bool setting_never_synced(std::string_view name);

}  // namespace qv
