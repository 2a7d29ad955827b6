/*
 * Both coroutines refuse when there is no files state, then do the undo-note work through
 * `run_blocking` and pass its error on as their own.
 */
#include "tools/change_answers.h"

#include "tools/files_state.h"
#include "tools/undo.h"
#include "util/runtime.h"

#include <utility>

namespace qv {

asio::awaitable<std::expected<json::value, std::string>> change_diff(std::shared_ptr<FilesState> files,
                                                                     Runtime& runtime, std::string id) {
    if (!files) co_return std::unexpected(std::string(kToolsNotReady));
    auto read = [undo_dir = files->undo_dir, id] { return read_undo_note(undo_dir, id); };
    auto note = co_await runtime.run_blocking(std::move(read));
    if (!note) co_return std::unexpected(std::move(note.error()));
    // A note without a diff is still a success and answers null; a note that cannot be read is an
    // error.
    const json::value* diff = note->if_contains("diff");
    co_return diff ? *diff : json::value(nullptr);
}

asio::awaitable<std::expected<json::value, std::string>> undo_written_change(std::shared_ptr<FilesState> files,
                                                                             Runtime& runtime, std::string id) {
    if (!files) co_return std::unexpected(std::string(kToolsNotReady));
    // Capturing `files` keeps the state alive for as long as the closure exists.
    auto undo = [files, id] { return undo_change(files->undo_dir, id, files->move_to_trash); };
    auto undone = co_await runtime.run_blocking(std::move(undo));
    if (!undone) co_return std::unexpected(std::move(undone.error()));
    co_return json::value(nullptr);
}

}  // namespace qv
