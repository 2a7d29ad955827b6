/*
 * Recognises pictures by their first bytes, reads them from a chat's folder, and stores those that
 * agents produce. read_picture sends the path through the guard before reading.
 * picture_tool_result wraps a news sink: a value with "new_picture" has its bytes fetched, checked
 * and saved, and travels on with a path to the saved file in place of the raw picture.
 * picture_kind decides for both ways in, so a file's name or a type claimed by the agent has no
 * say.
 */
#include "tools/pictures.h"

#include "core/attachments.h"
#include "core/store.h"
#include "core/user_files.h"
#include "tools/path_guard.h"
#include "util/base64.h"
#include "util/os_error.h"
#include "util/uuid.h"

#include <sys/stat.h>

#include <cerrno>

namespace qv {

namespace {

// The named file is tried first. If it cannot be read or is empty, the base64 data is tried, and
// nothing comes back when neither yields bytes.
std::optional<std::string> picture_bytes(const json::object& picture) {
    // The agent names the file: a link or a FIFO in its place is no picture.
    if (auto* file = picture.if_contains("file"); file && file->is_string()) {
        auto bytes = read_named_file(std::string(file->get_string()), kPictureReadLimit);
        if (bytes && !bytes->empty()) return std::move(*bytes);
    }
    if (auto* data = picture.if_contains("data"); data && data->is_string()) {
        if (auto bytes = base64_decode(data->get_string()); bytes && !bytes->empty()) return bytes;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> picture_kind(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "\x89PNG") return "image/png";
    if (bytes.size() >= 4 && bytes.substr(0, 4) == "GIF8") return "image/gif";
    // The size test comes first because substr throws when its start lies past the end. The four
    // bytes between "RIFF" and "WEBP" differ from file to file and are skipped.
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
    // The seven letters fill bytes 4 to 10, so byte 11 completes the brand as "avif" or "avis".
    if (bytes.size() >= 12 && bytes.substr(4, 7) == "ftypavi" && (bytes[11] == 'f' || bytes[11] == 's'))
        return "image/avif";
    return std::nullopt;
}

std::expected<FolderPicture, std::string> read_picture(std::string_view folder, std::string_view path) {
    auto guarded = guard_tool_path(std::filesystem::path(folder), path, MissingPath::Refused);
    if (!guarded) return std::unexpected(std::move(guarded.error()));
    auto bytes = read_user_file(guarded->folder, guarded->real, kPictureReadLimit);
    // The guard has just found the file, but it can vanish before this read, so Missing still
    // needs an answer.
    if (!bytes && bytes.error().kind == UserFileError::Kind::Missing)
        return std::unexpected(os_error_text(bytes.error().error_number));
    if (!bytes && bytes.error().kind == UserFileError::Kind::TooBig)
        return std::unexpected(over_picture_limit_text(guarded->shown));
    if (!bytes) return std::unexpected(unreadable_text(guarded->shown));
    auto mime = picture_kind(*bytes);
    // Judged by content: a text file named "a.png" ends here.
    if (!mime) return std::unexpected(guarded->shown + " is not a picture");
    return FolderPicture{std::move(guarded->shown), std::move(*mime), std::move(*bytes)};
}

std::expected<SavedPicture, std::string> save_picture_file(const FilesState& files, std::string_view bytes) {
    auto mime = picture_kind(bytes);
    if (!mime) return std::unexpected("That is not a picture");
    // The ending comes from the detected type: in "image/jpeg" the slash is at 5, so substr(6)
    // gives "jpeg". A new UUID as the name keeps pictures from overwriting each other.
    std::filesystem::path path = files.pictures_dir / (new_uuid() + "." + mime->substr(mime->find('/') + 1));
    if (auto written = write_file_atomically(path, bytes); !written) return std::unexpected(std::move(written.error()));
    return SavedPicture{path.string(), std::move(*mime)};
}

NewsSink picture_tool_result(std::shared_ptr<FilesState> files, NewsSink sink) {
    // The returned sink owns both the shared state and the inner sink, so it can outlive the
    // caller that made it.
    return [files = std::move(files), sink = std::move(sink)](json::value value) {
        auto* object = value.if_object();
        if (object && object->contains("new_picture")) {
            // Copied before the erase, which destroys the original. Erasing it in any case keeps
            // the picture's data out of the news, even when saving fails.
            json::value picture = object->at("new_picture");
            object->erase("new_picture");
            std::optional<SavedPicture> saved;
            if (picture.is_object()) {
                if (auto bytes = picture_bytes(picture.get_object()))
                    if (auto stored = save_picture_file(*files, *bytes)) saved = std::move(*stored);
            }
            if (saved) {
                // Used when the agent gives no name, an empty one or something other than a
                // string.
                std::string name = "Picture";
                if (auto* given = picture.is_object() ? picture.get_object().if_contains("name") : nullptr;
                    given && given->is_string() && !given->get_string().empty())
                    name = std::string(given->get_string());
                (*object)["made"] = json::object{{"path", saved->path}, {"image", saved->mime}, {"name", name}};
            } else {
                (*object)["text"] = kPictureNotOpenedText;
            }
        }
        // Reached for each value, changed or not, so news without a picture passes straight
        // through and a failed picture still reports its text.
        sink(std::move(value));
    };
}

}  // namespace qv
