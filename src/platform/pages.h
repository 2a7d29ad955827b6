// The program's own page files, compressed into the program at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Every page of the program's windows runs under this policy: scripts and
// styles from the page files only, no network connection of its own.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'none'";

struct PageFile {
    std::string bytes;
    std::string_view content_type;
};

// `path` is "/" followed by the file name, such as "/app.js".
[[nodiscard]] std::optional<PageFile> find_page(std::string_view path);
[[nodiscard]] std::vector<std::string_view> page_paths();
[[nodiscard]] std::string_view content_type_for(std::string_view path);

namespace pages_data {
struct PackedPage {
    const char* path;
    const unsigned char* data;
    std::size_t packed_size;
    std::size_t size;
};
extern const PackedPage kPages[];
extern const std::size_t kPageCount;
}  // namespace pages_data

}  // namespace qv
