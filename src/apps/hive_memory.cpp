#include "apps/hive_memory.h"

#include "apps/skills_scan.h"
#include "core/user_files.h"
#include "util/text.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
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

bool has_md_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && ascii_lower(name.substr(dot + 1)) == "md";
}

// A note's entry with its own status (a link's, not its target's).
struct NoteEntry {
    std::string name;
    struct stat info;
};

// The Markdown entries of an open memory folder that are no folders, in
// listing order. A link is kept: it is shown, though never read.
std::vector<NoteEntry> note_names(int dir) {
    std::vector<NoteEntry> names;
    FolderListing listing = list_beneath(dir, fs::path());
    if (!listing) return names;
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string name = entry->d_name;
        if (!has_md_extension(name)) continue;
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(info.st_mode)) continue;
        names.push_back(NoteEntry{std::move(name), info});
    }
    return names;
}

// The references collected so far, each once, up to the bound.
struct Targets {
    std::vector<std::string> list;
    std::unordered_set<std::string> seen;

    bool full() const { return list.size() >= kHiveNoteReferences; }
    void add(std::string target) {
        if (!full() && seen.insert(target).second) list.push_back(std::move(target));
    }
};

void wiki_targets(std::string_view text, Targets& targets) {
    std::size_t at = 0;
    while (!targets.full()) {
        const std::size_t open = text.find("[[", at);
        if (open == std::string_view::npos) return;
        const std::size_t close = text.find("]]", open + 2);
        if (close == std::string_view::npos) return;
        std::string_view inside = text.substr(open + 2, close - open - 2);
        inside = inside.substr(0, inside.find_first_of("|#"));
        inside = trim_unicode_whitespace(inside);
        if (!inside.empty() && inside.size() <= kWikiTargetBytes && inside.find('\n') == std::string_view::npos)
            targets.add(to_lower(inside));
        at = close + 2;
    }
}

void markdown_targets(std::string_view text, Targets& targets) {
    std::size_t at = 0;
    while (!targets.full()) {
        const std::size_t open = text.find("](", at);
        if (open == std::string_view::npos) return;
        const std::size_t close = text.find(')', open + 2);
        if (close == std::string_view::npos) return;
        const std::string_view inside = trim_unicode_whitespace(text.substr(open + 2, close - open - 2));
        if (to_lower(inside).ends_with(".md") && inside.find("://") == std::string_view::npos)
            targets.add(to_lower(replaced_all(inside, "\\", "/")));
        at = close + 1;
    }
}

// The notes looked up by what a reference can name: in each memory folder
// and in all of them, the first note (in collection order) of each file
// name, file name without ".md" and name; and by the last part of their path.
class NoteIndex {
public:
    explicit NoteIndex(const std::vector<NoteSeen>& notes) : m_notes(notes) {
        for (std::size_t i = 0; i < notes.size(); ++i) {
            const NoteSeen& note = notes[i];
            m_in_folder.add(in_folder(note.key, note.file), in_folder(note.key, without_md(note.file)),
                            in_folder(note.key, note.name), i);
            m_anywhere.add(note.file, without_md(note.file), note.name, i);
            const std::size_t slash = note.path.rfind('/');
            m_ends[slash == std::string::npos ? note.path : note.path.substr(slash + 1)].push_back(i);
        }
    }

    // The note a target of `from` names, found as the three passes do.
    const NoteSeen* resolve(const NoteSeen& from, const std::string& target) const {
        const std::size_t slash = target.rfind('/');
        const std::string seg = slash == std::string::npos ? target : target.substr(slash + 1);
        const std::string base = without_md(seg);
        if (auto found = m_in_folder.first(in_folder(from.key, seg), in_folder(from.key, base),
                                           in_folder(from.key, target)))
            return &m_notes[*found];
        // A path that ends in a target with a "/" ends in the target's last part.
        if (slash != std::string::npos)
            if (auto bucket = m_ends.find(seg); bucket != m_ends.end())
                for (std::size_t i : bucket->second)
                    if (m_notes[i].path.ends_with(target)) return &m_notes[i];
        if (auto found = m_anywhere.first(seg, base, target)) return &m_notes[*found];
        return nullptr;
    }

private:
    // Folder keys are file names, so they hold no NUL.
    static std::string in_folder(const std::string& key, const std::string& text) { return key + '\0' + text; }

    struct Tables {
        std::unordered_map<std::string, std::size_t> files, bases, names;

        void add(const std::string& file, const std::string& base, const std::string& name, std::size_t i) {
            files.emplace(file, i);
            bases.emplace(base, i);
            names.emplace(name, i);
        }
        // The first note with that file name, file name without ".md" or name.
        std::optional<std::size_t> first(const std::string& file, const std::string& base,
                                         const std::string& name) const {
            std::optional<std::size_t> found;
            auto take = [&](const std::unordered_map<std::string, std::size_t>& table, const std::string& text) {
                if (auto at = table.find(text); at != table.end() && (!found || at->second < *found)) found = at->second;
            };
            take(files, file);
            take(bases, base);
            take(names, name);
            return found;
        }
    };

    const std::vector<NoteSeen>& m_notes;
    Tables m_in_folder, m_anywhere;
    std::unordered_map<std::string, std::vector<std::size_t>> m_ends;
};

void link_references(HiveMap& map, const std::vector<NoteSeen>& notes) {
    const NoteIndex index(notes);
    std::set<std::pair<const NoteSeen*, const NoteSeen*>> linked;  // each pair once, in address order
    for (const auto& note : notes) {
        for (const auto& target : note.targets) {
            const NoteSeen* other = index.resolve(note, target);
            if (!other || other == &note) continue;
            if (!linked.insert(std::minmax(&note, other)).second) continue;
            hive_link(map, note.id, other->id, "note");
        }
    }
}

// One note of the open memory folder `dir` at `folder`. Only a regular file
// is read, opened in that folder without following a link.
NoteSeen add_note(HiveMap& map, int dir, const fs::path& folder, const NoteEntry& note, const std::string& key,
                  const std::string& owner) {
    const std::string& file_name = note.name;
    const fs::path path = folder / file_name;
    std::string text;
    if (auto read = read_file_at(dir, file_name, kHiveNoteBytes); read && is_valid_utf8(*read)) text = std::move(*read);
    const std::string file = hive_path_text(path.filename());
    std::string name;
    if (to_lower(file) == "memory.md") {
        name = "Memory index";
    } else {
        const std::optional<std::string> front = skill_front_matter(text).name;
        if (front && !trim_unicode_whitespace(*front).empty()) name = *front;
        else name = hive_path_text(path.stem());
    }
    const auto modified = modified_ms(note.info);
    const json::value at = modified ? json::value(*modified) : json::value(nullptr);
    // The file name keeps its case: on this disk two notes may differ only in it.
    const std::string id = "note:" + key + "/" + file;
    const std::string path_text = hive_path_text(path);
    add_hive_node(map, json::object{{"id", id},
                                    {"kind", "note"},
                                    {"name", name},
                                    {"sub", "Claude memory"},
                                    {"path", path_text},
                                    {"at", at},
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
    auto dir = open_checked_folder(folder);
    if (!dir) return std::nullopt;
    std::vector<fs::path> notes;
    for (auto& note : note_names(dir->get())) notes.push_back(folder / note.name);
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
    Targets targets;
    wiki_targets(text, targets);
    markdown_targets(text, targets);
    return std::move(targets.list);
}

void hive_memory_nodes(HiveMap& map, const fs::path& home, const std::vector<std::string>& folders) {
    std::unordered_map<std::string, std::string> owners;  // work folder key -> its folder id; the later wins
    for (const auto& folder : folders) owners[memory_folder_key(folder)] = hive_folder_id(folder);

    // Without a home folder, the path would be read from the program's working folder.
    if (!home.is_absolute()) return;
    const fs::path projects_path = home / ".claude" / "projects";
    auto projects = open_checked_folder(projects_path);
    if (!projects) return;
    FolderListing listing = list_beneath(projects->get(), fs::path());
    if (!listing) return;
    std::vector<NoteSeen> notes;
    std::size_t handled = 0;
    std::size_t memory_folders = 0;
    while (memory_folders < kHiveMemoryFolderLimit) {
        const dirent* entry = ::readdir(listing.get());
        if (!entry) break;
        const std::string project = entry->d_name;
        if (project == "." || project == "..") continue;
        auto memory = open_beneath(projects->get(), fs::path(project) / "memory", O_RDONLY | O_DIRECTORY);
        if (!memory) continue;
        ++memory_folders;
        const fs::path folder = projects_path / project / "memory";
        // Kept as written: Claude names the folder after the work folder's path, letter case and all.
        const std::string key = hive_path_text(fs::path(project));
        std::string owner;
        if (auto found = owners.find(key); found != owners.end()) {
            owner = found->second;
        } else {
            owner = "memdir:" + key;
            add_hive_node(map, json::object{{"id", owner},
                                            {"kind", "folder"},
                                            {"name", memory_folder_name(key)},
                                            {"sub", "Folder with Claude memory"}});
            hive_link(map, "brain", owner, "folder");
        }
        if (handled >= kHiveNoteLimit) continue;
        std::vector<NoteEntry> names = note_names(memory->get());
        std::sort(names.begin(), names.end(), [](const NoteEntry& a, const NoteEntry& b) { return a.name < b.name; });
        for (const auto& note : names) {
            if (handled >= kHiveNoteLimit) break;
            ++handled;
            notes.push_back(add_note(map, memory->get(), folder, note, key, owner));
        }
    }
    link_references(map, notes);
}

}  // namespace qv
