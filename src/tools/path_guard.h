// The minimal form of the path guard of the agents' file tools: it resolves
// a path that an agent gave inside the chat's folder, following symbolic
// links, and refuses whatever ends up outside the folder. The undo uses it
// to check that a file is still where its change put it.
//
// FIXME: the folder tools replace this with the full guard (length and
// control-character limits, Windows names, the .git folder, secret files).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

struct GuardedPath {
    std::filesystem::path real;  // absolute, the links of its existing part resolved
    std::string shown;           // the names below the folder joined by "/"; empty for the folder
};

enum class MissingPath {
    Refused,  // "There is no file called {}"
    Allowed,  // a file that a change may create
};

// `folder` must be the canonical path of the chat's folder. An absolute
// `path` replaces the folder; ".." never climbs above the root.
[[nodiscard]] std::expected<GuardedPath, std::string> guard_tool_path(const std::filesystem::path& folder,
                                                                      std::string_view path, MissingPath missing);

// Whether `inner` lies inside `outer`, component by component; a path
// counts as inside itself.
[[nodiscard]] bool path_is_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace qv
