// What the agents get of the user's switched-on skills: a skill's whole
// instructions with the list of its other files (use_skill, and "/name" at
// the start of a message), and one text file inside a skill (skill_file).
// Every failure is one sentence for the agent. Everything here reads files.
#pragma once

#include "apps/skills_registry.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::size_t kSkillFileBytes = 300'000;
inline constexpr std::size_t kSkillFileListLimit = 60;
// skill_file refuses a path this long or longer.
inline constexpr std::size_t kSkillPathBytes = 301;

// The switched-on skill a typed name means: trimmed, leading "/" dropped,
// only the part after its last ":", ASCII case ignored. Else "There is no
// skill called {} that is switched on. The list in your instructions has
// every one."
[[nodiscard]] std::expected<Skill, std::string> skill_not_on_text(SkillsState& state, std::string_view name);

// "The skill {} has no file {}".
[[nodiscard]] std::string skill_file_missing_text(std::string_view skill, std::string_view path);

// A regular file of at most 300,000 bytes of UTF-8 without a zero byte, or
// "That file is too big or is a folder", "That is not a text file" or the
// system's error text.
[[nodiscard]] std::expected<std::string, std::string> read_skill_file(const std::filesystem::path& path);

// Appends the regular files under `folder` as paths relative to `root`
// joined by "/": names in byte order, depth first, without secret files,
// dot folders and links, until `list` holds 60.
void skill_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                 std::vector<std::string>& list);

// "Skill \"{name}\" (from {from}):\n\n{SKILL.md}" and the list of its other files.
[[nodiscard]] std::expected<std::string, std::string> skill_for_agent(SkillsState& state, std::string_view name);

// The skill_file tool: one file of a switched-on skill, by its path inside it.
[[nodiscard]] std::expected<std::string, std::string> skill_file_text(SkillsState& state, std::string_view name,
                                                                      std::string_view path);

}  // namespace qv
