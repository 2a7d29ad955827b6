/*
 * Turns a path made up by an agent into a resolved path inside the chat's folder, or into a
 * sentence of refusal, and reads text files for comparison. A path is first cleaned by its names
 * alone, then its existing part is resolved on disk, and the result is tested for place, .git and
 * secret names. Those tests come after resolving because a link can lead anywhere. The readers
 * take the guarded path and turn read errors into sentences, and text_lines splits the text that
 * was read. The secret patterns are the only state kept between calls.
 */
#include "tools/path_guard.h"

#include "core/user_files.h"
#include "util/os_error.h"
#include "util/text.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadPath = "Give a path inside the folder";
constexpr std::string_view kOutside = kOutsideFolderText;
constexpr std::string_view kWindowsName = "That file name does not work on Windows";
constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kBrokenLink = "That is a broken shortcut";
constexpr std::string_view kGitFolder = "The .git folder is off limits";
constexpr std::string_view kSecretFile = "That file usually holds passwords or keys, so Quorvane keeps it closed";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

std::string not_plain_text(std::string_view name) {
    return std::string(name) + " is not a plain text file";
}

// Normalised by its components alone, without looking at the disk.
fs::path normalise(const fs::path& joined) {
    // Starts at the root, so a ".." with nothing left to remove is dropped: "/a/../../b" becomes
    // "/b".
    fs::path out = joined.root_path();
    for (const auto& part : joined.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= part;
    }
    return out;
}

// Plain names only, as the file system holds them.
std::vector<fs::path> names_of(const fs::path& path) {
    std::vector<fs::path> names;
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != "." && part != "..") names.push_back(part);
    return names;
}

// The env pattern alone needs the example exception, since it accepts any ending after ".env.".
// The key_file pattern is tied to the end of the name, and named must match the whole name, so
// "credentials.json" matches but "my-credentials.json" does not.
struct SecretPatterns {
    RE2 env{R"((?i)^\.env(\.|$))"};
    RE2 example{R"((?i)\.(example|sample|template)$)"};
    RE2 key_file{R"((?i)\.(pem|key|p12|pfx|ppk|kdbx|keystore|jks)$)"};
    RE2 named{
        R"((?i)^(id_(rsa|dsa|ecdsa|ed25519)|credentials(\.json)?|\.credentials\.json|\.npmrc|\.netrc|\.pypirc|\.git-credentials|secrets?\.(json|ya?ml|toml))$)"};
};

// Compiled on the first test and kept for the run; C++ makes the first
// initialisation of a local static thread-safe.
const SecretPatterns& secret_patterns() {
    static const SecretPatterns patterns;
    return patterns;
}

// Most text files are plain ASCII, which is valid UTF-8 without decoding.
bool is_ascii(std::string_view text) {
    // Collects the bits of all bytes and tests once at the end; a single byte with its top bit set
    // lifts the result to 0x80 or more.
    unsigned char any = 0;
    for (char c : text) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

bool is_device_stem(std::string_view stem) {
    const std::string lower = ascii_lower(stem);
    for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (lower == device) return true;
    // Shorter names cannot be a port name with its number, and this keeps both substr calls within
    // the string.
    if (lower.size() < 4) return false;
    const std::string_view head = std::string_view(lower).substr(0, 3);
    if (head != "com" && head != "lpt") return false;
    const std::string_view tail = std::string_view(lower).substr(3);
    // One digit only: "com1" is a device, while "com10" leaves the tail "10" and is an ordinary
    // name. The superscript digits below take two bytes each, so they are compared as strings.
    if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
    return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

}  // namespace

bool path_is_inside(const fs::path& inner, const fs::path& outer) {
    if (inner.root_path() != outer.root_path()) return false;
    // Names are compared and not raw text, so "/a/bc" is not inside "/a/b" and a trailing
    // separator makes no difference.
    auto inner_names = names_of(inner);
    auto outer_names = names_of(outer);
    if (outer_names.size() > inner_names.size()) return false;
    for (std::size_t i = 0; i < outer_names.size(); ++i)
        if (inner_names[i] != outer_names[i]) return false;
    return true;
}

std::vector<std::string> path_parts(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& name : names_of(path)) parts.push_back(lossy_utf8(name.native()));
    return parts;
}

bool is_secret_file(std::string_view name) {
    const auto& patterns = secret_patterns();
    const re2::StringPiece piece(name.data(), name.size());
    // The env pattern also matches ".env.example", which the second test then lets through to the
    // remaining patterns.
    if (RE2::PartialMatch(piece, patterns.env) && !RE2::PartialMatch(piece, patterns.example)) return true;
    return RE2::PartialMatch(piece, patterns.key_file) || RE2::PartialMatch(piece, patterns.named);
}

bool works_on_windows(std::string_view name) {
    if (name.find_first_of("?*:\"<>|") != std::string_view::npos) return false;
    if (name.ends_with(' ') || name.ends_with('.')) return false;
    // The stem ends at the first dot, so "con.tar.gz" is judged as "con". Without a dot find gives
    // npos and the whole name is the stem.
    return !is_device_stem(name.substr(0, name.find('.')));
}

std::optional<fs::path> canonical_folder(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(fs::path(value), ec);
    if (ec) return std::nullopt;
    return real;
}

std::expected<GuardedPath, std::string> guard_tool_path(const fs::path& folder, std::string_view path,
                                                        MissingPath missing) {
    if (path.size() > kToolPathLimit) return refuse(kBadPath);
    // The cast matters where char is signed: the bytes of UTF-8 letters would be negative there
    // and be refused as control characters.
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20) return refuse(kBadPath);
    if (path.starts_with("//") || path.starts_with("\\\\")) return refuse(kOutside);
    // The names are folded before any link is followed, so "link/../a" means "a" beside the link,
    // not beside the link's target.
    const fs::path normal = normalise(folder / fs::path(path));

    // Only the names the agent gave are judged: the folder's own parents may
    // carry any name the user's system allows.
    const auto folder_names = names_of(folder);
    const auto normal_names = names_of(normal);
    // Skips the leading names shared with the folder. For folder "/home/u/p" and path "../q/x" the
    // cleaned path is "/home/u/q/x", common is 2, and "q" and "x" are judged.
    std::size_t common = 0;
    while (common < folder_names.size() && common < normal_names.size() &&
           folder_names[common] == normal_names[common])
        ++common;
    for (std::size_t i = common; i < normal_names.size(); ++i)
        if (!works_on_windows(normal_names[i].native())) return refuse(kWindowsName);

    // The existing part: a link counts as existing even when it points nowhere.
    fs::path existing = normal;
    std::vector<fs::path> missing_names;
    struct stat info {};
    while (::lstat(existing.c_str(), &info) != 0) {
        if (!existing.has_relative_path()) return refuse(kNotFound);
        missing_names.push_back(existing.filename());
        existing = existing.parent_path();
    }
    std::error_code ec;
    // This follows links, unlike lstat, so a link that lstat found but that leads nowhere or in a
    // circle fails here.
    fs::path real = fs::canonical(existing, ec);
    if (ec) return refuse(kBrokenLink);
    // Put back in reverse, outermost first. If only "/p" exists for "/p/new/a.txt", the list holds
    // "a.txt", "new", and real grows to "/p/new" and then "/p/new/a.txt".
    for (auto name = missing_names.rbegin(); name != missing_names.rend(); ++name) real /= *name;

    // Both sides have to be canonical: a folder given through a link would not match the resolved
    // path.
    if (!path_is_inside(real, folder)) return refuse(kOutside);
    // The path is now known to begin with the folder's names, so counting from folder_names.size()
    // visits just the names below it. A chat folder that itself lies under a .git folder is
    // therefore not refused for that.
    const auto real_names = names_of(real);
    for (std::size_t i = folder_names.size(); i < real_names.size(); ++i)
        if (equals_ignore_ascii_case(real_names[i].native(), ".git")) return refuse(kGitFolder);
    std::string shown;
    for (std::size_t i = folder_names.size(); i < real_names.size(); ++i) {
        // Each name on the way is tested, not just the last, so a folder called ".env" closes what
        // lies in it. These are resolved names: a link "notes" to ".env" is refused too.
        if (is_secret_file(real_names[i].native())) return refuse(kSecretFile);
        if (!shown.empty()) shown += '/';
        shown += lossy_utf8(real_names[i].native());
    }
    // Comes after the .git and secret tests, so such a name gets their sentence whether or not it
    // exists.
    if (!missing_names.empty() && missing == MissingPath::Refused)
        return std::unexpected("There is no file called " + shown);
    return GuardedPath{.real = std::move(real), .shown = std::move(shown), .folder = folder};
}

namespace {

std::expected<std::string, std::string> text_of(std::expected<std::string, UserFileError> read,
                                                std::string_view shown) {
    if (!read) {
        const std::string name = std::string(shown);
        switch (read.error().kind) {
        case UserFileError::Kind::Missing: return std::unexpected(os_error_text(ENOENT));
        // shown is empty when the path is the chat's folder itself, which has no name to put in
        // the sentence.
        case UserFileError::Kind::Folder: return std::unexpected((shown.empty() ? "That" : name) + " is a folder");
        case UserFileError::Kind::NotFile: return std::unexpected(not_plain_text(name));
        case UserFileError::Kind::TooBig: return std::unexpected(name + " is over 1 MB");
        case UserFileError::Kind::Outside: return refuse(kOutside);
        // Leaves the switch for the return below, which words the system's own error number.
        case UserFileError::Kind::System: break;
        }
        return std::unexpected(os_error_text(read.error().error_number));
    }
    std::string text = std::move(*read);
    // A zero byte is valid ASCII and valid UTF-8, so it needs its own search to keep binary data
    // out.
    if ((!is_ascii(text) && !is_valid_utf8(text)) || text.find('\0') != std::string::npos)
        return std::unexpected(not_plain_text(shown));
    return text;
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const GuardedPath& path) {
    // A path made without the guard is read beneath its own folder.
    const fs::path folder = path.folder.empty() ? path.real.parent_path() : path.folder;
    return text_of(read_user_file(folder, path.real, kTextFileLimit), path.shown);
}

std::expected<std::string, std::string> read_text_file_at(int dir, const std::string& name, std::string_view shown) {
    return text_of(read_file_at(dir, name, kTextFileLimit), shown);
}

std::vector<std::string> text_lines(const std::optional<std::string>& text) {
    if (!text || text->empty()) return {};
    std::string_view rest = *text;
    while (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
    std::string plain;
    plain.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A CR goes only when an LF follows directly; a lone CR stays part of its line.
        if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') continue;
        plain += rest[i];
    }
    // Removes one line feed at most, so "a\n\n" gives "a" and an empty line.
    if (plain.ends_with('\n')) plain.pop_back();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Adds a line before testing for the end, so text that has become empty still gives one empty
    // line.
    while (true) {
        const std::size_t end = plain.find('\n', start);
        lines.emplace_back(plain.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Does not look for a mark already there, so a second call adds a second one.
void keep_bom(std::string& bytes) { bytes.insert(0, kByteOrderMark); }

void extend_bytes(std::string& bytes, std::string_view more) { bytes.append(more); }

}  // namespace qv
