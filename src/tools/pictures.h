// Pictures the tools handle: their kind by their first bytes, reading one
// from the chat's folder, and keeping a copy in the data folder's pictures.
#pragma once

#include "core/news.h"
#include "tools/files_state.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Larger pictures in the folder are not read.
inline constexpr std::size_t kPictureReadLimit = 8'000'000;

// "image/jpeg", "image/png", "image/gif", "image/webp" or "image/avif" by
// the file's first bytes; none for anything else or too few bytes.
[[nodiscard]] std::optional<std::string> picture_kind(std::string_view bytes);

struct FolderPicture {
    std::string shown;  // the path as the agent and the user see it
    std::string mime;
    std::string bytes;
};

// A picture inside the chat's folder, by the path the agent gave. Fails with
// the path guard's refusals, "{} is over 8 MB", "{} could not be read" or
// "{} is not a picture" (the shown path in each), or the system's text.
[[nodiscard]] std::expected<FolderPicture, std::string> read_picture(std::string_view folder, std::string_view path);

struct SavedPicture {
    std::string path;
    std::string mime;
};

// Writes the bytes as "{uuid}.{kind}" into the pictures folder. Fails with
// "That is not a picture" or the system's text.
[[nodiscard]] std::expected<SavedPicture, std::string> save_picture_file(const FilesState& files,
                                                                         std::string_view bytes);

// Wraps a turn's sink: a `new_picture` value is stored among the chat's
// pictures and becomes a `made` record.
[[nodiscard]] NewsSink picture_tool_result(std::shared_ptr<FilesState> files, NewsSink sink);

inline constexpr std::string_view kPictureNotOpenedText = "\n\nThe picture could not be opened.";

}  // namespace qv
