/*
 * Hands out pages from a built-in table of Brotli-packed data. A path is matched exactly, unpacked
 * afresh on each request and paired with the content type its ending gives.
 */
#include "platform/pages.h"

#include <brotli/decode.h>

namespace qv {

std::string_view content_type_for(std::string_view path) {
    struct Type {
        std::string_view extension;
        std::string_view content_type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},      {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},        {".png", "image/png"},
        {".ico", "image/x-icon"},                   {".svg", "image/svg+xml"},
        {".webmanifest", "application/manifest+json"}, {".json", "application/json"},
    };
    // Endings are compared with their case, and "app.json" does not end in ".js", so the order of
    // the table does not matter.
    for (const auto& type : types)
        if (path.ends_with(type.extension)) return type.content_type;
    return "application/octet-stream";
}

std::optional<PageFile> find_page(std::string_view path) {
    for (std::size_t i = 0; i < pages_data::kPageCount; ++i) {
        const auto& page = pages_data::kPages[i];
        if (path != page.path) continue;
        std::string bytes(page.size, '\0');
        std::size_t size = bytes.size();
        // Data longer than the recorded size does not fit and fails; shorter data is caught by
        // comparing sizes.
        if (BrotliDecoderDecompress(page.packed_size, page.data, &size, reinterpret_cast<uint8_t*>(bytes.data())) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            size != page.size)
            return std::nullopt;
        return PageFile{std::move(bytes), content_type_for(path)};
    }
    return std::nullopt;
}

// The views point into the table and copy nothing.
std::vector<std::string_view> page_paths() {
    std::vector<std::string_view> paths;
    for (std::size_t i = 0; i < pages_data::kPageCount; ++i) paths.emplace_back(pages_data::kPages[i].path);
    return paths;
}

}  // namespace qv
