// Moving a file or folder to the user's Trash (the freedesktop.org Trash:
// the home Trash for items on the home folder's disk, else the disk's own).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace qv {

// One item to move: the open folder that holds it and its name there, so
// that no link swapped in on the way can turn where it is taken from, and
// its full path, which the Trash keeps for putting it back.
struct TrashItem {
    int folder = -1;
    std::string name;
    std::filesystem::path path;
};

using TrashRoutine = std::function<std::expected<void, std::string>(const TrashItem&)>;

// Moves the item to the current user's Trash and waits until that is done.
// Fails with linux_words::kNotTrashed, ": " and the reason.
[[nodiscard]] std::expected<void, std::string> move_to_trash_at(const TrashItem& item);

// The same for a path, whose folder is opened as the path names it.
[[nodiscard]] std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace qv
