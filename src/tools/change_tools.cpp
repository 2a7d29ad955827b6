/*
 * Turns a tool call into a before and after text for one file and passes it to the approval gate.
 * The path is guarded first, then the lock for that pane and resolved path is taken, and only then
 * is the file read. The lock stays held until the gate has answered, so a second change from the
 * same pane starts from the result of the first and not from a text that is about to be replaced.
 * A refusal at an earlier step becomes the tool's answer and leaves the file untouched.
 */
#include "tools/change_tools.h"

#include "tools/approval.h"
#include "tools/path_guard.h"
#include "tools/read_tools.h"
#include "util/scope_guard.h"

#include <sys/stat.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStopped = kStoppedNothingWritten;

ToolAnswer error(std::string text) { return ToolAnswer{true, std::move(text)}; }

// Locks are made on first use and keyed by pane and resolved path, so two spellings that resolve
// to one file share a lock. The map's mutex covers only the lookup; the shared pointer lets the
// caller wait on the lock after that mutex is free.
std::shared_ptr<ChangeLock> change_lock_of(FilesState& files, const std::string& pane, const fs::path& real) {
    std::lock_guard guard(files.change_locks_lock);
    auto& slot = files.change_locks[{pane, real.native()}];
    if (!slot) slot = std::make_shared<ChangeLock>();
    return slot;
}

// Counts matches that do not overlap: "aa" is in "aaaa" twice, not three times. `piece` must not
// be empty, or the search would stay at one position for ever; work_out_edit refuses an empty
// old_text first.
std::size_t count_places(std::string_view text, std::string_view piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

// Steps through the text just as count_places does, so it replaces as many places as were counted.
// The search goes on in the original text, so inserted text is not searched again: "a" to "aa"
// ends.
std::string replace_places(std::string_view text, std::string_view piece, std::string_view with) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, from)) {
        out.append(text.substr(from, at - from));
        out.append(with);
        from = at + piece.size();
    }
    out.append(text.substr(from));
    return out;
}

// edit_file: the old text replaced by the new, in the file's own line
// endings when the old text is there only in those.
std::expected<void, ToolAnswer> work_out_edit(const json::value& arguments, ChangeRequest& request) {
    auto old_text = arg_str(arguments, "old_text");
    auto new_text = arg_str(arguments, "new_text");
    if (!old_text || old_text->empty() || !new_text) return std::unexpected(error("Give old_text and new_text"));
    auto text = read_text_file(request.path);
    if (!text) return std::unexpected(error(std::move(text.error())));
    std::string old_piece = *old_text;
    std::string new_piece = *new_text;
    // The CR LF form is tried first. With "a\r\nb" in the file, an old_text of "a\nb" matches only
    // after conversion, and new_text is then converted too, so added lines get the file's endings.
    // If the converted form is not found, both texts are used as given, which still matches LF
    // lines in a file with mixed endings.
    if (text->find("\r\n") != std::string::npos) {
        std::string crlf_old = to_crlf(*old_text);
        if (text->find(crlf_old) != std::string::npos) {
            old_piece = std::move(crlf_old);
            new_piece = to_crlf(*new_text);
        }
    }
    const std::size_t places = count_places(*text, old_piece);
    if (places == 0) return std::unexpected(error("old_text is not in the file. Read the file and copy the text exactly."));
    // Only a JSON true counts; a missing value or the string "true" leaves the edit limited to one
    // place.
    const auto* object = arguments.if_object();
    const json::value* replace_all = object ? object->if_contains("replace_all") : nullptr;
    const bool all = replace_all && replace_all->is_bool() && replace_all->get_bool();
    if (places > 1 && !all)
        return std::unexpected(error("old_text is in the file " + std::to_string(places) +
                                     " times. Give a longer piece, or set replace_all."));
    std::string after = replace_places(*text, old_piece, new_piece);
    // Measured on the result, because a short new_text put in many places can grow the file past
    // the limit.
    if (after.size() > kChangeTextLimit) return std::unexpected(error("That would make the file bigger than 1 MB"));
    request.act = ChangeAct::Edit;
    request.before = std::move(*text);
    request.after = std::move(after);
    return {};
}

// write_file: a new file as given; over an existing one, the text in the
// file's line endings, byte order mark and final line end.
std::expected<void, ToolAnswer> work_out_write(const json::value& arguments, ChangeRequest& request) {
    auto given = arg_str(arguments, "text");
    if (!given) return std::unexpected(error(std::string(kGiveTextText)));
    if (given->size() > kChangeTextLimit) return std::unexpected(error("That is over 1 MB"));
    struct stat info {};
    // lstat does not follow a final link, so a link with no target counts as existing and goes on
    // to the read. For a new file `before` is left as it was.
    if (::lstat(request.path.real.c_str(), &info) != 0) {
        request.act = ChangeAct::Create;
        request.after = std::move(*given);
        return {};
    }
    auto text = read_text_file(request.path);
    if (!text) return std::unexpected(error(std::move(text.error())));
    // One CR LF anywhere in the old text is enough to convert the whole new text.
    std::string after = text->find("\r\n") != std::string::npos ? to_crlf(*given) : std::move(*given);
    if (text->starts_with(kByteOrderMark) && !after.starts_with(kByteOrderMark)) keep_bom(after);
    // With "a\r\n" on disk and "b" given, the result is "b\r\n". An empty given text stays empty,
    // so a file can still be emptied.
    if (!text->empty() && text->ends_with('\n') && !after.empty() && !after.ends_with('\n'))
        extend_bytes(after, text->ends_with("\r\n") ? "\r\n" : "\n");
    request.act = ChangeAct::Edit;
    request.before = std::move(*text);
    request.after = std::move(after);
    return {};
}

// The change request's content for the tool, or the refusal as an answer.
std::expected<ChangeRequest, ToolAnswer> work_out_change(const FileToolCall& call, GuardedPath path) {
    ChangeRequest request{.path = std::move(path),
                          .files = call.files,
                          .session = call.session,
                          .live = call.live,
                          .call_stop = call.call_stop};
    std::expected<void, ToolAnswer> worked_out;
    if (call.name == "edit_file") {
        worked_out = work_out_edit(call.arguments, request);
    } else if (call.name == "write_file") {
        worked_out = work_out_write(call.arguments, request);
    } else {
        // Any other name is taken as a deletion. The text is read so that the request carries what
        // would be lost, and a file that cannot be read is refused. `worked_out` keeps its
        // default, success, on this branch.
        auto text = read_text_file(request.path);
        if (!text) return std::unexpected(error(std::move(text.error())));
        request.act = ChangeAct::Delete;
        request.before = std::move(*text);
    }
    if (!worked_out) return std::unexpected(std::move(worked_out.error()));
    return request;
}

}  // namespace

asio::awaitable<void> ChangeLock::lock() {
    std::optional<OneshotReceiver<bool>> turn;
    {
        // The check and the queueing happen under one mutex, so an unlock cannot slip in between
        // and miss this waiter. The wait itself comes after the mutex is released, since unlock
        // needs it to pass the turn on.
        std::lock_guard guard(m_mutex);
        if (!m_held) {
            m_held = true;
            co_return;
        }
        auto [sender, receiver] = make_oneshot<bool>();
        m_waiters.push_back(std::move(sender));
        turn.emplace(std::move(receiver));
    }
    auto receive = turn->receive();
    // The value is always true: unlock hands the lock over only by sending it.
    (void)co_await std::move(receive);
}

// `m_held` stays true when the turn goes to a waiter, so a newcomer cannot get in ahead of it; it
// is cleared only when nobody took the turn.
void ChangeLock::unlock() {
    std::lock_guard guard(m_mutex);
    while (!m_waiters.empty()) {
        OneshotSender<bool> next = std::move(m_waiters.front());
        m_waiters.pop_front();
        // A waiter whose task is gone cannot take its turn; the next one does.
        if (next.send(true)) return;
    }
    m_held = false;
}

std::string to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CR before an LF is dropped here and written again with the LF, so "a\r\nb\n" becomes
        // "a\r\nb\r\n" and a second conversion changes nothing. A CR on its own is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') out += '\r';
        out += text[i];
    }
    return out;
}

asio::awaitable<ToolAnswer> file_change_tool(const FileToolCall& call) {
    const auto path = arg_str(call.arguments, "path");
    if (!path) co_return error(std::string(kGivePathText));
    // Only write_file may name a file that does not exist yet; the other tools need something to
    // read.
    const MissingPath missing = call.name == "write_file" ? MissingPath::Allowed : MissingPath::Refused;
    auto guarded = guard_tool_path(fs::path(call.session->folder), *path, missing);
    if (!guarded) co_return error(std::move(guarded.error()));
    auto lock = change_lock_of(*call.files, call.session->pane, guarded->real);
    co_await lock->lock();
    // Frees the lock on each way out below, refusals included.
    ScopeGuard release([lock] { lock->unlock(); });
    // The wait for the lock can be long, so a stop that came meanwhile is honoured before the file
    // is read.
    if (call.live->stop.is_cancelled() || call.call_stop.is_cancelled()) co_return ToolAnswer{false, std::string(kStopped)};
    auto request = work_out_change(call, std::move(*guarded));
    if (!request) co_return std::move(request.error());
    co_return co_await write_with_approval(std::move(*request));
}

}  // namespace qv
