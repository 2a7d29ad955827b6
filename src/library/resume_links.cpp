/*
 * Answers from two tables in memory, each under its own lock: one maps a pane to its link, the
 * other a chat to the transcript found for it. check_resume_link decides a pane's entry once,
 * after which turns read copies of it through pane_link and may end it. app_chat_stamp uses the
 * second table to spare repeated searches and compares the file's stamp with what this program
 * wrote itself. Both coroutines release a lock before they wait and take it again to store, so
 * other calls may run in between.
 */
#include "library/resume_links.h"

#include "agents/engine_state.h"
#include "agents/prompt_texts.h"
#include "agents/rpc_sessions.h"
#include "library/library_texts.h"
#include "library/mac_library.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/uuid.h"

#include <map>
#include <mutex>

namespace qv {

namespace fs = std::filesystem;

namespace {

// An ended link stays in the table with `live` empty; that is how a pane remembers that its chat
// has become a copy.
struct Links {
    std::mutex lock;
    std::map<std::string, PaneLink, std::less<>> table;
};

Links& links() {
    // Never deleted, so tasks that still run while the program exits can use it.
    static auto* made = new Links;
    return *made;
}

// What `chat_stamp` found for a chat, by "kind:id": the other app's chat id
// and the path of its file.
struct ChatFiles {
    std::mutex lock;
    std::map<std::string, TranscriptPair, std::less<>> table;
};

ChatFiles& chat_files() {
    static auto* made = new ChatFiles;
    return *made;
}

json::object link_json(const PaneLink& link) {
    OriginalLink original{.live = link.live.has_value(), .app = link.kind, .why = link.why};
    return original_news(original).as_object();
}

// The error_code form turns an unreadable path into false where the other would throw.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::int64_t stamp_millis(const FileStamp& stamp) {
    if (stamp.seconds < 0) return 0;
    // Nanoseconds are cut to whole milliseconds: 12 s and 345678901 ns give 12345.
    return stamp.seconds * 1000 + static_cast<std::int64_t>(stamp.nanos / 1'000'000);
}

// Refuses a malformed id before the Codex server is needed, then asks the server for the thread's
// record without its turns. The thread must not be ephemeral, and its path must name a regular
// file that exists here.
asio::awaitable<std::expected<ResumeLink, std::string>> read_codex_thread(std::shared_ptr<EngineState> engines,
                                                                         std::string id) {
    auto thread = parse_uuid(id);
    if (!thread) co_return std::unexpected(std::string(kNoCodexIdReason));
    auto readying = codex_server_ready(engines, RpcEngine::Codex);
    auto agent = co_await std::move(readying);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    auto reading = rpc_request(*agent, "thread/read", json::object{{"threadId", *thread}, {"includeTurns", false}});
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::string(kCodexNotFoundReason));
    const json::value* record = json_member(*read, "thread");
    const json::value* ephemeral = record ? json_member(*record, "ephemeral") : nullptr;
    // A missing flag, or one that is not a boolean, counts as not ephemeral.
    if (ephemeral && ephemeral->is_bool() && ephemeral->get_bool())
        co_return std::unexpected(std::string(kCodexEphemeralReason));
    const auto* path = record ? json_text(*record, "path") : nullptr;
    if (!path || !regular_file(std::string(*path))) co_return std::unexpected(std::string(kCodexFileGoneReason));
    // Folder and session file stay empty, so the check for a question asked in the desktop app
    // does not apply to Codex links.
    co_return ResumeLink{.kind = "codex", .id = *thread, .transcript = std::string(*path)};
}

asio::awaitable<json::object> check_resume_link(std::shared_ptr<EngineState> engines, std::string pane,
                                                std::string kind, std::string id) {
    {
        // The same chat in the same pane gets its stored answer, even when the link has ended, so
        // a copy does not turn live again. Another kind or id is decided anew and replaces the
        // entry. The block ends the lock before the first co_await.
        auto& table = links();
        std::lock_guard guard(table.lock);
        if (auto found = table.table.find(pane);
            found != table.table.end() && found->second.kind == kind && found->second.id == id)
            co_return link_json(found->second);
    }

    // Stands for any kind that none of the branches below handles.
    std::expected<ResumeLink, std::string> decided = std::unexpected(std::string(kNoSuchAppReason));
    // Tested before the kind, because a chat listed from another Mac is refused whichever app it
    // belongs to.
    if (auto mac = parse_mac_chat_id(id)) {
        const auto known = find_listed_mac(mac->first);
        decided = std::unexpected("on " + std::string(known ? known->name : kOtherMacName));
    } else if (kind == "codex") {
        auto reading = read_codex_thread(engines, id);
        decided = co_await std::move(reading);
    } else if (kind == "claude") {
        auto check = [id] { return check_claude_resume(id); };
        auto checking = engines->files->runtime.settle_blocking("resume check", std::move(check));
        decided = co_await std::move(checking);
    } else if (kind == "gemini") {
        decided = std::unexpected(std::string(kGeminiCopiesReason));
    }

    PaneLink link{.kind = kind, .id = id};
    if (decided) link.live = std::move(*decided);
    else link.why = copy_note(kind, decided.error());
    // Built before the link is moved into the table.
    json::object answer = link_json(link);
    auto& table = links();
    std::lock_guard guard(table.lock);
    table.table[pane] = std::move(link);
    co_return answer;
}

asio::awaitable<std::expected<json::object, std::string>> app_chat_stamp(std::shared_ptr<EngineState> engines,
                                                                        std::string kind, std::string id) {
    const std::string key = kind + ":" + id;
    std::optional<TranscriptPair> cached;
    {
        auto& table = chat_files();
        std::lock_guard guard(table.lock);
        if (auto found = table.table.find(key); found != table.table.end()) cached = found->second;
    }
    TranscriptPair pair;
    if (kind == "codex") {
        // A Codex path is reused without asking the server as long as its file exists. For Claude
        // the cached pair is handed on, and stamp_claude_transcript decides whether it still fits.
        if (cached && regular_file(cached->path)) {
            pair = *cached;
        } else {
            auto reading = read_codex_thread(engines, id);
            auto link = co_await std::move(reading);
            if (!link) co_return std::unexpected(std::move(link.error()));
            pair = TranscriptPair{link->id, link->transcript};
        }
    } else if (kind == "claude") {
        auto stamp = [id, cached] { return stamp_claude_transcript(id, cached); };
        auto found = co_await engines->files->runtime.run_blocking(std::move(stamp));
        if (!found) co_return std::unexpected(std::move(found.error()));
        pair = std::move(*found);
    } else {
        co_return std::unexpected(std::string(kCopiesOnlyText));
    }

    auto stamp = file_stamp(pair.path);
    if (!stamp) co_return std::unexpected(std::string(kTranscriptGoneReason));
    // While any pane owns the chat, a change counts as this program's, since its writing has not
    // settled. After that, only a stamp equal to the recorded one in size, seconds and nanoseconds
    // does.
    bool mine = resume_owner(pair.session_id).has_value();
    if (!mine)
        if (auto own = own_stamp(pair.path)) mine = own->stamp == *stamp;
    {
        auto& table = chat_files();
        std::lock_guard guard(table.lock);
        // Reached only once the file has given a stamp, so a failed lookup does not alter the
        // cache.
        table.table[key] = pair;
    }
    co_return json::object{{"at", stamp_millis(*stamp)}, {"size", stamp->size}, {"mine", mine}};
}

std::optional<PaneLink> pane_link(std::string_view pane) {
    auto& table = links();
    std::lock_guard guard(table.lock);
    auto found = table.table.find(pane);
    if (found == table.table.end()) return std::nullopt;
    // Returns a copy, so a running turn keeps its link even if the entry is ended or forgotten
    // meanwhile.
    return found->second;
}

// A pane forgotten during the turn gets no new entry; the caller still receives a line to show,
// built from `reason`. Otherwise `why` is stored, and later calls of check_resume_link for this
// chat return it.
std::string end_pane_link(std::string_view pane, std::string_view why, std::string_view reason) {
    auto& table = links();
    std::lock_guard guard(table.lock);
    auto found = table.table.find(pane);
    if (found == table.table.end()) return "Copy: " + std::string(reason);
    found->second.live.reset();
    found->second.why = std::string(why);
    return found->second.why;
}

void forget_pane_link(std::string_view pane) {
    auto& table = links();
    std::lock_guard guard(table.lock);
    // Erases by iterator, because the lookup by string_view has already found the entry.
    if (auto found = table.table.find(pane); found != table.table.end()) table.table.erase(found);
}

}  // namespace qv
