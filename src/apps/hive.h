// The Hive map: what shapes the agents, as plain nodes and links for the
// page to lay out. Rules for every chat, each folder's rule files, Claude's
// memory notes and the skills, each linked to the agents that read it.
// Everything here only reads, and blocks on the disk.
//
// Folder paths are keyed exactly as written (letter case kept), since two
// spellings that differ in case are two folders on this disk; only `\` and
// trailing `/` are folded.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace qv {

struct SkillsState;

// Rule files are looked up for this many folders of one map at most.
inline constexpr std::size_t kHiveRuleFolders = 400;

// The map while it is built; the first node of an id wins.
struct HiveMap {
    json::array nodes;
    json::array links;
    std::unordered_set<std::string> ids;
};

// "folder:" and the folder with every `\` made `/` and trailing `/` removed.
[[nodiscard]] std::string hive_folder_id(std::string_view folder);

// Adds the node unless its id (the empty text when it has none) is there
// already; a new node's `path` joins the map paths.
void add_hive_node(HiveMap& map, json::object node);

// Appends [from, to, kind]; links are neither checked nor made unique.
void hive_link(HiveMap& map, std::string_view from, std::string_view to, std::string_view kind);

// The modification time in whole milliseconds since 1970 (links followed);
// none when it cannot be read or lies before 1970.
[[nodiscard]] std::optional<std::int64_t> modified_ms(const std::filesystem::path& path);
// The same of a status already taken.
[[nodiscard]] std::optional<std::int64_t> modified_ms(const struct stat& status);
// The same as a map's `at`: the milliseconds, or null.
[[nodiscard]] json::value hive_time_of(const std::filesystem::path& path);

// A path's text as the map writes it: invalid UTF-8 replaced.
[[nodiscard]] std::string hive_path_text(const std::filesystem::path& path);

// Whether any map of this run has shown `path`, byte for byte. The map
// paths only grow while the program runs and are never written down.
[[nodiscard]] bool on_hive_map(std::string_view path);

// The nodes and links of the skills page's `skills` list: each item with a
// non-empty `name`, found in the skills folders under `home`.
void hive_skill_nodes(HiveMap& map, const std::filesystem::path& home, const json::array& skills);

// {nodes, links} for `folders` as the page sent them: the rules of `data`
// (the data folder), the rule files of the first 400 distinct folders,
// Claude's memory under `home`, and the skills of the last scan (none while
// `skills` is null). Never fails: what cannot be read is left off.
[[nodiscard]] json::object hive_nodes(const std::filesystem::path& home, const std::vector<std::string>& folders,
                                      const std::filesystem::path& data, SkillsState* skills);

}  // namespace qv
