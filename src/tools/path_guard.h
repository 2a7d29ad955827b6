// The path guard of the agents' file tools and the small text helpers they
// share. Agents name files by paths they make up: every path goes through
// `guard_tool_path`, which resolves it inside the chat's folder (also
// through ".." and symbolic links) or refuses it with one sentence that the
// agent reads. It keeps tools out of the .git folder, away from files that
// usually hold passwords and keys, and off names that do not work on Windows.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct GuardedPath {
    std::filesystem::path real;  // absolute, the links of its existing part resolved
    std::string shown;           // the names below the folder joined by "/"; empty for the folder
    std::filesystem::path folder;  // the chat's folder it was checked against
};

enum class MissingPath {
    Refused,  // "There is no file called {}"
    Allowed,  // a file that a change may create
};

// The largest text file read whole; one byte more answers "{} is over 1 MB".
inline constexpr std::size_t kTextFileLimit = 1'000'000;
// The longest path an agent may give, in bytes.
inline constexpr std::size_t kToolPathLimit = 500;
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// `folder` must be the canonical path of the chat's folder. An absolute
// `path` replaces the folder; ".." never climbs above the root; a leading
// "~" is an ordinary name. The disk is looked at on every call.
[[nodiscard]] std::expected<GuardedPath, std::string> guard_tool_path(const std::filesystem::path& folder,
                                                                      std::string_view path, MissingPath missing);

// Whether `inner` lies inside `outer`, component by component; a path
// counts as inside itself.
[[nodiscard]] bool path_is_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The plain names of `path` in order: the root, "." and ".." are dropped and
// names that are not UTF-8 get replacement characters.
[[nodiscard]] std::vector<std::string> path_parts(const std::filesystem::path& path);

// Whether one name usually holds passwords or keys (".env", "server.pem",
// "id_ed25519"); ".env.example" and its kind are not.
[[nodiscard]] bool is_secret_file(std::string_view name);

// Whether one name would fail on Windows: a reserved character, a trailing
// space or dot, or a device stem such as "con" or "com1".
[[nodiscard]] bool works_on_windows(std::string_view name);

// The canonical folder named by the environment variable, or nothing when
// it is unset or does not resolve.
[[nodiscard]] std::optional<std::filesystem::path> canonical_folder(const char* variable);

// The whole file as text, unchanged (a byte-order mark stays), or a sentence:
// "{} is a folder" ("That is a folder" for the folder itself), "{} is over
// 1 MB", "{} is not a plain text file" (also a FIFO, socket or device), the
// outside text when a link appeared on the way, or the system's error text.
// The file is read beneath the path's folder and through no link.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const GuardedPath& path);
// The same for `name` inside the open folder `dir`, shown as `shown`.
[[nodiscard]] std::expected<std::string, std::string> read_text_file_at(int dir, const std::string& name,
                                                                        std::string_view shown);

// The lines of a text for comparison: marks at the start dropped, CR LF read
// as LF, one final line feed dropped. No text and "" give no lines; "\n"
// gives one empty line.
[[nodiscard]] std::vector<std::string> text_lines(const std::optional<std::string>& text);

// Puts the byte-order mark in front of `bytes`.
void keep_bom(std::string& bytes);
void extend_bytes(std::string& bytes, std::string_view more);

}  // namespace qv
