#include "platform/trash.h"

#include "util/linux_words.h"

#include <gio/gio.h>

#include <future>
#include <thread>

namespace qv {

std::expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
    // The Trash call blocks on the file system; it gets a thread of its own.
    std::packaged_task<std::expected<void, std::string>()> task([path] {
        GFile* file = g_file_new_for_path(path.c_str());
        GError* error = nullptr;
        bool moved = g_file_trash(file, nullptr, &error);
        g_object_unref(file);
        if (moved) return std::expected<void, std::string>();
        std::string reason = error ? error->message : "unknown failure";
        if (error) g_error_free(error);
        return std::expected<void, std::string>(std::unexpect,
                                                std::string(linux_words::kNotTrashed) + ": " + reason);
    });
    auto result = task.get_future();
    try {
        std::thread(std::move(task)).join();
        return result.get();
    } catch (...) {
        return std::unexpected(std::string(linux_words::kNotTrashed));
    }
}

}  // namespace qv
