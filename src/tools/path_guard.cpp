#include "tools/path_guard.h"

#include "util/text.h"

#include <sys/stat.h>

#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside = "That is outside the folder the user picked";
constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kBrokenLink = "That is a broken shortcut";

// Normalised by its components alone, without looking at the disk.
fs::path normalise(const fs::path& joined) {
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

// Plain names only; the root is dropped.
std::vector<fs::path> names_of(const fs::path& path) {
    std::vector<fs::path> names;
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != "." && part != "..") names.push_back(part);
    return names;
}

}  // namespace

bool path_is_inside(const fs::path& inner, const fs::path& outer) {
    if (inner.root_path() != outer.root_path()) return false;
    auto inner_names = names_of(inner);
    auto outer_names = names_of(outer);
    if (outer_names.size() > inner_names.size()) return false;
    for (std::size_t i = 0; i < outer_names.size(); ++i)
        if (inner_names[i] != outer_names[i]) return false;
    return true;
}

std::expected<GuardedPath, std::string> guard_tool_path(const fs::path& folder, std::string_view path,
                                                        MissingPath missing) {
    if (path.starts_with("//") || path.starts_with("\\\\")) return std::unexpected(std::string(kOutside));
    fs::path normal = normalise(folder / fs::path(path));

    // The existing part: a link counts as existing even when it points nowhere.
    fs::path existing = normal;
    std::vector<fs::path> missing_names;
    struct stat info {};
    while (::lstat(existing.c_str(), &info) != 0) {
        if (!existing.has_relative_path()) return std::unexpected(std::string(kNotFound));
        missing_names.push_back(existing.filename());
        existing = existing.parent_path();
    }
    std::error_code ec;
    fs::path real = fs::canonical(existing, ec);
    if (ec) return std::unexpected(std::string(kBrokenLink));
    for (auto name = missing_names.rbegin(); name != missing_names.rend(); ++name) real /= *name;

    if (!path_is_inside(real, folder)) return std::unexpected(std::string(kOutside));
    std::string shown;
    auto real_names = names_of(real);
    for (std::size_t i = names_of(folder).size(); i < real_names.size(); ++i) {
        if (!shown.empty()) shown += '/';
        shown += lossy_utf8(real_names[i].native());
    }
    if (!missing_names.empty() && missing == MissingPath::Refused)
        return std::unexpected("There is no file called " + shown);
    return GuardedPath{.real = std::move(real), .shown = std::move(shown)};
}

}  // namespace qv
