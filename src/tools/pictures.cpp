#include "tools/pictures.h"

#include "core/attachments.h"
#include "core/store.h"
#include "core/user_files.h"
#include "tools/path_guard.h"
#include "util/os_error.h"
#include "util/uuid.h"

#include <sys/stat.h>

#include <cerrno>

namespace qv {

std::optional<std::string> picture_kind(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "\x89PNG") return "image/png";
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "GIF8") return "image/gif";
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
    if (bytes.size() >= 12 && bytes.substr(4, 7) == "ftypavi" && (bytes[11] == 'f' || bytes[11] == 's'))
        return "image/avif";
    return std::nullopt;
}

std::expected<FolderPicture, std::string> read_picture(std::string_view folder, std::string_view path) {
    auto guarded = guard_tool_path(std::filesystem::path(folder), path, MissingPath::Refused);
    if (!guarded) return std::unexpected(std::move(guarded.error()));
    auto bytes = read_user_file(guarded->folder, guarded->real, kPictureReadLimit);
    if (!bytes && bytes.error().kind == UserFileError::Kind::Missing)
        return std::unexpected(os_error_text(bytes.error().error_number));
    if (!bytes && bytes.error().kind == UserFileError::Kind::TooBig)
        return std::unexpected(over_picture_limit_text(guarded->shown));
    if (!bytes) return std::unexpected(unreadable_text(guarded->shown));
    auto mime = picture_kind(*bytes);
    if (!mime) return std::unexpected(guarded->shown + " is not a picture");
    return FolderPicture{std::move(guarded->shown), std::move(*mime), std::move(*bytes)};
}

std::expected<SavedPicture, std::string> save_picture_file(const FilesState& files, std::string_view bytes) {
    auto mime = picture_kind(bytes);
    if (!mime) return std::unexpected("That is not a picture");
    std::filesystem::path path = files.pictures_dir / (new_uuid() + "." + mime->substr(mime->find('/') + 1));
    if (auto written = write_file_atomically(path, bytes); !written) return std::unexpected(std::move(written.error()));
    return SavedPicture{path.string(), std::move(*mime)};
}

}  // namespace qv
