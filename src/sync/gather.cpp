/*
 * Compares the files on disk and the members of the settings store file with the journal, and
 * records what changed. gather_items picks the roots ("s" for the data folder, "u" for the home
 * folder, "f:" and an id for a chosen folder); for each one walk_root lists files without a lock,
 * then gather_root compares that list under the journal's lock. root_place gives a root its base
 * folder, and is_wanted filters both gathered files and the keys resolve_item is asked about.
 * file_item_key and parse_file_key must stay each other's reverse, or a recorded file would not be
 * found again.
 */
#include "sync/gather.h"

#include "core/store.h"
#include "sync/journal_file.h"
#include "sync/paths.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/hash.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashPiece = 65'536;
// Half of the 32 bytes of a SHA-256 digest are kept, so file_hash gives 32 hex digits.
constexpr std::size_t kHashBytes = 16;
// Hashes kept per item, the current one included.
constexpr std::size_t kMostHistory = 12;
constexpr std::string_view kProjectsPrefix = ".claude/projects/";

// Matched against the bare name of each folder met below the start of a walk, at whatever depth;
// the starting folder itself is not tested.
constexpr std::array kSkippedFolders = {".git",    "venv",           ".venv",        ".next",
                                        "target",  ".cache",         "__pycache__",  "node_modules",
                                        ".quorvane-sync", "Removed by sync"};

bool skipped_folder(std::string_view name) {
    return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

// Cuts off what is below a millisecond, so 5 s and 1,999,999 ns give 5001. Times before the epoch
// become 0, as the result is unsigned.
std::uint64_t millis_of(const struct stat& status) {
    const std::int64_t ms =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A link may lead anywhere: its file travels only when its real path could
// travel too, so a notes.md leading to a key stays here. Below the base
// folder the path from there is what counts, as for the files beside it.
bool link_target_may_sync(const fs::path& base, const fs::path& link) {
    std::error_code ec;
    const fs::path real = fs::canonical(link, ec);
    // A dangling link or a loop of links ends here, as it has no real path.
    if (ec) return false;
    // The base is resolved too, since a base reached through a link would otherwise not match the
    // start of the real path.
    const fs::path real_base = fs::canonical(base, ec);
    std::optional<std::string> text;
    if (!ec) text = relative_to(real.string(), real_base.string());
    if (!text) {
        // Outside the base the whole path is judged, without its leading slash: "/srv/notes/a.md"
        // is tested as "srv/notes/a.md".
        text = real.generic_string();
        while (text->starts_with('/')) text->erase(0, 1);
    }
    return !text->empty() && !never_synced(*text);
}

// The file at `path` as a walk lists it, or none when it is no regular file
// (or a link to one that may be synced). `status` is its lstat, when known.
std::optional<WalkedFile> file_entry(const fs::path& base, const fs::path& path, std::string rel,
                                     const struct stat* known = nullptr) {
    struct stat status {};
    if (known) status = *known;
    else if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    if (S_ISLNK(status.st_mode)) {
        // stat follows the link, so the size and time listed are those of the target, and a change
        // there is noticed. A link to a folder gives none.
        if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
        if (!link_target_may_sync(base, path)) return std::nullopt;
    } else if (!S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return WalkedFile{.rel = std::move(rel), .size = static_cast<std::uint64_t>(status.st_size),
                      .mt = millis_of(status)};
}

// A single named file of a root, when it is one.
void add_single(const fs::path& base, std::string_view rel, std::vector<WalkedFile>& list) {
    if (auto entry = file_entry(base, base / std::string(rel), std::string(rel))) list.push_back(std::move(*entry));
}

std::string home_folder_name(const std::optional<fs::path>& home) {
    return home ? transcript_folder_name(home->string()) : std::string();
}

// What one root's walk found, and whether the list is known to be incomplete. gather_root may take
// a file as removed only from a complete list.
struct WalkedRoot {
    std::vector<WalkedFile> files;
    bool stopped_at_limit = false;
};

// All walks of a root append to one list, so `limit` holds for the root as a whole. It counts
// files before is_wanted sorts them out.
WalkedRoot walk_root(const std::string& root, const RootPlace& place, std::size_t limit) {
    WalkedRoot walked;
    auto walk = [&](const fs::path& folder) {
        if (walk_files(place.base, folder, walked.files, limit)) walked.stopped_at_limit = true;
    };
    const fs::path& base = place.base;
    auto add = [&](std::string_view rel) {
        // With the list full, the file is still looked up, so that the walk counts as stopped only
        // when a file was really left out.
        if (walked.files.size() < limit) add_single(base, rel, walked.files);
        else if (file_entry(base, base / std::string(rel), std::string(rel))) walked.stopped_at_limit = true;
    };
    if (root == "s") {
        walk(base / "skills");
        walk(base / "pictures");
        for (std::string_view single : {"rules.md", "schedule.json"}) add(single);
    } else if (root == "u") {
        walk(base / ".claude" / "skills");
        std::error_code ec;
        // Goes through the project folders one level deep and takes only the "memory" folder of
        // each; a project without one adds nothing.
        for (fs::directory_iterator it(base / ".claude" / "projects", ec), end; !ec && it != end; it.increment(ec))
            walk(it->path() / "memory");
        walk(base / ".agents" / "skills");
        for (std::string_view single :
             {".claude/CLAUDE.md", ".claude/Advisor and Brackwen notes.md", ".codex/AGENTS.md", ".gemini/GEMINI.md"})
            add(single);
    } else if (place.full) {
        walk(base);
    } else {
        // The same four names is_wanted accepts for a folder that is not synced in full; the two
        // lists must change together.
        for (std::string_view single : {"CLAUDE.md", "AGENTS.md", "GEMINI.md", ".quorvane/rules.md"}) add(single);
    }
    return walked;
}

// Oldest first, with the current hash at the end. A 13th entry pushes out the first, so 12 stay.
std::vector<std::string> history_with(std::vector<std::string> hist, const std::string& hash) {
    hist.push_back(hash);
    if (hist.size() > kMostHistory) hist.erase(hist.begin(), hist.end() - kMostHistory);
    return hist;
}

// Records the root's files under the held journal. Gives whether a change
// was recorded; `touched` tells whether only local state changed.
bool gather_root(Sync& sync, Index& journal, const std::string& root, const RootPlace& place, WalkedRoot walked,
                 bool& touched) {
    // The size limit holds for the data and home roots only; files of chosen folders are taken at
    // whatever size.
    const bool small_only = root == "s" || root == "u";
    std::erase_if(walked.files, [&](const WalkedFile& file) {
        return !is_wanted(root, file.rel, place.full) || (small_only && file.size > kGatherLargestFile);
    });
    bool recorded = false;
    std::set<std::string, std::less<>> seen;
    for (const WalkedFile& file : walked.files) {
        std::string key = file_item_key(sync, root, file.rel);
        const Item* stored = journal.find(key);
        // Marked as seen before the hash is tried, so that a file that cannot be read just now is
        // not taken for a removed one below.
        seen.insert(key);
        // Equal size and time count as unchanged, which spares reading the file. An item marked
        // gone or away always goes on to the hash.
        if (stored && !stored->gone && !stored->away && stored->size == file.size && stored->mt == file.mt) continue;
        std::optional<std::string> hash = file_hash(place.base / file.rel);
        if (!hash) continue;
        // The content is what the journal already has, for instance after a mere touch. Only size,
        // time and the away mark are brought up to date, and no change is recorded.
        if (stored && !stored->gone && stored->h == *hash) {
            Item same = *stored;
            same.size = file.size;
            same.mt = file.mt;
            same.away = false;
            keep_local_state(journal, key, std::move(same));
            touched = true;
            continue;
        }
        Item item;
        // The history goes on from the stored item even when that one was gone, so a file that
        // comes back keeps its earlier hashes.
        item.hist = history_with(stored ? stored->hist : std::vector<std::string>(), *hash);
        item.h = std::move(*hash);
        item.size = file.size;
        item.mt = file.mt;
        record_change(sync, journal, key, std::move(item));
        recorded = true;
    }
    // Past the limit the walk saw only some files; the others are not gone.
    if (walked.stopped_at_limit) return recorded;
    // The closing slash keeps roots apart: "x/f:1/" does not match the keys of "x/f:12/".
    const std::string prefix = "x/" + root + "/";
    // Keys are collected first and recorded after the loop, because record_change works on the
    // same journal the loop is going through.
    std::vector<std::string> vanished;
    journal.for_each_with_prefix(prefix, [&](std::string_view key, const Item& item) {
        if (item.gone || item.away || seen.contains(key)) return;
        auto parsed = parse_file_key(sync, key);
        // Items that are no longer wanted are left alone. Switching a folder from full to its few
        // named files thus does not record all its other files as removed.
        if (parsed && is_wanted(root, parsed->rel, place.full)) vanished.emplace_back(key);
    });
    for (const std::string& key : vanished) {
        Item removal;
        removal.gone = true;
        // The key came from the journal under the lock still held, so find gives an item here. The
        // removal keeps the old hashes and adds none.
        removal.hist = journal.find(key)->hist;
        record_change(sync, journal, key, std::move(removal));
        recorded = true;
    }
    return recorded;
}

// Records each settings member whose value differs from the journal as its own item, "s/" and the
// name. The settings are read before the journal is locked.
bool gather_settings(Sync& sync) {
    std::optional<json::value> settings = read_store_file_locked(sync.store(), "settings");
    if (!settings || !settings->is_object()) return false;
    auto journal = sync.index().lock();
    bool recorded = false;
    for (const auto& member : settings->get_object()) {
        const std::string_view name = member.key();
        if (setting_never_synced(name)) continue;
        const std::string key = "s/" + std::string(name);
        // The hash is taken over the value written as JSON, so members of whatever type are
        // compared in the same way.
        std::string hash = short_hash(write_json(member.value()));
        if (const Item* stored = journal->find(key); stored && stored->h == hash) continue;
        Item item;
        item.h = std::move(hash);
        item.v = member.value();
        record_change(sync, *journal, key, std::move(item));
        recorded = true;
    }
    // One save after the loop covers all members recorded in it.
    if (recorded) save_index_or_log(sync.data_dir(), *journal);
    return recorded;
}

// An error, such as a missing path or a folder that may not be read, counts as no folder instead
// of throwing.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

namespace {

// Walks the open folder `fd` (which it closes); `rel` is its path below the
// base ("" for the base), `path` its full path. Entries are looked at
// relative to their folder, so that an unchanged tree costs one short
// lookup per file.
bool walk_folder(const fs::path& base, int fd, const std::string& rel, const fs::path& path,
                 std::vector<WalkedFile>& list, std::size_t limit) {
    // From here closedir also closes `fd`; only when fdopendir fails does the descriptor still
    // have to be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool stopped = false;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Tested once another entry has been read, so a folder that ends just as the list fills up
        // does not count as stopped.
        if (list.size() >= limit) {
            stopped = true;
            break;
        }
        struct stat status {};
        // Looks at the entry itself, not at what a link leads to. An entry that vanished since
        // readdir is passed over.
        if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
        if (S_ISDIR(status.st_mode)) {
            if (skipped_folder(name)) continue;
            // O_NOFOLLOW refuses a folder that was replaced by a link after the lookup above, so
            // the walk does not leave the tree that way.
            const int child_fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child_fd < 0) continue;
            // A stop further down ends the loops of all folders above it, and each still closes
            // its own directory.
            if (walk_folder(base, child_fd, child, path / std::string(name), list, limit)) {
                stopped = true;
                break;
            }
            continue;
        }
        if (S_ISLNK(status.st_mode)) {
            // Only links need the full path and the check of their target; the lookup already made
            // is passed on to save a second one.
            if (auto linked = file_entry(base, path / std::string(name), std::move(child), &status))
                list.push_back(std::move(*linked));
        } else if (S_ISREG(status.st_mode)) {
            list.push_back(WalkedFile{.rel = std::move(child),
                                      .size = static_cast<std::uint64_t>(status.st_size),
                                      .mt = millis_of(status)});
        }
    }
    ::closedir(dir);
    return stopped;
}

}  // namespace

// Gives true only when the limit cut the walk short. A folder outside `base`, or one that cannot
// be opened, adds nothing and gives false.
bool walk_files(const fs::path& base, const fs::path& folder, std::vector<WalkedFile>& list, std::size_t limit) {
    std::optional<std::string> rel = relative_to(folder.string(), base.string());
    if (!rel) return false;
    // Without O_NOFOLLOW, unlike the folders below, so the starting folder may itself be a link.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    return walk_folder(base, fd, *rel, folder, list, limit);
}

bool gather_items(Sync& sync, bool force) {
    return gather_items(sync, GatherOptions{.force = force});
}

// Gives whether a change was recorded, and false as well when the last run was too recent.
bool gather_items(Sync& sync, const GatherOptions& options) {
    {
        const auto now = options.now;
        auto last = sync.last_gather().lock();
        // A `now` earlier than the last run also counts as too recent. The time is set before the
        // work starts, so a second caller without `force` turns back while the first is still
        // walking.
        if (!options.force && *last && (now < **last || now - **last < kGatherInterval)) return false;
        *last = now;
    }
    std::vector<std::string> roots{"s", "u"};
    {
        // Held only while the ids are copied, as root_place takes this lock again for each root.
        auto cfg = sync.cfg().lock();
        for (const auto& [id, place] : cfg->places)
            if (place.on && !place.path.empty()) roots.push_back("f:" + id);
    }
    bool recorded = false;
    for (const std::string& root : roots) {
        std::optional<RootPlace> place = root_place(sync, root);
        // A root whose base folder is missing, such as one on a disk not mounted, is passed over;
        // walking it would find no files and record them all as removed.
        if (!place || !is_folder(place->base)) continue;
        WalkedRoot walked = walk_root(root, *place, options.file_limit);  // without a lock
        auto journal = sync.index().lock();
        bool touched = false;
        if (gather_root(sync, *journal, root, *place, std::move(walked), touched)) recorded = true;
        // Sizes and times kept on disk too, so that a restart need not hash the tree again.
        if (recorded || touched) save_index_or_log(sync.data_dir(), *journal);
    }
    if (gather_settings(sync)) recorded = true;
    return recorded;
}

// Takes the cfg lock itself for "u" and "f:" roots, so call it without holding that lock. None
// means the root is unknown, switched off or has no path.
std::optional<RootPlace> root_place(Sync& sync, std::string_view root) {
    if (root == "s") return RootPlace{.base = sync.data_dir(), .full = true};
    if (root == "u") {
        if (!sync.home()) return std::nullopt;
        auto cfg = sync.cfg().lock();
        if (!cfg->brain) return std::nullopt;
        return RootPlace{.base = *sync.home(), .full = true};
    }
    if (!root.starts_with("f:")) return std::nullopt;
    auto cfg = sync.cfg().lock();
    auto found = cfg->places.find(std::string(root.substr(2)));
    if (found == cfg->places.end() || !found->second.on || found->second.path.empty()) return std::nullopt;
    return RootPlace{.base = fs::path(found->second.path), .full = found->second.full};
}

// The one rule for which paths of a root may travel. never_synced comes first and overrules every
// name accepted below. `full` matters only for chosen folders.
bool is_wanted(std::string_view root, std::string_view rel, bool full) {
    if (never_synced(rel)) return false;
    if (root == "u") {
        if (rel == ".codex/AGENTS.md" || rel == ".claude/Advisor and Brackwen notes.md" || rel == ".claude/CLAUDE.md" ||
            rel == ".gemini/GEMINI.md")
            return true;
        if (rel.starts_with(".claude/skills/") || rel.starts_with(".agents/skills/")) return true;
        if (!rel.starts_with(kProjectsPrefix) || !rel.ends_with(".md")) return false;
        // For ".claude/projects/-srv-app/memory/a.md" the rest is "-srv-app/memory/a.md"; what
        // follows its first slash starts with "memory/", so the file is wanted.
        std::string_view rest = rel.substr(kProjectsPrefix.size());
        auto slash = rest.find('/');
        return slash != rest.npos && rest.substr(slash + 1).starts_with("memory/");
    }
    if (root == "s") {
        if (rel == "rules.md" || rel == "schedule.json" || rel.starts_with("skills/")) return true;
        // Exactly one slash means directly in the folder: "pictures/a.png" is wanted,
        // "pictures/old/a.png" is not.
        return rel.starts_with("pictures/") && std::count(rel.begin(), rel.end(), '/') == 1;
    }
    if (full) return true;
    return rel == ".quorvane/rules.md" || rel == "CLAUDE.md" || rel == "AGENTS.md" || rel == "GEMINI.md";
}

std::string file_item_key(const Sync& sync, std::string_view root, std::string_view rel) {
    return file_item_key(sync.home(), root, rel);
}

// Project folders named after a path below home get "~" in place of the home part, so that devices
// with different home folders share one key. If home's folder name is "-home-u",
// ".claude/projects/-home-u-app/memory/a.md" becomes "x/u/.claude/projects/~-app/memory/a.md".
std::string file_item_key(const std::optional<fs::path>& home, std::string_view root, std::string_view rel) {
    std::string key = "x/";
    key += root;
    key += '/';
    if (root == "u" && home && rel.starts_with(kProjectsPrefix)) {
        const std::string own = home_folder_name(home);
        std::string_view rest = rel.substr(kProjectsPrefix.size());
        auto slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        // The "-" after the home part keeps out mere look-alikes: with "-home-u", the name
        // "-home-u2" stays as it is. So does the name of the home folder itself, which has nothing
        // after it.
        if (slash != rest.npos && name.size() > own.size() && name.starts_with(own) && name[own.size()] == '-') {
            key += kProjectsPrefix;
            key += '~';
            key += name.substr(own.size());
            key += rest.substr(slash);
            return key;
        }
    }
    key += rel;
    return key;
}

std::optional<FileKey> parse_file_key(const Sync& sync, std::string_view key) {
    return parse_file_key(sync.home(), key);
}

// Splits at the first slash after "x/": "x/f:ab/src/a.c" gives root "f:ab" and path "src/a.c". In
// root "u" a leading "~" project name gets this device's home part back.
std::optional<FileKey> parse_file_key(const std::optional<fs::path>& home, std::string_view key) {
    if (!key.starts_with("x/")) return std::nullopt;
    std::string_view rest = key.substr(2);
    const std::size_t from = rest.starts_with("f:") ? 2 : 0;
    auto slash = rest.find('/', from);
    if (slash == rest.npos) return std::nullopt;
    FileKey parsed{.root = std::string(rest.substr(0, slash)), .rel = std::string(rest.substr(slash + 1))};
    const std::string tilde = std::string(kProjectsPrefix) + "~";
    if (parsed.root == "u" && home && parsed.rel.starts_with(tilde))
        parsed.rel = std::string(kProjectsPrefix) + home_folder_name(home) + parsed.rel.substr(tilde.size());
    // Checked after the "~" is replaced, so that the test sees the very path that resolve_item
    // joins to a base folder.
    if (!safe_relative_name(parsed.rel)) return std::nullopt;
    return parsed;
}

// Applies the same rules as gathering, so a key from elsewhere cannot name a path this device
// would not sync itself. Whether the file exists is not looked at.
std::optional<ResolvedItem> resolve_item(Sync& sync, std::string_view key) {
    std::optional<FileKey> parsed = parse_file_key(sync, key);
    if (!parsed) return std::nullopt;
    std::optional<RootPlace> place = root_place(sync, parsed->root);
    if (!place || !is_wanted(parsed->root, parsed->rel, place->full)) return std::nullopt;
    // The fields are filled in the order written, so `path` must stay first: it reads the relative
    // path before `rel` moves it away.
    return ResolvedItem{.path = place->base / parsed->rel,
                        .root = std::move(parsed->root),
                        .rel = std::move(parsed->rel),
                        .full = place->full};
}

// Reads the file piece by piece, so its size does not matter for memory. An empty file has a hash
// too; none means it could not be opened or read to its end.
std::optional<std::string> file_hash(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Sha256Stream digest;
    std::string piece(kHashPiece, '\0');
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (in.bad()) return std::nullopt;
        // The last read usually comes up short and ends the loop, yet its bytes count; gcount
        // tells how many of the piece are new.
        digest.add(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (!in.eof()) return std::nullopt;
    return digest.finish_hex().substr(0, 2 * kHashBytes);
}

// The names listed stay on this device, and the rule for paths is applied to setting names as
// well.
bool setting_never_synced(std::string_view name) {
    for (std::string_view own : {"trio", "sync", "remote", "folders", "copies"})
        if (name == own) return true;
    return never_synced(name);
}

}  // namespace qv
