// The tests that decide which relative paths may travel between computers
// and where a received path may land. All are pure but stays_inside, which
// only reads file metadata.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// True when the relative path ("/" between parts) must never be synced:
// credentials, databases, logs and tool folders. An empty part counts, so
// "a//b" and "/abs" are caught.
[[nodiscard]] bool never_synced(std::string_view path);

// True when every "/"-separated part is a plain name that any system can
// store: not empty, not "." or "..", without ":", "\" or control characters.
[[nodiscard]] bool safe_relative_name(std::string_view path);

// Whether `root` joined with `path` stays, on the disk and through links,
// inside its base folder: `root` itself, or for kind "s" its first part
// below, for "u" its first two parts (so that a link at the top of a
// synced tree cannot lead out of it).
[[nodiscard]] bool stays_inside(const std::filesystem::path& root, std::string_view kind, std::string_view path);

// `path` below `base`, "/" between parts; the empty text for `base` itself;
// none when it lies elsewhere. Backslashes count as slashes on both sides.
[[nodiscard]] std::optional<std::string> relative_to(std::string_view path, std::string_view base);

// Every character that is not an ASCII letter or digit becomes one "-".
[[nodiscard]] std::string transcript_folder_name(std::string_view path);

}  // namespace qv
