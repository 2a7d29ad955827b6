// Files of the sync folder that cannot be used are kept under another name,
// never overwritten, so that no pairing or journal is lost without a copy.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv {

// Renames the file to "<stem> damaged <ms>.json" beside it (with "-2",
// "-3", ... when that name is taken). Works for a file that cannot be read.
void set_aside_damaged(const std::filesystem::path& path);

// Writes a copy of `bytes` under that name and leaves the file in place.
void keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qv
