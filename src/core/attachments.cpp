/*
 * Turns a file on disk or a picture sent as base64 into the JSON record that a message carries,
 * and reads stored pictures back. Both picture routes end in store_picture, which writes a new
 * file, while a text file's content goes into the record itself. To read a picture back,
 * inside_pictures_dir resolves and checks the path, and read_stored_picture opens what it gave.
 * read_attachment reports a failure as a record with `problem`; the storing functions return it as
 * an error.
 */
#include "core/attachments.h"

#include "core/user_files.h"
#include "util/base64.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/uuid.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

json::object problem(std::string text) {
    json::object record;
    record["problem"] = std::move(text);
    return record;
}

}  // namespace

std::optional<std::string_view> picture_mime_for_extension(std::string_view extension) {
    struct Type {
        std::string_view extension, mime;
    };
    static constexpr Type types[] = {{"png", "image/png"},   {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
                                     {"gif", "image/gif"},   {"webp", "image/webp"}};
    for (const auto& type : types)
        if (extension == type.extension) return type.mime;
    return std::nullopt;
}

namespace {

// The part after the last full stop; none for ".profile" or "..".
std::string extension_of(std::string_view name) {
    // "a.tar.gz" gives "gz", and "photo." gives an empty extension.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    return std::string(name.substr(dot + 1));
}

}  // namespace

bool pictures_dir(const Store& store, const std::filesystem::path& path) {
    std::error_code error;
    auto real = std::filesystem::canonical(path, error);
    if (error) return false;
    auto root = std::filesystem::canonical(store.folder() / "pictures", error);
    if (error) return false;
    // Compares whole path components, so a neighbour such as "pictures2" does not match as it
    // would with a plain string prefix. The second test refuses the folder itself; files in
    // sub-folders pass here, unlike in inside_pictures_dir.
    auto [inside, rest] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    return inside == root.end() && rest != real.end();
}

std::optional<fs::path> inside_pictures_dir(const Store& store, std::string_view path) {
    std::error_code ec;
    // canonical fails for a path that does not exist, so a deleted picture ends here.
    fs::path real = fs::canonical(fs::path(path), ec);
    if (ec) return std::nullopt;
    fs::path pictures = fs::canonical(store.folder() / "pictures", ec);
    if (ec) return std::nullopt;
    fs::path name = real.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // Both sides are canonical, so equality means directly inside: "pictures/a/b.png" has the
    // parent "pictures/a" and is refused.
    if (real.parent_path() != pictures) return std::nullopt;
    return real;
}

std::optional<std::string> read_stored_picture(const fs::path& real) {
    int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte arrived; trying again loses nothing.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        // Zero marks the end of the file. An empty file therefore gives an empty string, not none.
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

// The match is exact: "image/jpg" and "IMAGE/PNG" are refused.
bool is_accepted_picture_mime(std::string_view mime) {
    return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

std::string over_picture_limit_text(std::string_view name) {
    return std::string(name) + " is over 8 MB";
}

// The extension alone chooses between picture and text. A "bmp" file is not in the picture table,
// so it takes the text route with its smaller limit.
json::object read_attachment(const Store& store, const fs::path& path) {
    fs::path last = path.filename();
    std::string name = (last.empty() || last == "." || last == "..") ? std::string() : lossy_utf8(last.native());

    // stat follows links, so type and size are those of the target.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return problem(os_error_text(errno));
    auto size = static_cast<std::uintmax_t>(info.st_size);
    // A pipe or a device reports no size and may never end (/dev/zero): it
    // is not read at all. A folder fails at the read like any unreadable file.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return problem(unreadable_text(name));

    if (auto mime = picture_mime_for_extension(ascii_lower(extension_of(name)))) {
        // Checked before reading, so that a huge file is not loaded first. Exactly 8,000,000 bytes
        // still pass.
        if (size > kMaxPictureBytes) return problem(over_picture_limit_text(name));
        auto bytes = read_file_string(path);
        if (!bytes) return problem(bytes.error());
        // The read has two ways to fail: an error with its text, and an empty result, reported
        // here as a missing file.
        if (!*bytes) return problem(os_error_text(ENOENT));
        auto stored = store_picture(store, name, *mime, **bytes);
        if (!stored) return problem(stored.error());
        return std::move(*stored);
    }

    if (size > kMaxTextFileBytes) return problem(name + " is over 1 MB. This version takes text files up to 1 MB.");
    auto bytes = read_file_string(path);
    if (!bytes || !*bytes) return problem(unreadable_text(name));
    // A zero byte marks the content as binary. Plain English text saved as UTF-16 is refused too,
    // since half its bytes are zero.
    if ((*bytes)->find('\0') != std::string::npos) return problem(name + " is not a text file or a picture");
    json::object record;
    record["name"] = name;
    // JSON text has to be UTF-8, so bytes that are not are replaced rather than the file refused.
    record["text"] = lossy_utf8(**bytes);
    return record;
}

// Checks neither type nor size: read_attachment and picture_from_json do so before they call it.
// The `pictures` folder must exist, because open creates only the file.
std::expected<json::object, std::string> store_picture(const Store& store, std::string_view name,
                                                       std::string_view mime, std::string_view bytes) {
    std::string extension = "png";
    // The extension comes from the MIME type, not from the name: "image/jpeg" gives "jpeg", and a
    // type without a slash keeps "png".
    if (auto slash = mime.find('/'); slash != std::string_view::npos) {
        std::string_view rest = mime.substr(slash + 1);
        extension = std::string(rest.substr(0, rest.find('/')));
    }
    fs::path path = store.folder() / "pictures" / (new_uuid() + "." + extension);
    // The random name makes every picture a new file: one plain write suffices.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    // write may take fewer bytes than offered, so the loop goes on from where it stopped.
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            // Kept first, because close and unlink may overwrite errno.
            int error = errno;
            ::close(fd);
            // Half a picture is no picture: nothing refers to the file yet.
            ::unlink(path.c_str());
            return std::unexpected(os_error_text(error));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only at close, so the picture counts as stored only
    // after this succeeds.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(path.c_str());
        return std::unexpected(os_error_text(error));
    }
    json::object record;
    record["name"] = name;
    record["image"] = mime;
    record["path"] = path.string();
    return record;
}

std::expected<json::object, std::string> picture_from_json(const Store& store, const json::value& value) {
    const std::string refused(kUnusablePictureText);
    if (!value.is_object()) return std::unexpected(refused);
    const auto& object = value.get_object();
    // A record without picture bytes is refused rather than stored empty.
    const auto* data = object.if_contains("data");
    if (!data || !data->is_string()) return std::unexpected(refused);
    auto decoded = base64_decode(data->get_string());
    if (!decoded || decoded->empty()) return std::unexpected(refused);
    std::string bytes = std::move(*decoded);
    const auto* mime = object.if_contains("mime");
    if (!mime || !mime->is_string() || !is_accepted_picture_mime(mime->get_string())) return std::unexpected(refused);
    // The limit applies to the decoded bytes; their base64 text is about a third longer.
    if (bytes.size() > kMaxPictureBytes) return std::unexpected(refused);
    const auto* name = object.if_contains("name");
    // A missing name is no reason to refuse: the picture is then called "Picture".
    std::string shown = name && name->is_string() ? std::string(name->get_string()) : std::string("Picture");
    return store_picture(store, shown, mime->get_string(), bytes);
}

}  // namespace qv
