/*
 * Builds the hive map, a JSON object of nodes and of links between their ids, from rule files,
 * memory and skills on the disk. hive_nodes drops repeated folders, then hands one HiveMap to each
 * adding step in turn. A node enters through add_hive_node, which keeps the first of each id,
 * while links are simply appended. The path of each node added there also goes into a set shared
 * by the whole program under its own lock, and on_hive_map answers from that set, so a path is
 * known only once a map has included it.
 */
#include "apps/hive.h"

#include "apps/hive_memory.h"
#include "apps/skills_page.h"
#include "apps/skills_registry.h"
#include "util/text.h"

#include <algorithm>
#include <mutex>
#include <sys/stat.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Each reader is the part after "model:" in a node id, so it must be spelled as in kAgents.
struct RuleFile {
    std::string_view file;  // beneath the folder
    std::string_view name;  // on the map
    std::vector<std::string_view> readers;
};

const RuleFile kRuleFiles[] = {
    {".quorvane/rules.md", "rules.md", {"claude", "codex", "gemini"}},
    {"CLAUDE.md", "CLAUDE.md", {"claude"}},
    {"AGENTS.md", "AGENTS.md", {"codex"}},
    {"GEMINI.md", "GEMINI.md", {"gemini"}},
};

// add_skill writes the same three ids out in full, so a new agent has to be added there too.
constexpr std::string_view kAgents[] = {"claude", "codex", "gemini"};
// Searched in this order; the first place that holds a folder of the skill's name gives its path.
constexpr std::string_view kSkillFolders[] = {".claude/skills", ".agents/skills", ".codex/skills"};

// Paths are added and never taken out here, so one from an earlier map still counts after a new
// map is built. Hold `lock` for every use of `paths`.
struct MapPaths {
    std::mutex lock;
    std::unordered_set<std::string> paths;
};

MapPaths& map_paths() {
    static MapPaths paths;
    return paths;
}

// Every `\` made `/`, then trailing `/` removed.
std::string folded_folder(std::string_view folder) {
    // "C:\work\app\" becomes "C:/work/app". A text of separators alone becomes empty.
    std::string folded = replaced_all(folder, "\\", "/");
    while (!folded.empty() && folded.back() == '/') folded.pop_back();
    return folded;
}

// With the error argument a failed look-up gives false instead of throwing, so a missing or
// unreachable file is just left off the map.
bool is_regular(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Without rules.md in the data folder, neither the node nor any of its links is made.
void add_everywhere_rules(HiveMap& map, const fs::path& data) {
    const fs::path path = data / "rules.md";
    if (!is_regular(path)) return;
    add_hive_node(map, json::object{{"id", "rule:everywhere"},
                                    {"kind", "rule"},
                                    {"name", "Everywhere rules"},
                                    {"sub", "rules.md, every chat"},
                                    {"path", hive_path_text(path)},
                                    {"at", hive_time_of(path)}});
    hive_link(map, "rule:everywhere", "brain", "rule");
    for (auto agent : kAgents) hive_link(map, "rule:everywhere", "model:" + std::string(agent), "reads");
}

// For "/work/app" with a CLAUDE.md, this adds the node "file:/work/app/CLAUDE.md" with the sub
// text "Rules in app", a "rule" link from "folder:/work/app" to it, and a "reads" link from it to
// "model:claude".
void add_rule_files(HiveMap& map, const std::string& folder) {
    // A relative folder would be looked for in the program's own working folder.
    if (!fs::path(folder).is_absolute()) return;
    const std::string folder_id = hive_folder_id(folder);
    const std::string folded = folded_folder(folder);
    // The trailing separators are gone by now, so what follows the last slash is the folder's own
    // name; for the root folder it is empty.
    const std::size_t slash = folded.rfind('/');
    const std::string last = slash == std::string::npos ? folded : folded.substr(slash + 1);
    for (const auto& rule : kRuleFiles) {
        const fs::path path = fs::path(folder) / rule.file;
        if (!is_regular(path)) continue;
        const std::string text = hive_path_text(path);
        const std::string id = "file:" + replaced_all(text, "\\", "/");
        add_hive_node(map, json::object{{"id", id},
                                        {"kind", "rule"},
                                        {"name", rule.name},
                                        {"sub", "Rules in " + last},
                                        {"path", text},
                                        {"at", hive_time_of(path)},
                                        {"folder", folder_id}});
        hive_link(map, folder_id, id, "rule");
        for (auto reader : rule.readers) hive_link(map, id, "model:" + std::string(reader), "reads");
    }
}

// A name that stays one folder beneath a skills folder.
bool plain_folder_name(std::string_view name) {
    // A name such as "../notes" would lead out of the skills folder, and a zero byte would cut the
    // path short in the system call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

void add_skill(HiveMap& map, const fs::path& home, const json::object& item) {
    const json::value* name_value = item.if_contains("name");
    if (!name_value || !name_value->is_string() || name_value->get_string().empty()) return;
    const std::string name(name_value->get_string());
    std::optional<fs::path> folder;
    // When this fails, or no folder is found, the skill still gets its node, with null for `path`
    // and `at`.
    if (home.is_absolute() && plain_folder_name(name)) {
        for (auto place : kSkillFolders) {
            if (const fs::path candidate = home / place / name; is_folder(candidate)) {
                folder = candidate;
                break;
            }
        }
    }
    std::optional<fs::path> path;
    // SKILL.md is preferred because its time shows when the skill's text changed; the folder
    // stands in when there is none.
    if (folder) path = is_regular(*folder / "SKILL.md") ? *folder / "SKILL.md" : *folder;
    const bool advisor = to_lower(name).starts_with("advisor");
    const json::value* on_value = item.if_contains("on");
    // A missing `on`, or one that is not a boolean, counts as switched on.
    const bool on = on_value && on_value->is_bool() ? on_value->get_bool() : true;
    const json::value* from_value = item.if_contains("from");
    const std::string from = from_value && from_value->is_string() ? std::string(from_value->get_string()) : "";
    const std::string id = "skill:" + to_lower(name);
    add_hive_node(map, json::object{{"id", id},
                                    {"kind", advisor ? "advisor" : "skill"},
                                    {"name", name},
                                    {"sub", std::string(advisor ? "Advisor" : "Skill") + " from " + from +
                                                (on ? "" : ", switched off")},
                                    {"path", path ? json::value(hive_path_text(*path)) : json::value(nullptr)},
                                    {"at", path ? hive_time_of(*path) : json::value(nullptr)},
                                    {"off", !on}});
    // A switched-off skill hangs on the brain alone, with no link to a model.
    if (!on) {
        hive_link(map, id, "brain", "skill");
        return;
    }
    hive_link(map, id, "model:claude", "skill");
    // Only a true `claudeOnly` stops here; when it is missing or of another type, the other two
    // models are linked as well.
    const json::value* claude_only = item.if_contains("claudeOnly");
    if (claude_only && claude_only->is_bool() && claude_only->get_bool()) return;
    hive_link(map, id, "model:codex", "skill");
    hive_link(map, id, "model:gemini", "skill");
}

}  // namespace

// List order matters: of two skills whose names differ only in case, the ids are equal and the
// first one's node stays.
void hive_skill_nodes(HiveMap& map, const fs::path& home, const json::array& skills) {
    for (const auto& item : skills)
        if (item.is_object()) add_skill(map, home, item.get_object());
}

// hive_nodes also uses this id to tell folders apart, so "/work/app" and "/work/app/" are one
// folder.
std::string hive_folder_id(std::string_view folder) {
    return "folder:" + folded_folder(folder);
}

void add_hive_node(HiveMap& map, json::object node) {
    const json::value* id_value = node.if_contains("id");
    std::string id = id_value && id_value->is_string() ? std::string(id_value->get_string()) : std::string();
    // A repeated id drops the whole node, its path included. Nodes without a text id all share the
    // empty one, so at most one of them gets in.
    if (!map.ids.insert(std::move(id)).second) return;
    if (const json::value* path = node.if_contains("path"); path && path->is_string()) {
        MapPaths& paths = map_paths();
        // Guards only the shared set; `map` belongs to the caller and has no lock.
        std::lock_guard hold(paths.lock);
        paths.paths.emplace(path->get_string());
    }
    map.nodes.emplace_back(std::move(node));
}

// Stored as a triple such as ["rule:everywhere", "model:claude", "reads"]. Neither repeats nor the
// existence of the two ends is checked.
void hive_link(HiveMap& map, std::string_view from, std::string_view to, std::string_view kind) {
    map.links.push_back(json::array{json::string(from), json::string(to), json::string(kind)});
}

// Null keeps an unknown time apart from a true time of 0.
json::value hive_time_of(const fs::path& path) {
    if (auto at = modified_ms(path)) return json::value(*at);
    return nullptr;
}

std::optional<std::int64_t> modified_ms(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return modified_ms(status);
}

std::optional<std::int64_t> modified_ms(const struct stat& status) {
    // Times before 1970 count as unknown.
    if (status.st_mtim.tv_sec < 0) return std::nullopt;
    // 12 s and 345678901 ns give 12 * 1000 + 345 = 12345. The cast comes before the
    // multiplication, so that it is done in 64 bits even where the system's time type is narrower.
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

// This text is what add_hive_node records, so on_hive_map has to be asked with the same form.
std::string hive_path_text(const fs::path& path) {
    return lossy_utf8(path.native());
}

// Compares the exact text: another spelling of the same file, such as one with "/./" in it, is not
// found.
bool on_hive_map(std::string_view path) {
    MapPaths& paths = map_paths();
    std::lock_guard hold(paths.lock);
    return paths.paths.contains(std::string(path));
}

json::object hive_nodes(const fs::path& home, const std::vector<std::string>& folders, const fs::path& data,
                        SkillsState* skills) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    // Repeats go before the limit is applied, so they use up none of its places; the first
    // spelling and the given order stay.
    for (const auto& folder : folders)
        if (seen.insert(hive_folder_id(folder)).second) kept.push_back(folder);

    HiveMap map;
    add_everywhere_rules(map, data);
    // The limit holds for rule files only; the memory step below receives every kept folder.
    for (std::size_t i = 0; i < kept.size() && i < kHiveRuleFolders; ++i) add_rule_files(map, kept[i]);
    hive_memory_nodes(map, home, kept);
    if (skills) {
        // Held in a local because `list` points into it.
        const json::object body = skills_page_body(*skills);
        if (const json::value* list = body.if_contains("skills"); list && list->is_array())
            hive_skill_nodes(map, home, list->get_array());
    }
    return json::object{{"nodes", std::move(map.nodes)}, {"links", std::move(map.links)}};
}

}  // namespace qv
