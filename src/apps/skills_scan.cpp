/*
 * Finds skills on disk by going through an ordered list of source folders. skill_sources pairs
 * each folder with the label shown as its origin; find_skills takes each direct sub-folder as a
 * candidate, and skill_candidate turns its SKILL.md into a Skill. The order of the sources
 * matters, because the first skill of a name is kept and later ones add only their label. A folder
 * or file that cannot be read adds nothing, and the search goes on.
 */
#include "apps/skills_scan.h"

#include "apps/regular_file.h"
#include "apps/server_discovery.h"
#include "util/text.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSkillNameBytes = 80;
constexpr std::size_t kAboutChars = 120;
constexpr std::string_view kEllipsis = "\u2026";
// Tools of Claude's own apps: a skill that names one works only there.
constexpr std::string_view kClaudeOnlyTools[] = {"mcp__claude-in-chrome", "mcp__computer-use", "mcp__Claude_Browser",
                                                 "mcp__remote-devices"};

// A space, a slash or a non-ASCII letter makes a name unusable, and the skill is then left out
// altogether. With ASCII alone allowed, the byte limit is also a character limit.
bool usable_name(std::string_view name) {
    if (name.empty() || name.size() > kSkillNameBytes) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
    });
}

// Gives at least one line, even for empty text, which skill_front_matter relies on when it takes
// `lines.front()`. "a\nb\n" gives "a", "b" and "".
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (;;) {
        const std::size_t newline = text.find('\n');
        lines.emplace_back(text.substr(0, newline));
        if (newline == std::string_view::npos) return lines;
        text.remove_prefix(newline + 1);
    }
}

// One sub-folder of a source; none when it holds no usable skill.
std::optional<Skill> skill_candidate(const fs::path& folder, const std::string& label) {
    RegularFileRead read = read_regular_file(folder / "SKILL.md");
    if (read.outcome != RegularFileRead::Outcome::Read || !is_valid_utf8(read.bytes)) return std::nullopt;
    FrontMatter front = skill_front_matter(read.bytes);
    // The folder's name stands in when the front matter gives none.
    std::string name = front.name ? *front.name : lossy_utf8(folder.filename().native());
    // "tools:review" becomes "review", the same cut cleaned_skill_name makes on a typed name;
    // without it the two would not match.
    if (const std::size_t colon = name.rfind(':'); colon != std::string::npos) name.erase(0, colon + 1);
    if (!usable_name(name)) return std::nullopt;
    // Searches the whole file, not just the front matter, so a mention in the instructions is
    // enough. Longer tool names that begin with one of these texts match as well.
    const bool claude_only = std::any_of(std::begin(kClaudeOnlyTools), std::end(kClaudeOnlyTools),
                                         [&](std::string_view tool) { return read.bytes.find(tool) != std::string::npos; });
    return Skill{.name = std::move(name),
                 .about = skill_about(front.description),
                 .folder = folder,
                 .from = label,
                 .claude_only = claude_only};
}

void add_plugin_sources(const fs::path& claude, std::vector<std::pair<fs::path, std::string>>& sources) {
    const json::value root = read_settings_json(claude / "plugins" / "installed_plugins.json");
    const json::value* plugins = root.is_object() ? root.get_object().if_contains("plugins") : nullptr;
    if (!plugins || !plugins->is_object()) return;
    for (const auto& member : plugins->get_object()) {
        if (!member.value().is_array()) continue;
        const std::string_view key = member.key();
        // "pdf@market" gives "pdf". Without an "@" find returns npos and the whole key is the
        // name.
        const std::string name(key.substr(0, key.find('@')));
        // A plugin may have several installs, and each becomes a source. Whether the folder exists
        // is not checked, since list_dir gives nothing for a missing one.
        for (const auto& install : member.value().get_array()) {
            const json::value* path = install.is_object() ? install.get_object().if_contains("installPath") : nullptr;
            if (path && path->is_string())
                sources.emplace_back(fs::path(std::string(path->get_string())) / "skills", claude_plugin_label(name));
        }
    }
}

}  // namespace

std::vector<fs::path> list_dir(const fs::path& folder) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // This follows links, so a linked skill folder is found, while the file listing of a skill
        // skips links inside it.
        if (fs::is_directory(it->path(), kind)) folders.push_back(it->path());
    }
    // Sorted so that, when two folders of one source give the same name, the same one is kept on
    // each scan.
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::optional<std::string> front_matter_value(std::span<const std::string> lines, std::string_view key) {
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& text) {
        // The key must start in the first column, so an indented "name:" under another key is not
        // taken. The size test comes first so that there is a character to compare with ':'.
        return text.size() > key.size() && text.starts_with(key) && text[key.size()] == ':';
    });
    if (line == lines.end()) return std::nullopt;
    std::string value(trim_unicode_whitespace(std::string_view(*line).substr(key.size() + 1)));
    // An empty value or a block marker means the text is on the lines below; the rest of the
    // marker's own line, as in ">-", is dropped.
    if (value.empty() || value.front() == '>' || value.front() == '|') {
        std::vector<std::string> block;
        for (auto next = line + 1; next != lines.end(); ++next) {
            // The block runs to the first line with text in its first column, normally the next
            // key. Blank lines belong to it, so "one", "" and "two" join with two spaces, which
            // skill_about later folds.
            if (!next->empty() && !trim_unicode_whitespace(*next).empty() && next->front() != ' ' && next->front() != '\t')
                break;
            block.emplace_back(trim_unicode_whitespace(*next));
        }
        value = std::string(trim_unicode_whitespace(join_texts(block, " ")));
    }
    // The size test keeps a lone quote from counting as its own pair.
    if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    value = std::string(trim_unicode_whitespace(replaced_all(value, "\\\"", "\"")));
    // Empty counts as absent, so "name:" with nothing after it falls back to the folder's name.
    if (value.empty()) return std::nullopt;
    return value;
}

FrontMatter skill_front_matter(std::string_view text) {
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    while (text.starts_with(kMark)) text.remove_prefix(kMark.size());
    // Line ends are made "\n" first, so no "\r" is left at the end of a line from a Windows file.
    const std::vector<std::string> lines = lines_of(replaced_all(std::string(text), "\r\n", "\n"));
    if (trim_unicode_whitespace(lines.front()) != "---") return {};
    const auto first = lines.begin() + 1;
    // Without a closing "---" this is the end of the text, and all the remaining lines are
    // searched for keys.
    const auto end = std::find_if(first, lines.end(),
                                  [](const std::string& line) { return trim_unicode_whitespace(line) == "---"; });
    // A view into `lines`; the values are copied out as strings before `lines` goes.
    const std::span<const std::string> front(first, end);
    return FrontMatter{.name = front_matter_value(front, "name"),
                       .description = front_matter_value(front, "description").value_or("")};
}

std::string skill_about(std::string_view description) {
    std::string about = join_whitespace_runs(description);
    // The space is part of the search, so the point in "v1.2" does not end the sentence. "Fills
    // forms. Use it for PDFs." becomes "Fills forms."
    if (const std::size_t stop = about.find(". "); stop != std::string::npos) about.resize(stop + 1);
    if (count_chars(about) <= kAboutChars) return about;
    // 119 characters and the ellipsis make 120. The cut then moves back to the last space, so no
    // half word is left; a text without a space keeps all 119.
    about = std::string(first_chars(about, kAboutChars - 1));
    if (const std::size_t space = about.rfind(' '); space != std::string::npos) about.resize(space);
    while (!about.empty() && (about.back() == ',' || about.back() == ':' || about.back() == ';')) about.pop_back();
    return about + std::string(kEllipsis);
}

// Earlier sources win over later ones with the same skill name, so moving a line here changes
// which copy is used.
std::vector<std::pair<fs::path, std::string>> skill_sources(const fs::path& home) {
    const fs::path claude = home / ".claude";
    const std::string web = " (" + std::string(kClaudeWebApp) + ")";
    std::vector<std::pair<fs::path, std::string>> sources;
    sources.emplace_back(claude / "skills", kClaudeSkills);
    add_plugin_sources(claude, sources);
    for (const auto& a : list_dir(claude / "plugins" / "synced"))
        for (const auto& b : list_dir(a))
            sources.emplace_back(b / "skills", claude_plugin_label(lossy_utf8(b.filename().native())) + web);
    // Each folder under `synced` is a source of its own. `synced` itself is also a sub-folder of
    // the first source, where it counts as a skill only if it holds a SKILL.md.
    for (const auto& a : list_dir(claude / "skills" / "synced")) sources.emplace_back(a, std::string(kClaudeSkills) + web);
    sources.emplace_back(home / ".agents" / "skills", kSharedSkills);
    sources.emplace_back(home / ".codex" / "skills", kCodexSkills);
    sources.emplace_back(home / ".gemini" / "config" / "skills", kGeminiSkills);
    return sources;
}

std::vector<Skill> find_skills(const fs::path& home) {
    std::vector<Skill> skills;
    std::unordered_map<std::string, std::size_t> by_name;  // lower-cased name -> place in `skills`
    for (const auto& [source, label] : skill_sources(home)) {
        for (const auto& folder : list_dir(source)) {
            auto skill = skill_candidate(folder, label);
            if (!skill) continue;
            // The map stores places, not pointers, because `skills` grows and may move its
            // elements. For a new name, `skills.size()` is the place it is about to take. With
            // "Review" in Claude's folder and "review" in Codex's, the first is kept and gets
            // Codex's label in `also`.
            auto [found, added] = by_name.try_emplace(ascii_lower(skill->name), skills.size());
            if (added) skills.push_back(std::move(*skill));
            else skills[found->second].also.push_back(label);
        }
    }
    // Sorting must wait until the loop is done, since it makes the places in `by_name` wrong.
    std::stable_sort(skills.begin(), skills.end(),
                     [](const Skill& a, const Skill& b) { return ascii_lower(a.name) < ascii_lower(b.name); });
    return skills;
}

}  // namespace qv
