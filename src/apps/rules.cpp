/*
 * Keeps saved rules as "- " lines in Markdown files and builds the prompt block from them.
 * rule_line writes a rules file whole, while write_rules changes one section of an agent rule file
 * and keeps the text of the other lines. Reading and editing share split_lines and rule_of_line,
 * so both recognise a rule in the same way. Both writers clear leftover temporary files of a work
 * folder first; reading does it through a set shared by the whole process.
 */
#include "apps/rules.h"

#include "apps/regular_file.h"
#include "core/store.h"
#include "core/user_files.h"
#include "tools/files_state.h"
#include "tools/path_guard.h"
#include "tools/undo.h"
#include "util/text.h"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <set>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuleEmpty = "The rule is empty";

// An agent rule file of any size is read whole.
constexpr std::size_t kRuleFileLimit = static_cast<std::size_t>(-1) / 2;

// Never waits on a pipe or a device put where a rules file should be.
std::optional<std::string> read_utf8(const fs::path& path) {
    RegularFileRead read = read_regular_file(path);
    if (read.outcome != RegularFileRead::Outcome::Read || !is_valid_utf8(read.bytes)) return std::nullopt;
    return std::move(read.bytes);
}

// The text at LF, a CR before each LF dropped, no piece after a final LF.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    // "a\r\nb\n" gives "a" and "b", and "a\n\n" gives "a" and an empty line. A last piece without
    // an LF keeps a CR at its end, since that CR belongs to no line break.
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

bool is_blank(std::string_view line) { return trim_unicode_whitespace(line).empty(); }

// The rule of a "- " line, trimmed; none for any other line.
std::optional<std::string_view> rule_of_line(std::string_view line) {
    if (!line.starts_with("- ")) return std::nullopt;
    return trim_unicode_whitespace(line.substr(2));
}

std::string rule_item(std::string_view rule) { return "- " + std::string(rule); }

// The section editor on the file's lines; none when nothing is to be done,
// and the lines unchanged (`same`) when the rule is already there.
struct Edited {
    std::vector<std::string> lines;
    // When true, the caller reports success without writing the file.
    bool same = false;
};

// The two optionals choose the work: only a new rule adds, both change the old into the new, only
// an old one removes, and neither does nothing. Only adding may create the section; changing or
// removing without a heading gives none.
std::optional<Edited> edit_section(std::vector<std::string> lines, const std::optional<std::string>& old_rule,
                                   const std::optional<std::string>& new_rule) {
    const bool adding = !old_rule && new_rule;
    if (!adding && !old_rule) return std::nullopt;
    if (lines.empty()) {
        if (!adding) return std::nullopt;
        return Edited{{std::string(kRulesHeading), rule_item(*new_rule)}};
    }
    // The heading counts only as a whole line equal to kRulesHeading; the first such line opens
    // the section.
    const auto heading = std::find(lines.begin(), lines.end(), kRulesHeading);
    if (heading == lines.end()) {
        if (!adding) return std::nullopt;
        while (!lines.empty() && is_blank(lines.back())) lines.pop_back();
        // Trailing blank lines are gone by now, so exactly one blank line parts the section from
        // the text before it. A file of blank lines only starts with the heading itself.
        if (!lines.empty()) lines.emplace_back();
        lines.emplace_back(kRulesHeading);
        lines.push_back(rule_item(*new_rule));
        return Edited{std::move(lines)};
    }
    const auto first = heading + 1;
    // A line starting with '#', whatever its level, ends the section. Rules that the user keeps
    // under other headings are therefore neither matched nor changed.
    const auto end = std::find_if(first, lines.end(), [](const std::string& line) { return line.starts_with('#'); });
    if (!adding) {
        const auto found = std::find_if(first, end, [&](const std::string& line) {
            auto rule = rule_of_line(line);
            return rule && *rule == *old_rule;
        });
        // Only the first equal rule is changed or removed; a repeat further down stays.
        if (found == end) return std::nullopt;
        if (new_rule) *found = rule_item(*new_rule);
        else lines.erase(found);
        return Edited{std::move(lines)};
    }
    // The new rule goes after the last rule of the section, or right under the heading when it has
    // none. With the heading, "- a", "note" and "# Next", it lands between "- a" and "note".
    auto after = first;
    for (auto line = first; line != end; ++line) {
        auto rule = rule_of_line(*line);
        if (!rule) continue;
        if (*rule == *new_rule) return Edited{std::move(lines), true};
        after = line + 1;
    }
    lines.insert(after, rule_item(*new_rule));
    return Edited{std::move(lines)};
}

std::string rule_not_saved_text(std::string_view file, std::string_view why) {
    return "Could not save the rule in " + std::string(file) + ": " + std::string(why);
}

// The temporary files that a killed write of the folder's rule files left:
// .quorvane/rules.md's and those of the agents' rule files. Only these
// names are ours in the user's folder, and nothing is reached through a link.
// `written`, a file about to be written, is passed over: its write's
// claim_temp_file clears its leftover.
void sweep_rule_leftovers(const fs::path& folder, const fs::path& written = {}) {
    // What a relative path means depends on the working directory, so nothing is removed by one.
    if (!folder.is_absolute()) return;
    auto dir = open_checked_folder(folder);
    if (!dir) return;
    for (auto name : kAgentRuleFiles)
        if (folder / name != written) sweep_temp_file(dir->get(), temp_file_name(fs::path(name)));
    if (folder / ".quorvane" / "rules.md" == written) return;
    auto own = open_beneath(dir->get(), fs::path(".quorvane"), O_RDONLY | O_DIRECTORY);
    if (own) sweep_temp_file(own->get(), temp_file_name(fs::path("rules.md")));
}

// Reading sweeps a folder once a run: every answer's system prompt reads its rules.
void sweep_rule_leftovers_once(const fs::path& folder) {
    static std::mutex lock;
    static std::set<fs::path> swept;
    {
        // The lock covers only the set, not the disk work. The folder is entered before its sweep,
        // so a second reader goes on without waiting for it, and a sweep that could not open the
        // folder is not tried again by later reads.
        std::lock_guard guard(lock);
        if (!swept.insert(folder).second) return;
    }
    sweep_rule_leftovers(folder);
}

}  // namespace

// Adding 3 before the division rounds up: 8 characters make 11 / 4 = 2 tokens, and 9 make 12 / 4 =
// 3.
std::size_t estimated_tokens(std::string_view text) { return (count_chars(text) + 3) / 4; }

// The whole file is searched, not one section: the header lines that rule_line writes do not start
// with "- " and so drop out by themselves. An indented "- " line is no rule either.
std::vector<std::string> rules_in_file(const fs::path& path) {
    std::vector<std::string> rules;
    auto text = read_utf8(path);
    if (!text) return rules;
    for (const auto& line : split_lines(*text))
        if (auto rule = rule_of_line(line); rule && !rule->empty()) rules.emplace_back(*rule);
    return rules;
}

std::expected<std::string, std::string> check_rule_text(std::string_view text) {
    // Line breaks become spaces first, because a rule is stored as one line and would otherwise
    // fall apart when read back. " - * Use tabs\nalways" ends up as "Use tabs always".
    const std::string joined = join_whitespace_runs(text);
    std::string_view rest = joined;
    // Spaces and bullets are taken off in any mix and order, one per round, until something else
    // leads.
    for (;;) {
        if (rest.starts_with(' ') || rest.starts_with('*') || rest.starts_with('-')) rest.remove_prefix(1);
        else if (rest.starts_with("\u2022")) rest.remove_prefix(std::string_view("\u2022").size());
        else break;
    }
    rest = trim_unicode_whitespace(rest);
    if (rest.empty()) return std::unexpected(std::string(kRuleEmpty));
    // Counted in characters, not bytes, and after the bullets are gone; exactly kRuleCharLimit
    // characters still pass.
    if (count_chars(rest) > kRuleCharLimit)
        return std::unexpected("Keep a rule under " + std::to_string(kRuleCharLimit) + " letters");
    return std::string(rest);
}

std::expected<void, std::string> rule_line(const fs::path& path, const std::vector<std::string>& rules,
                                           const std::optional<fs::path>& folder) {
    std::string content(kRulesFileHeader);
    // The header already ends in a line feed, so this one makes the blank line above the list. The
    // rules are written as given: each must already be a single line, as check_rule_text returns
    // it.
    content += '\n';
    for (const auto& rule : rules) content += rule_item(rule) + '\n';
    if (folder) sweep_rule_leftovers(*folder, path);
    auto written = folder ? replace_user_file(*folder, path, content) : write_file_atomically(path, content);
    if (!written) return std::unexpected("Could not save the rule: " + written.error());
    return {};
}

std::expected<fs::path, std::string> folder_rules_path(const fs::path& folder) {
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists and accepts a missing rest, so
    // this also works before the first rule creates .quorvane.
    fs::path resolved = fs::weakly_canonical(folder / ".quorvane" / "rules.md", ec);
    // A cloned repository can bring a link that leads elsewhere on the computer.
    if (ec || !path_is_inside(resolved, folder))
        return std::unexpected(std::string("Could not save the rule: it points outside the folder"));
    return resolved;
}

std::expected<bool, std::string> write_rules(const fs::path& path, const std::optional<std::string>& old_rule,
                                             const std::optional<std::string>& new_rule, const fs::path& folder) {
    // Errors name the file as the caller gave it, even when it is a link to a target with another
    // name.
    const std::string name = lossy_utf8(path.filename().native());
    std::error_code ec;
    // canonical fails for a missing file, so an agent rule file is never created here. It also
    // gives two links to one file the same path and thus the same lock: when CLAUDE.md links to
    // AGENTS.md, adding a rule through both writes once, and the second call finds it there.
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    if (!path_is_inside(real, folder))
        return std::unexpected(rule_not_saved_text(name, "it points outside the folder"));
    // Held from before the read until after the replacement; otherwise two edits could start from
    // the same text and the later one would undo the earlier.
    PathLockHold hold(real);
    sweep_rule_leftovers(folder, real);
    auto read = read_user_file(folder, real, kRuleFileLimit);
    if (!read || !is_valid_utf8(*read)) return false;
    const std::optional<std::string> text = std::move(*read);
    // split_lines dropped the line breaks, so one is chosen for the whole file: a single CRLF
    // anywhere makes every line end in CRLF. The last line gets a break too, even if it had none.
    const std::string_view line_break = text->find("\r\n") != std::string::npos ? "\r\n" : "\n";
    auto edited = edit_section(split_lines(*text), old_rule, new_rule);
    if (!edited) return false;
    if (edited->same) return true;
    std::string content;
    for (const auto& line : edited->lines) {
        content += line;
        content += line_break;
    }
    if (auto saved = replace_user_file(folder, real, content); !saved)
        return std::unexpected(rule_not_saved_text(name, saved.error()));
    return true;
}

std::vector<std::string> first_existing_path(const fs::path& folder, std::span<const std::string_view> names) {
    std::vector<std::string> found;
    for (auto name : names) {
        // With an error code, a name that cannot be looked up counts as absent instead of
        // throwing.
        std::error_code ec;
        if (fs::is_regular_file(folder / name, ec)) found.emplace_back(name);
    }
    return found;
}

json::array rules_file_targets(const std::vector<std::string>& folders) {
    json::array targets;
    for (const auto& folder : folders) {
        sweep_rule_leftovers_once(fs::path(folder));
        const auto rules = rules_in_file(fs::path(folder) / ".quorvane" / "rules.md");
        if (rules.empty()) continue;
        json::array listed;
        for (const auto& rule : rules) listed.emplace_back(rule);
        json::array files;
        // These are the agent rule files that exist, whether or not they hold the rules section
        // yet.
        for (auto& file : first_existing_path(fs::path(folder), kAgentRuleFiles)) files.emplace_back(file);
        targets.push_back(json::object{{"folder", folder}, {"rules", std::move(listed)}, {"files", std::move(files)}});
    }
    return targets;
}

std::string saved_rules_prompt(const fs::path& data, const std::optional<std::string>& folder) {
    // The data folder's rules come first, so they are the last to be cut when the budget runs out.
    std::vector<std::string> rules = rules_in_file(data / "rules.md");
    if (folder) sweep_rule_leftovers_once(fs::path(*folder));
    if (folder)
        for (auto& rule : rules_in_file(fs::path(*folder) / ".quorvane" / "rules.md"))
            if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(std::move(rule));
    if (rules.empty()) return {};
    std::string prompt(kRulesPromptStart);
    for (const auto& rule : rules) {
        const std::string piece = "\n" + rule_item(rule);
        // The opening sentence counts too, and the first rule that does not fit ends the block,
        // even if a shorter one follows. The opening is 52 characters (13 tokens) and a rule of
        // 300 adds 303 (76): after seven such rules the prompt stands at 544, and an eighth would
        // make 620, over 600.
        if (estimated_tokens(prompt) + estimated_tokens(piece) > kRulesTokenBudget) break;
        prompt += piece;
    }
    return prompt;
}

void hand_rules_to_tools(FilesState& files, const fs::path& data) {
    // The path is captured by value, because the function is kept and called long after the
    // reference `data` is gone.
    files.saved_rules_prompt.set(
        [data](const std::optional<std::string>& folder) { return saved_rules_prompt(data, folder); });
}

}  // namespace qv
