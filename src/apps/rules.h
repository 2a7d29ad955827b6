// Saved rules: short standing instructions the user keeps for every chat
// (rules.md in the data folder) or for one work folder (.quorvane/rules.md
// there, and the section "## Rules saved by Quorvane" of the folder's
// CLAUDE.md, AGENTS.md and GEMINI.md that exist), and the rules block that
// ends the system prompt of every answer. Nothing is cached: each prompt
// reads the files again, so a rule edited by hand counts at the next turn.
// A temporary file that a killed write left in a folder is removed when
// that folder's rules are first read in a run or next written, as the data
// folder's are at start-up. Everything here blocks on the disk.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct FilesState;

inline constexpr std::size_t kRuleCharLimit = 300;
inline constexpr std::size_t kRulesTokenBudget = 600;
inline constexpr std::string_view kRulesHeading = "## Rules saved by Quorvane";
inline constexpr std::string_view kRulesFileHeader =
    "# Rules saved in Quorvane\nEvery Quorvane chat gets these, with every company's models. Change them on the "
    "Rules page.\n";
inline constexpr std::string_view kRulesPromptStart = "\n\nRules the user saved. Follow them in every answer:";
// The agents' own rule files of a folder, in the order they are written.
inline constexpr std::string_view kAgentRuleFiles[] = {"CLAUDE.md", "AGENTS.md", "GEMINI.md"};

// A text's size in tokens: its characters divided by 4, rounded up.
[[nodiscard]] std::size_t estimated_tokens(std::string_view text);

// The rules of a rules file, in file order, repeats kept: each line that
// starts with "- ", the rest trimmed, when not empty. A missing,
// unreadable or non-UTF-8 file has none.
[[nodiscard]] std::vector<std::string> rules_in_file(const std::filesystem::path& path);

// One line with single spaces and no leading bullets ("*", "-", "•"), or
// "The rule is empty" or "Keep a rule under 300 letters".
[[nodiscard]] std::expected<std::string, std::string> check_rule_text(std::string_view text);

// Writes the rules file whole: the data folder's atomically, a work
// folder's (`folder`, canonical) beneath it without a link. "Could not save
// the rule: {}" on failure.
[[nodiscard]] std::expected<void, std::string> rule_line(const std::filesystem::path& path,
                                                         const std::vector<std::string>& rules,
                                                         const std::optional<std::filesystem::path>& folder = std::nullopt);

// Where a folder's own rules file is written: .quorvane/rules.md with the
// links on its way resolved, or "Could not save the rule: it points outside
// the folder" when they lead out of `folder` (which is canonical).
[[nodiscard]] std::expected<std::filesystem::path, std::string> folder_rules_path(
    const std::filesystem::path& folder);

// Changes the section of one agent rule file: add (no old), change (both)
// or remove (no new). True when the file now holds the change, false when
// nothing was done (no such file, no regular file, `old` not in the
// section, nothing asked). The file is changed at its resolved target,
// under that path's lock; a target outside `folder` (canonical) is refused.
// Errors: "Could not save the rule in {name}: {why}".
[[nodiscard]] std::expected<bool, std::string> write_rules(const std::filesystem::path& path,
                                                           const std::optional<std::string>& old_rule,
                                                           const std::optional<std::string>& new_rule,
                                                           const std::filesystem::path& folder);

// The names among `names`, in order, that are regular files in the folder
// (links followed).
[[nodiscard]] std::vector<std::string> first_existing_path(const std::filesystem::path& folder,
                                                           std::span<const std::string_view> names);

// {folder, rules, files} for each folder whose .quorvane/rules.md holds a
// rule, in the order given; `folder` is the text as passed.
[[nodiscard]] json::array rules_file_targets(const std::vector<std::string>& folders);

// The rules block of a turn: the rules of `data`'s rules.md, then those of
// the folder's own file that are not among them, as many as fit in 600
// estimated tokens; empty without rules.
[[nodiscard]] std::string saved_rules_prompt(const std::filesystem::path& data,
                                             const std::optional<std::string>& folder);

// Gives every engine's prompt builder the rules block, over `data`'s rules.md.
void hand_rules_to_tools(FilesState& files, const std::filesystem::path& data);

}  // namespace qv
