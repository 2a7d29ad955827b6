// Claude's memory folders on the Hive map: each project folder under
// ~/.claude/projects with a memory folder, its Markdown notes, the work
// folder a memory folder belongs to, and which notes point to which.
#pragma once

#include "apps/hive.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Notes handled for one map at most, over all memory folders.
inline constexpr std::size_t kHiveNoteLimit = 600;
// Memory folders handled for one map at most, as rule folders are.
inline constexpr std::size_t kHiveMemoryFolderLimit = 400;
// A note larger than this is shown but not read.
inline constexpr std::size_t kHiveNoteBytes = 262144;
// The distinct references taken from one note at most.
inline constexpr std::size_t kHiveNoteReferences = 100;

// Adds the memory folders and notes under `home` to the map; `folders` are
// all the kept folders of the map, in order. Claude's projects folder is
// taken as it stands; below it nothing is reached through a link, as with
// every file of the user's that the program reads.
void hive_memory_nodes(HiveMap& map, const std::filesystem::path& home, const std::vector<std::string>& folders);

// The direct entries of `folder` whose name ends in ".md" in any letter
// case (a name that is only ".md" does not) and that are no folders,
// unsorted; none when it cannot be listed.
[[nodiscard]] std::optional<std::vector<std::filesystem::path>> hive_walk(const std::filesystem::path& folder);

// The name Claude's project folder stands for: "-home-ann-work-site" shows
// as "ann work site".
[[nodiscard]] std::string memory_folder_name(std::string_view name);

// The key Claude names a work folder's project folder by: every character
// but ASCII letters and digits made "-", trailing separators removed first.
[[nodiscard]] std::string memory_folder_key(std::string_view folder);

// A note's references: its wiki links' targets, then its Markdown links'
// to .md files, lower-cased, each once, the first kHiveNoteReferences.
[[nodiscard]] std::vector<std::string> note_references(std::string_view text);

}  // namespace qv
