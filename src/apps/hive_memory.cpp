#include "apps/hive_memory.h"

#include "apps/regular_file.h"
#include "apps/skills_scan.h"
#include "util/text.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Longer wiki-link targets are not names of notes.
constexpr std::size_t kWikiTargetBytes = 119;

// A note as the references are matched against it; texts lower-cased.
struct NoteSeen {
    std::string id;
    std::string key;  // its memory folder's, as written
    std::string file;
    std::string path;
    std::string name;
    std::vector<std::string> targets;
};

bool is_ascii_alnum(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string without_md(std::string text) {
    while (text.ends_with(".md")) text.resize(text.size() - 3);
    return text;
}

void wiki_targets(std::string_view text, std::vector<std::string>& targets) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = text.find("[[", at);
        if (open == std::string_view::npos) return;
        const std::size_t close = text.find("]]", open + 2);
        if (close == std::string_view::npos) return;
        std::string_view inside = text.substr(open + 2, close - open - 2);
        inside = inside.substr(0, inside.find_first_of("|#"));
        inside = trim_unicode_whitespace(inside);
        if (!inside.empty() && inside.size() <= kWikiTargetBytes && inside.find('\n') == std::string_view::npos)
            targets.push_back(to_lower(inside));
        at = close + 2;
    }
}

void markdown_targets(std::string_view text, std::vector<std::string>& targets) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = text.find("](", at);
        if (open == std::string_view::npos) return;
        const std::size_t close = text.find(')', open + 2);
        if (close == std::string_view::npos) return;
        const std::string_view inside = trim_unicode_whitespace(text.substr(open + 2, close - open - 2));
        if (to_lower(inside).ends_with(".md") && inside.find("://") == std::string_view::npos)
            targets.push_back(to_lower(replaced_all(inside, "\\", "/")));
        at = close + 1;
    }
}

// Pass 1's test: the same file name, the same name without ".md", or the note's name.
bool names_match(const NoteSeen& note, const std::string& target, const std::string& seg, const std::string& base) {
    return note.file == seg || without_md(note.file) == base || note.name == target;
}

const NoteSeen* resolve(const std::vector<NoteSeen>& notes, const NoteSeen& from, const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string seg = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string base = without_md(seg);
    for (const auto& note : notes)
        if (note.key == from.key && names_match(note, target, seg, base)) return &note;
    if (slash != std::string::npos)
        for (const auto& note : notes)
            if (note.path.ends_with(target)) return &note;
    for (const auto& note : notes)
        if (names_match(note, target, seg, base)) return &note;
    return nullptr;
}

void link_references(HiveMap& map, const std::vector<NoteSeen>& notes) {
    std::set<std::pair<std::string, std::string>> linked;  // both directions of every link made
    for (const auto& note : notes) {
        for (const auto& target : note.targets) {
            const NoteSeen* other = resolve(notes, note, target);
            if (!other || other == &note) continue;
            if (!linked.emplace(note.id, other->id).second) continue;
            linked.emplace(other->id, note.id);
            hive_link(map, note.id, other->id, "note");
        }
    }
}

NoteSeen add_note(HiveMap& map, const fs::path& path, const std::string& key, const std::string& owner) {
    std::string text;
    RegularFileRead read = read_regular_file(path, kHiveNoteBytes);
    if (read.outcome == RegularFileRead::Outcome::Read && is_valid_utf8(read.bytes)) text = std::move(read.bytes);
    const std::string file = hive_path_text(path.filename());
    std::string name;
    if (to_lower(file) == "memory.md") {
        name = "Memory index";
    } else {
        const std::optional<std::string> front = skill_front_matter(text).name;
        if (front && !trim_unicode_whitespace(*front).empty()) name = *front;
        else name = hive_path_text(path.stem());
    }
    // The file name keeps its case: on this disk two notes may differ only in it.
    const std::string id = "note:" + key + "/" + file;
    const std::string path_text = hive_path_text(path);
    const std::optional<std::int64_t> at = modified_ms(path);
    add_hive_node(map, json::object{{"id", id},
                                    {"kind", "note"},
                                    {"name", name},
                                    {"sub", "Claude memory"},
                                    {"path", path_text},
                                    {"at", at ? json::value(*at) : json::value(nullptr)},
                                    {"folder", owner}});
    hive_link(map, owner, id, "note");
    return NoteSeen{.id = id,
                    .key = key,
                    .file = to_lower(file),
                    .path = to_lower(replaced_all(path_text, "\\", "/")),
                    .name = to_lower(name),
                    .targets = note_references(text)};
}

}  // namespace

std::optional<std::vector<fs::path>> hive_walk(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::path> notes;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) break;
        const std::string name = listing->path().filename().native();
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        if (ascii_lower(std::string_view(name).substr(dot + 1)) == "md") notes.push_back(listing->path());
    }
    return notes;
}

std::string memory_folder_name(std::string_view name) {
    const std::size_t dashes = name.rfind("--");
    const std::string_view seg = dashes == std::string_view::npos ? name : name.substr(dashes + 2);
    std::string_view shown = name;
    if (const std::size_t first = seg.find('-'); first != std::string_view::npos)
        if (const std::size_t second = seg.find('-', first + 1); second != std::string_view::npos)
            shown = seg.substr(second + 1);
    return replaced_all(shown, "-", " ");
}

std::string memory_folder_key(std::string_view folder) {
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
    std::string key;
    while (!folder.empty()) {
        const Utf8Step step = decode_utf8(folder);
        key += step.valid && is_ascii_alnum(step.code_point) ? static_cast<char>(step.code_point) : '-';
        folder.remove_prefix(step.length);
    }
    return key;
}

std::vector<std::string> note_references(std::string_view text) {
    std::vector<std::string> targets;
    wiki_targets(text, targets);
    markdown_targets(text, targets);
    return targets;
}

void hive_memory_nodes(HiveMap& map, const fs::path& home, const std::vector<std::string>& folders) {
    std::unordered_map<std::string, std::string> owners;  // work folder key -> its folder id; the later wins
    for (const auto& folder : folders) owners[memory_folder_key(folder)] = hive_folder_id(folder);

    // Without a home folder, the path would be read from the program's working folder.
    if (!home.is_absolute()) return;
    std::error_code error;
    fs::directory_iterator projects(home / ".claude" / "projects", error);
    if (error) return;
    std::vector<NoteSeen> notes;
    std::size_t handled = 0;
    for (; projects != fs::directory_iterator(); projects.increment(error)) {
        if (error) break;
        const fs::path project = projects->path();
        std::optional<std::vector<fs::path>> walked = hive_walk(project / "memory");
        if (!walked) continue;
        const std::string written = hive_path_text(project.filename());
        // Kept as written: Claude names the folder after the work folder's path, letter case and all.
        const std::string key = written;
        std::string owner;
        if (auto found = owners.find(key); found != owners.end()) {
            owner = found->second;
        } else {
            owner = "memdir:" + key;
            add_hive_node(map, json::object{{"id", owner},
                                            {"kind", "folder"},
                                            {"name", memory_folder_name(written)},
                                            {"sub", "Folder with Claude memory"}});
            hive_link(map, "brain", owner, "folder");
        }
        std::sort(walked->begin(), walked->end());
        for (const auto& path : *walked) {
            if (handled >= kHiveNoteLimit) break;
            ++handled;
            notes.push_back(add_note(map, path, key, owner));
        }
    }
    link_references(map, notes);
}

}  // namespace qv
