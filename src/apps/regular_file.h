// Reading a file that a user or an agent named, never blocking on it: the
// path is opened without waiting and checked on its descriptor, so a named
// pipe or a device is seen for what it is before a byte is read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qv {

struct RegularFileRead {
    enum class Outcome { Read, NotRegular, TooBig, Failed };
    Outcome outcome = Outcome::Failed;
    std::string bytes;  // the whole file when Read
    std::string error;  // the system's text when Failed
};

// Follows symbolic links. A file over `limit` bytes is TooBig before it is
// read; without a limit the file is read whole.
[[nodiscard]] RegularFileRead read_regular_file(const std::filesystem::path& path,
                                                std::optional<std::size_t> limit = std::nullopt);

}  // namespace qv
