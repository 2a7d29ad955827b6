// Files and pictures that a message carries. A picture is copied into the
// data folder's `pictures` under a new random name, so that the chat keeps
// working when the user moves or deletes the file it came from.
#pragma once

#include "core/chat_records.h"
#include "core/store.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::uintmax_t kMaxPictureBytes = 8'000'000;
inline constexpr std::uintmax_t kMaxTextFileBytes = 1'000'000;

// "{name} is over 8 MB": a picture bigger than kMaxPictureBytes.
[[nodiscard]] std::string over_picture_limit_text(std::string_view name);
inline constexpr std::string_view kUnusablePictureText = "That picture cannot be used";
// A stored picture asked for that is gone, or a path that names none.
inline constexpr std::string_view kStoredPictureGoneText = "That picture is not there any more";

// {name, image, path} for a picture, {name, text} for a text file, or
// {problem} saying why the file was not attached. Never fails.
[[nodiscard]] json::object read_attachment(const Store& store, const std::filesystem::path& path);

// Writes the bytes as a new stored picture and gives {name, image, path}.
[[nodiscard]] std::expected<json::object, std::string> store_picture(const Store& store, std::string_view name,
                                                                     std::string_view mime, std::string_view bytes);

// A picture sent as {name, mime, data}; "That picture cannot be used" when
// it is not one of the accepted kinds, not base64 or too big.
[[nodiscard]] std::expected<json::object, std::string> picture_from_json(const Store& store,
                                                                         const json::value& value);

// True when the path, made canonical, exists inside the data folder's pictures.
[[nodiscard]] bool pictures_dir(const Store& store, const std::filesystem::path& path);

// The real path of a stored picture: a file directly inside the data
// folder's pictures, both with links, "." and ".." resolved. None for
// anything else, a sub-folder's file included.
[[nodiscard]] std::optional<std::filesystem::path> inside_pictures_dir(const Store& store, std::string_view path);

// The bytes of a path inside_pictures_dir gave, opened without following a
// link that may have replaced the file since.
[[nodiscard]] std::optional<std::string> read_stored_picture(const std::filesystem::path& real);

// The picture type of a lower-case extension ("png", "jpg", "jpeg", "gif",
// "webp"); none for any other.
[[nodiscard]] std::optional<std::string_view> picture_mime_for_extension(std::string_view extension);

// Whether `fits` holds for every file and made picture of the messages that
// names a path.
template <class Fits>
[[nodiscard]] bool all_attached_paths(const std::vector<Message>& messages, Fits fits) {
    for (const Message& message : messages)
        for (const auto* list : {&message.files, &message.made})
            for (const Attached& attached : *list)
                if (attached.path && !fits(attached)) return false;
    return true;
}

// The MIME types a page or another computer may send, compared as written.
[[nodiscard]] bool is_accepted_picture_mime(std::string_view mime);

}  // namespace qv
