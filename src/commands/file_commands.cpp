/*
 * Moves pictures and attachments between the page, the user's files and the program's picture
 * store. The picker runs on the shell's main thread and hands its paths back to the waiting task,
 * while reading, storing and copying files run on the runtime's blocking pool. A path sent by the
 * page for a stored picture must first resolve inside the pictures folder, and only the resolved
 * path is opened. Saving a picture then builds a file name from the text the page gave and writes
 * the copy under a free name in the downloads folder.
 */
#include "commands/file_commands.h"

#include "browser/find_picture.h"
#include "browser/web_pictures.h"
#include "team/copies.h"

#include "core/app.h"
#include "core/attachments.h"
#include "tools/pictures.h"
#include "util/base64.h"
#include "util/http_client.h"
#include "util/linux_words.h"
#include "util/oneshot.h"
#include "util/os_error.h"
#include "util/runtime.h"
#include "util/text.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

// The cut is made before unusable characters are replaced, so those count towards the limit too.
constexpr std::size_t kStemChars = 60;
constexpr std::string_view kUnusablePicture = kUnusablePictureText;
constexpr std::string_view kPictureGone = kStoredPictureGoneText;


// The picker belongs to the shell's main thread and answers through a
// callback; the task waits for it without holding a worker.
boost::asio::awaitable<std::optional<std::vector<fs::path>>> pick_files_on_main(Shell& shell,
                                                                                FileDialogOptions options) {
    auto [sender, receiver] = make_oneshot<std::vector<fs::path>>();
    // Held by a shared pointer because the posted closure and the picker's callback inside it each
    // keep their own copy.
    auto shared = std::make_shared<OneshotSender<std::vector<fs::path>>>(std::move(sender));
    shell.post_to_main([&shell, options = std::move(options), shared] {
        shell.pick_files(options, [shared](std::vector<fs::path> paths) { shared->send(std::move(paths)); });
    });
    // Gives up this frame's hold, so that only the closures keep the sender alive. Kept here, it
    // would live as long as the wait itself, even after the closures were destroyed without an
    // answer.
    shared.reset();
    co_return co_await receiver.receive();
}

bool is_letter_or_digit(char32_t c) {
    auto code = static_cast<UChar32>(c);
    // The alphabetic property covers letters of all scripts; the number categories below add
    // digits and signs such as a superscript two.
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Writes the copy into a name nobody holds: created exclusively, so a file
// that appeared there after the name was chosen is never overwritten.
std::expected<std::string, std::string> copy_to_free_name(const fs::path& folder, const std::string& stem,
                                                          const std::string& extension, std::string_view bytes,
                                                          mode_t mode) {
    for (unsigned long n = 1;; ++n) {
        // With stem "Cat" and extension "png" the names tried are "Cat.png", "Cat 2.png", "Cat
        // 3.png" and so on.
        std::string name = n == 1 ? stem + "." + extension : stem + " " + std::to_string(n) + "." + extension;
        fs::path target = folder / name;
        struct stat info {};
        // lstat does not follow links, so even a link to nothing counts as a taken name. When it
        // fails for another reason than absence, the open below meets the problem and reports it.
        if (::lstat(target.c_str(), &info) == 0) continue;
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Something took the name between the look and the open, so the next number is tried.
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return std::unexpected(std::string(linux_words::kNotAllowed) + os_error_text(errno));
        std::string_view left = bytes;
        int error = 0;
        // A write may take fewer bytes than offered, so the loop goes on with what is left. One
        // interrupted by a signal before it wrote anything is repeated.
        while (!left.empty()) {
            ssize_t written = ::write(fd, left.data(), left.size());
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) {
                error = errno;
                break;
            }
            left.remove_prefix(static_cast<std::size_t>(written));
        }
        // The descriptor is closed after a failed write as well. An error from closing counts only
        // when no write failed, so the first cause is the one reported.
        if (::close(fd) != 0 && error == 0) error = errno;
        // Removes the partly written file, so a failed save does not leave a broken picture
        // holding the name.
        if (error != 0) {
            ::unlink(target.c_str());
            return std::unexpected(std::string(linux_words::kNotAllowed) + os_error_text(error));
        }
        return name;
    }
}

}  // namespace

// Turns any text into a name part without separators or dots: each character that is not a letter,
// digit, space, hyphen or underscore becomes a space, and runs of spaces are then joined.
// "cat/dog.png" gives "cat dog png". When nothing is left, the name is "Picture".
std::string picture_file_stem(std::string_view name) {
    std::string kept;
    std::string_view rest = first_chars(name, kStemChars);
    while (!rest.empty()) {
        // An invalid sequence also becomes one space, and the step's length moves past it, so
        // broken text cannot reach the file name.
        Utf8Step step = decode_utf8(rest);
        char32_t c = step.code_point;
        if (step.valid && (c == ' ' || c == '-' || c == '_' || is_letter_or_digit(c)))
            kept.append(rest.substr(0, step.length));
        else
            kept.push_back(' ');
        rest.remove_prefix(step.length);
    }
    std::string stem = join_whitespace_runs(kept);
    return stem.empty() ? std::string("Picture") : stem;
}

boost::asio::awaitable<CommandResult> add_files_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    // A test run shows no picker.
    if (ctx.app().test_run()) co_return Reply(json::array());
    FileDialogOptions options{.title = "", .folders = false, .multiple = true, .parent_label = ctx.window()};
    auto paths = co_await pick_files_on_main(ctx.app().shell(), std::move(options));
    // No value means the picker went away without calling back. A callback with an empty list is
    // not an error and gives an empty array.
    if (!paths) co_return std::unexpected(std::string("The file picker closed without an answer"));
    json::array records = co_await ctx.app().runtime().run_blocking([&] {
        json::array read;
        for (const auto& path : *paths)
            if (path.is_absolute()) read.push_back(read_attachment(*app->store, path));
        return read;
    });
    co_return Reply(std::move(records));
}

boost::asio::awaitable<CommandResult> pasted_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    QV_CO_ARG(ctx, std::string, mime);
    QV_CO_ARG(ctx, std::string, data);
    // The size limit applies to the decoded bytes, not to the longer base64 text, and a picture of
    // exactly kMaxPictureBytes is accepted.
    auto bytes = base64_decode(data);
    // An empty picture is refused as well: it would be stored and shown as nothing.
    if (!bytes || bytes->empty() || !is_accepted_picture_mime(mime) || bytes->size() > kMaxPictureBytes)
        co_return std::unexpected(std::string(kUnusablePicture));
    auto stored = co_await ctx.app().runtime().run_blocking(
        [&] { return store_picture(*app->store, "Pasted picture", mime, *bytes); });
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return Reply(std::move(*stored));
}

boost::asio::awaitable<CommandResult> picture_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    QV_CO_ARG(ctx, std::string, path);
    auto bytes = co_await ctx.app().runtime().run_blocking([&]() -> std::optional<std::string> {
        auto real = inside_pictures_dir(*app->store, path);
        if (!real) return std::nullopt;
        return read_stored_picture(*real);
    });
    // A path outside the pictures folder and a picture that cannot be read get the same sentence.
    if (!bytes) co_return std::unexpected(std::string(kPictureGone));
    co_return Reply::raw(std::move(*bytes));
}

boost::asio::awaitable<CommandResult> save_picture_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    QV_CO_ARG(ctx, std::string, path);
    QV_CO_ARG(ctx, std::string, name);
    // A test run saves into the data folder.
    const bool test_run = ctx.app().test_run();
    auto saved = co_await ctx.app().runtime().run_blocking([&]() -> std::expected<std::string, std::string> {
        auto real = inside_pictures_dir(*app->store, path);
        if (!real) return std::unexpected(std::string(kPictureGone));
        struct stat info {};
        // Taken for the permission bits, which the saved copy is created with.
        if (::stat(real->c_str(), &info) != 0) return std::unexpected(std::string(kPictureGone));
        auto bytes = read_stored_picture(*real);
        if (!bytes) return std::unexpected(std::string(kPictureGone));

        const char* profile = std::getenv("USERPROFILE");
        fs::path base = test_run ? app->store->folder() : fs::path(profile ? profile : "");
        fs::path downloads = base / "Downloads";
        std::error_code ec;
        fs::create_directories(downloads, ec);
        if (ec) return std::unexpected(os_error_text(ec.value()));

        std::string extension = real->extension().string();
        // The extension comes with its dot, and copy_to_free_name adds one itself. Below, "jpeg"
        // is shortened, so a stored ".jpeg" is saved as ".jpg".
        if (!extension.empty()) extension.erase(0, 1);
        if (auto jpeg = extension.find("jpeg"); jpeg != std::string::npos) extension.replace(jpeg, 4, "jpg");
        // The mask keeps the permission bits and drops the file type that st_mode also carries.
        // The process's umask may still clear some of them when the file is created.
        return copy_to_free_name(downloads, picture_file_stem(name), extension, *bytes, info.st_mode & 07777);
    });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return Reply(json::string(*saved));
}

boost::asio::awaitable<CommandResult> find_picture_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, address);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    // Names the picture from its address, since the page sends no name with this call.
    auto finding = find_and_store_picture(ctx.state<App>(), ctx.app().runtime(), std::move(address),
                                          std::move(folder), WebPictureName::from_address);
    co_return reply_of(co_await std::move(finding));
}

}  // namespace qv
