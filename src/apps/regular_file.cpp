/*
 * Turns a path into one of four plain outcomes, so that callers deal with neither errno nor
 * UserFileError: the file is opened here, and the shared descriptor reader judges and reads it.
 */
#include "apps/regular_file.h"

#include "core/user_files.h"
#include "util/os_error.h"
#include "util/unique_fd.h"

#include <cerrno>
#include <fcntl.h>

namespace qv {

namespace {

// Large enough for any file, small enough that the reader's count never wraps.
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1) / 2;

}  // namespace

RegularFileRead read_regular_file(const std::filesystem::path& path, std::optional<std::size_t> limit) {
    // O_NONBLOCK lets the open of a named pipe without a writer return at once, and O_NOCTTY keeps
    // a terminal from becoming the process's controlling one.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return RegularFileRead{.outcome = RegularFileRead::Outcome::Failed, .error = os_error_text(errno)};
    auto read = read_open_file(file.get(), limit.value_or(kNoLimit));
    if (read) return RegularFileRead{.outcome = RegularFileRead::Outcome::Read, .bytes = std::move(*read)};
    switch (read.error().kind) {
    case UserFileError::Kind::Folder:
    case UserFileError::Kind::NotFile: return RegularFileRead{.outcome = RegularFileRead::Outcome::NotRegular};
    case UserFileError::Kind::TooBig: return RegularFileRead{.outcome = RegularFileRead::Outcome::TooBig};
    case UserFileError::Kind::Missing:
    case UserFileError::Kind::Outside:
    case UserFileError::Kind::System: break;
    }
    // Three kinds leave the switch by break and end here, with the text made from the reader's own
    // error number.
    return RegularFileRead{.outcome = RegularFileRead::Outcome::Failed, .error = os_error_text(read.error().error_number)};
}

}  // namespace qv
