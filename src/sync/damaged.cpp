/*
 * Keeps an unusable file, or a copy of its bytes, beside the original; both ways take their target
 * from the same search for a free name.
 */
#include "sync/damaged.h"

#include "core/store.h"
#include "util/time.h"

#include <cstdio>
#include <string>
#include <system_error>

namespace qv {

namespace fs = std::filesystem;

namespace {

fs::path free_damaged_name(const fs::path& path) {
    const std::string stem = path.stem().string() + " damaged " + std::to_string(unix_millis_now());
    const std::string extension = path.extension().string();
    fs::path target = path.parent_path() / (stem + extension);
    std::error_code ec;
    // symlink_status looks at the link itself, so even a link that leads nowhere counts as a taken
    // name.
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n)
        target = path.parent_path() / (stem + "-" + std::to_string(n) + extension);
    return target;
}

}  // namespace

void set_aside_damaged(const fs::path& path) {
    std::error_code ec;
    // A failed rename is not reported, and the file then stays where it was.
    fs::rename(path, free_damaged_name(path), ec);
}

void keep_damaged_copy(const fs::path& path, std::string_view bytes) {
    if (auto kept = write_file_atomically(free_damaged_name(path), bytes); !kept)
        std::fprintf(stderr, "quorvane: a copy of %s could not be kept aside: %s\n", path.filename().c_str(),
                     kept.error().c_str());
}

}  // namespace qv
