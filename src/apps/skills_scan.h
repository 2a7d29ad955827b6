// The skills scan: the skills the user keeps for the other agent apps, in
// the skills folders of Claude Code, Claude's plugins (installed and synced
// from Claude's web app), the shared .agents folder, Codex and Gemini. Each
// sub-folder with a readable SKILL.md is one skill; the first find of a
// name wins. The user's files are only read.
#pragma once

#include "apps/skills_registry.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The labels of the places skills come from.
inline constexpr std::string_view kClaudeSkills = "Claude";
inline constexpr std::string_view kSharedSkills = "Shared folder (.agents)";
inline constexpr std::string_view kCodexSkills = "ChatGPT (Codex)";
// "Claude plugin {name}": where a plugin's skills and servers come from.
[[nodiscard]] inline std::string claude_plugin_label(std::string_view name) {
    return "Claude plugin " + std::string(name);
}
inline constexpr std::string_view kGeminiSkills = "Gemini";

// The sub-folders of `folder` (links followed), sorted part by part; files,
// broken links and entries that cannot be read are skipped.
[[nodiscard]] std::vector<std::filesystem::path> list_dir(const std::filesystem::path& folder);

// A front matter value: the first line that starts with "key:", its rest,
// or for an empty rest or a ">" or "|" block the indented lines after it
// joined by single spaces; outer quotes dropped, \" read as ". None when
// absent or empty.
[[nodiscard]] std::optional<std::string> front_matter_value(std::span<const std::string> lines,
                                                           std::string_view key);

struct FrontMatter {
    std::optional<std::string> name;
    std::string description;
};
// The name and description between a first line "---" and the next.
[[nodiscard]] FrontMatter skill_front_matter(std::string_view text);

// The first sentence of a description, with single spaces, cut at a word
// and ended by "…" past 120 characters.
[[nodiscard]] std::string skill_about(std::string_view description);

// The places to look, in order, as (folder, label), under `home`.
[[nodiscard]] std::vector<std::pair<std::filesystem::path, std::string>> skill_sources(
    const std::filesystem::path& home);

// Every skill of the sources, sorted by lower-cased name.
[[nodiscard]] std::vector<Skill> find_skills(const std::filesystem::path& home);

}  // namespace qv
