/*
 * Decides by name which relative paths are held back from syncing and which are plain enough to
 * store, and by looking at the disk whether a target stays inside its base folder. The name tests
 * split a path at "/" and refuse it at the first bad part, while the containment test resolves
 * links and compares whole path components. Two text helpers give a path relative to a base and
 * flatten a path into a single folder name. Nothing here keeps state or writes to disk.
 */
#include "sync/paths.h"

#include "util/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Keeps empty parts: "a//b" gives "a", "", "b", and an empty text gives one empty part, so the
// result is never empty. The views point into the caller's text.
std::vector<std::string_view> split_slashes(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

bool equals_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// The credential words match anywhere in the lowercased part, so "API_Token.txt" is held back, and
// so is "keyboard.txt".
bool part_never_synced(std::string_view part) {
    const std::string lower = to_lower(part);
    const std::size_t chars = count_chars(lower);
    if (lower.empty() || lower == ".." || lower.starts_with(".env")) return true;
    if (contains_any(lower, {"secret", "key", "token", "password", "passwd", "credential", "cookie"})) return true;
    if (equals_any(lower, {".netrc", ".npmrc", ".pypirc", "auth.json", ".db"})) return true;
    auto ends = [&](std::size_t at_least, std::string_view tail) { return chars >= at_least && lower.ends_with(tail); };
    auto begins = [&](std::size_t at_least, std::string_view head) {
        return chars >= at_least && lower.starts_with(head);
    };
    // "-wal" and "-shm" end the names of the files SQLite keeps beside an open database.
    if (ends(4, ".pem") || ends(4, ".p12") || ends(4, ".pfx") || ends(6, ".jsonl") || ends(7, ".sqlite") ||
        ends(8, ".sqlite3") || ends(4, ".db") || ends(4, "-wal") || ends(4, "-shm") || ends(5, ".part") ||
        begins(6, "id_rsa") || begins(10, "id_ed25519"))
        return true;
    // Tool folders are matched with their case: "Target" may well be the user's own.
    return equals_any(part, {".git", "venv", ".venv", ".next", "target", ".cache", "__pycache__", "node_modules",
                             ".quorvane-sync", "Removed by sync"});
}

// Works on decoded characters, because UTF-8 uses the bytes 0x80 to 0x9F inside ordinary letters:
// "À" is C3 80 and must pass, while U+0085 is C2 85 and must not.
bool has_control_character(std::string_view part) {
    while (!part.empty()) {
        Utf8Step step = decode_utf8(part);
        char32_t c = step.code_point;
        if (step.valid && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) return true;
        part.remove_prefix(step.length);
    }
    return false;
}

// Whether `path`'s components begin with all of `base`'s.
bool starts_with_components(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        // Whole components are compared, so "/a/bc" does not begin with "/a/b".
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

std::string slashes_forward(std::string_view text) {
    std::string out = lossy_utf8(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace

bool never_synced(std::string_view path) {
    for (std::string_view part : split_slashes(path))
        if (part_never_synced(part)) return true;
    return false;
}

bool safe_relative_name(std::string_view path) {
    if (path.empty()) return false;
    for (std::string_view part : split_slashes(path)) {
        if (part.empty() || part == "." || part == "..") return false;
        if (part.find(':') != part.npos || part.find('\\') != part.npos) return false;
        if (has_control_character(part)) return false;
    }
    return true;
}

bool stays_inside(const fs::path& root, std::string_view kind, std::string_view path) {
    const std::size_t depth = kind == "s" ? 1 : kind == "u" ? 2 : 0;
    std::vector<std::string_view> parts = split_slashes(path);
    fs::path base = root;
    // The last part never joins the base: for "u", "a/b/c.txt" gives root/a/b, but "a/b.txt" only
    // root/a.
    for (std::size_t i = 0; i < std::min(depth, parts.size() - 1); ++i) base /= std::string(parts[i]);

    // An absolute `path` replaces `root` in this join instead of being appended.
    const fs::path target = root / std::string(path);
    if (target == target.root_path() && target.has_root_directory()) return false;
    if (!target.has_relative_path() || !target.has_parent_path()) return false;

    // The target may not exist yet and canonical needs an existing path, so the climb starts at
    // its parent and goes up to the nearest folder on disk.
    fs::path probe = target.parent_path();
    for (;;) {
        std::error_code ec;
        if (fs::exists(probe, ec)) {
            fs::path real_probe = fs::canonical(probe, ec);
            if (ec) return false;
            fs::path real_base = fs::canonical(base, ec);
            if (ec) return true;
            // Both sides are resolved, so a root that is itself reached through a link still
            // matches.
            return starts_with_components(real_probe, real_base);
        }
        if (probe == base || !probe.has_relative_path()) return true;
        fs::path parent = probe.parent_path();
        if (parent == probe) return true;
        probe = std::move(parent);
    }
}

// Compares text only: case counts, and neither links nor ".." are resolved.
std::optional<std::string> relative_to(std::string_view path_text, std::string_view base_text) {
    std::string path = slashes_forward(path_text);
    std::string base = slashes_forward(base_text);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!path.starts_with(base)) return std::nullopt;
    if (path.size() == base.size()) return std::string();
    // With base "/work/app", "/work/app2/x" shares the prefix but has "2" here, so it lies
    // elsewhere.
    if (path[base.size()] != '/') return std::nullopt;
    return path.substr(base.size() + 1);
}

// Goes by character, not byte: "/home/zoë/app" becomes "-home-zo--app". Different paths can share
// a name, as "a/b" and "a-b" do.
std::string transcript_folder_name(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    while (!path.empty()) {
        Utf8Step step = decode_utf8(path);
        char32_t c = step.code_point;
        bool plain = step.valid && c < 0x80 && std::isalnum(static_cast<unsigned char>(c));
        out.push_back(plain ? static_cast<char>(c) : '-');
        path.remove_prefix(step.length);
    }
    return out;
}

}  // namespace qv
