// The one way the program reads a file in the user's folders for an agent.
// A path that was checked can change before it is opened: a folder on the
// way can become a link to elsewhere, the file a FIFO or a link to a device.
// So a file is opened by descriptor beneath the checked folder, following no
// link at any step, without waiting on a FIFO, and read only when fstat shows
// a regular file within the limit; no more than the limit is ever read.
// Everything here blocks on the disk: call it from blocking work.
#pragma once

#include "util/unique_fd.h"

#include <cstddef>
#include <dirent.h>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The failure of a way that leaves the folder or goes through a link.
inline constexpr std::string_view kOutsideFolderText = "That is outside the folder the user picked";

struct UserFileError {
    enum class Kind {
        Missing,  // nothing there
        Folder,   // a folder where a file was wanted
        NotFile,  // a FIFO, socket, device or link
        TooBig,   // a regular file over the limit
        Outside,  // the way leaves the folder or goes through a link
        System,   // any other failure; see error_number
    };
    Kind kind;
    int error_number = 0;
};

// The names of `real` below `folder` ("" for the folder itself), or none
// when `real` is not inside `folder`.
[[nodiscard]] std::optional<std::filesystem::path> path_below(const std::filesystem::path& folder,
                                                              const std::filesystem::path& real);

// Opens the checked folder itself; its own path is taken as it stands.
[[nodiscard]] std::expected<UniqueFd, UserFileError> open_checked_folder(const std::filesystem::path& folder);

// Opens `below` (plain names; "" is the folder again) beneath the open
// folder `dir` with `flags` and O_NOFOLLOW, O_CLOEXEC and O_NOCTTY: openat2
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or where the kernel lacks it,
// one openat with O_NOFOLLOW per name.
[[nodiscard]] std::expected<UniqueFd, UserFileError> open_beneath(int dir, const std::filesystem::path& below,
                                                                  int flags);

struct CloseListing {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};
using FolderListing = std::unique_ptr<DIR, CloseListing>;

// `below` opened beneath the open folder `dir` as open_beneath does, as a
// listing that owns its own descriptor; `dir` stays as it is. Null when it
// cannot be opened.
[[nodiscard]] FolderListing list_beneath(int dir, const std::filesystem::path& below);

// The content of an open file: fstat must show a regular file of at most
// `limit` bytes, and no more than that is read (a file that grew meanwhile
// is TooBig).
[[nodiscard]] std::expected<std::string, UserFileError> read_open_file(int fd, std::size_t limit);

// Opens `name` inside the open folder `dir` for reading, without following
// a link and without waiting on a FIFO, and reads it as read_open_file does.
[[nodiscard]] std::expected<std::string, UserFileError> read_file_at(int dir, const std::string& name,
                                                                     std::size_t limit);
// The same into `bytes`, whose room is used again (its content means
// nothing after a failure);
// for callers that read many files one after the other.
[[nodiscard]] std::expected<void, UserFileError> read_file_at_into(int dir, const std::string& name,
                                                                   std::size_t limit, std::string& bytes);

// Opens the file at `path` for reading in its own folder, which is taken as
// it stands: for a path that another program names. The last name is no
// link, a FIFO is not waited on, and fstat must show a regular file.
[[nodiscard]] std::expected<UniqueFd, UserFileError> open_named_file(const std::filesystem::path& path);
// The same file read as read_open_file does.
[[nodiscard]] std::expected<std::string, UserFileError> read_named_file(const std::filesystem::path& path,
                                                                        std::size_t limit);

// The file at `real` inside `folder`, read as above.
[[nodiscard]] std::expected<std::string, UserFileError> read_user_file(const std::filesystem::path& folder,
                                                                       const std::filesystem::path& real,
                                                                       std::size_t limit);

// The open folder that holds `real` and the file's own name in it, reached
// beneath `folder` without a link. With `make`, missing folders on the way
// are made.
struct OpenParent {
    UniqueFd folder;
    std::string name;
};
[[nodiscard]] std::expected<OpenParent, UserFileError> open_parent_beneath(const std::filesystem::path& folder,
                                                                           const std::filesystem::path& real,
                                                                           bool make);

// "{name} could not be read", with the system's reason when there is one.
[[nodiscard]] std::string unreadable_text(std::string_view name);
[[nodiscard]] std::string unreadable_text(std::string_view name, std::string_view why);
// "The change could not be saved: {why}".
[[nodiscard]] std::string change_not_saved_text(std::string_view why);

// The reason of a failure as the user reads it after "could not be saved: ".
[[nodiscard]] std::string user_file_error_text(const UserFileError& error);

// Replaces the file at `real` inside `folder`, or makes it and the folders on
// its way, through a temporary file in the same open folder: an existing file
// keeps its permission bits and owner, one without a write bit is refused
// ("the file is read-only"), only a regular file is replaced, and a new file
// never replaces one that appeared meanwhile. Fails with the reason alone.
[[nodiscard]] std::expected<void, std::string> replace_user_file(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& real,
                                                                 std::string_view bytes);

#ifdef QUORVANE_TEST_BUILD
// Makes open_beneath take the way of kernels without openat2.
void set_openat2_off_for_tests(bool off);
#endif

}  // namespace qv
