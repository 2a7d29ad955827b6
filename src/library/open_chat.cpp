/*
 * Opens one chat from the app that holds it and turns its newest messages into a JSON page.
 * read_app_chat picks the source by kind: a transcript tail on this or another computer, paged
 * requests to the codex agent, or a full replay from the gemini agent. Both agents are reached
 * through codex_server_ready, and their messages, like those of a local transcript, pass through
 * chat_page and chat_page_json. Failures travel back as text in the error side of the result.
 * app_chat_folder takes a separate path: it looks up the folder of a chat and has it checked
 * before giving it out.
 */
#include "library/open_chat.h"

#include "agents/engine_state.h"
#include "agents/rpc_sessions.h"
#include "library/desktop_sessions.h"
#include "library/library_texts.h"
#include "library/mac_library.h"
#include "library/mac_listing.h"
#include "library/shelf.h"
#include "platform/temp_folder.h"
#include "tools/folder_check.h"
#include "util/async_mutex.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/uuid.h"

#include <algorithm>
#include <map>
#include <sys/stat.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCodexRequestMark = "## My request for Codex:";

json::value text_or_null(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

// One loading of an `agy` session at a time: the agent gathers a session's
// replay under its id, so two loadings of one session would mix.
std::shared_ptr<AsyncMutex> load_lock(const std::string& session_id) {
    // The table holds weak pointers, so a mutex lives only while some caller keeps its shared
    // pointer. A caller must keep that pointer for as long as it holds the lock; otherwise the
    // next call for the same session makes a second mutex, and the two loadings no longer exclude
    // each other. table_lock guards just the lookup and is released on return.
    static std::mutex table_lock;
    static std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> table;
    std::lock_guard guard(table_lock);
    // Entries whose mutex has died are swept on each call, so the table does not grow with every
    // session opened.
    std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = table[session_id];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<AsyncMutex>();
        slot = lock;
    }
    return lock;
}

asio::awaitable<std::expected<json::object, std::string>> read_codex_chat(std::shared_ptr<EngineState> engines,
                                                                         std::string id, std::size_t want) {
    auto thread = parse_uuid(id);
    if (!thread) co_return std::unexpected(std::string(kChatGoneText));
    auto readying = codex_server_ready(engines, RpcEngine::Codex);
    auto agent = co_await std::move(readying);
    if (!agent) co_return std::unexpected(std::move(agent.error()));

    std::vector<json::value> turns;
    json::value cursor = nullptr;
    bool more = false;
    // A turn is counted as two messages, a request and its reply, and paging goes on until that
    // estimate exceeds want. With want 100, a first page of 50 turns gives exactly 100, so a
    // second page is asked for; with want 99 the first page is enough.
    while (2 * turns.size() <= want) {
        // The null cursor of the first round starts at the newest turn, and later rounds hand back
        // the nextCursor just received. The descending order matters: codex_turn_messages expects
        // the newest turn first.
        json::object params{{"threadId", *thread},
                            {"limit", kCodexTurnPage},
                            {"sortDirection", "desc"},
                            {"itemsView", "summary"},
                            {"cursor", cursor}};
        auto asking = rpc_request(*agent, "thread/turns/list", std::move(params));
        auto page = co_await std::move(asking);
        if (!page) co_return std::unexpected(std::move(page.error()));
        if (const auto* data = json_member(*page, "data"); data && data->is_array())
            for (const auto& turn : data->get_array()) turns.push_back(turn);
        // A missing nextCursor counts like a null one: no older turns remain. When the count ends
        // the loop instead, more stays true and goes into the page.
        const auto* next = json_member(*page, "nextCursor");
        more = next && !next->is_null();
        if (!more) break;
        cursor = *next;
    }
    co_return chat_page_json(chat_page(codex_turn_messages(turns), want, more));
}

asio::awaitable<std::expected<json::object, std::string>> read_gemini_chat(std::shared_ptr<EngineState> engines,
                                                                          std::string id, std::size_t want) {
    auto session = parse_uuid(id);
    if (!session) co_return std::unexpected(std::string(kChatGoneText));
    auto readying = codex_server_ready(engines, RpcEngine::Gemini);
    auto agent = co_await std::move(readying);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    auto folder = chat_work_folder();
    if (!folder) co_return std::unexpected(std::move(folder.error()));

    // The lock covers watching, loading and taking as one unit. It is declared before held, so on
    // every exit held is destroyed first, while the mutex still exists.
    auto lock = load_lock(*session);
    auto locking = lock->lock();
    auto held = co_await std::move(locking);
    // The watch has to start before the request is sent, because the agent replays the session
    // while session/load is still unanswered.
    rpc_watch_load(**agent, *session);
    json::object params{{"sessionId", *session}, {"cwd", folder->string()}, {"mcpServers", json::array()}};
    auto loading = rpc_request(*agent, "session/load", std::move(params));
    auto loaded = co_await std::move(loading);
    // The pieces are taken before the result is checked, so a failed load goes through this step
    // too.
    std::vector<LoadedPiece> pieces = rpc_take_load(**agent, *session);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));

    std::vector<LibraryMessage> messages;
    // Neighbouring pieces of one role form one message: user "Hel", user "lo", agent "Hi" become
    // "Hello" and "Hi". The outer loop needs no step of its own, since the first piece matches its
    // own role and the inner loop moves on at least once.
    for (std::size_t i = 0; i < pieces.size();) {
        std::string text;
        const LoadedRole role = pieces[i].role;
        for (; i < pieces.size() && pieces[i].role == role; ++i) text += pieces[i].text;
        push_chat_message(messages, role == LoadedRole::User, text, std::nullopt);
    }
    co_return chat_page_json(chat_page(std::move(messages), want, false));
}

}  // namespace

std::size_t wanted_messages(std::uint64_t want) {
    if (want == 0) return 1;
    // The cap is applied in 64 bits before the cast, so a huge request cannot wrap to a small
    // count: 5000 becomes 2000, and 30 stays 30.
    return static_cast<std::size_t>(std::min<std::uint64_t>(want, kMostMessages));
}

std::vector<std::string> codex_part_text(const json::value& content) {
    std::vector<std::string> texts;
    if (!content.is_array()) return texts;
    // Order is kept. Parts of another type, or with no type, drop out, so the result can be
    // shorter than the content list or empty.
    for (const auto& part : content.get_array()) {
        const auto* type = json_text(part, "type");
        if (!type) continue;
        if (*type == "text") {
            if (const auto* text = json_text(part, "text")) texts.emplace_back(*text);
        } else if (*type == "image" || *type == "localImage") {
            texts.emplace_back("[Picture]");
        }
    }
    return texts;
}

std::vector<LibraryMessage> codex_turn_messages(const std::vector<json::value>& turns_newest_first) {
    std::vector<LibraryMessage> messages;
    // Turns are walked backwards to put the oldest first, while the items inside each turn keep
    // their given order. A turn without an items array adds nothing.
    for (auto turn = turns_newest_first.rbegin(); turn != turns_newest_first.rend(); ++turn) {
        const auto* items = json_member(*turn, "items");
        if (!items || !items->is_array()) continue;
        for (const auto& item : items->get_array()) {
            const std::string_view type = json_text_or_empty(item, "type");
            if (type == "agentMessage") {
                push_chat_message(messages, false, json_text_or_empty(item, "text"), std::nullopt);
            } else if (type == "userMessage") {
                const auto* content = json_member(item, "content");
                std::string text = content ? join_texts(codex_part_text(*content), "\n\n") : std::string();
                // Everything up to and including the first mark is cut, leaving what the user
                // typed: "context ## My request for Codex: fix it" becomes " fix it". Text without
                // the mark stays whole.
                if (auto mark = text.find(kCodexRequestMark); mark != std::string::npos)
                    text.erase(0, mark + kCodexRequestMark.size());
                push_chat_message(messages, true, text, std::nullopt);
            }
        }
    }
    return messages;
}

std::optional<ChatPage> read_transcript_tail(const fs::path& path, std::size_t want, std::uint64_t window) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // The size is taken once and bounds every read below, so lines appended meanwhile do not shift
    // the window.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    for (;;) {
        // A 10,000,000 byte file with a 4,000,000 byte window is read from 6,000,000. After one
        // widening the window is 16,000,000, larger than the file, so reading starts at 0 and the
        // loop must end.
        const std::uint64_t from = size > window ? size - window : 0;
        auto read = read_transcript_file(path, from, size, want);
        if (!read) return std::nullopt;
        const bool mid_file = from > 0;
        // The limit is tested before the multiplication, so the last window may exceed it:
        // starting at 4,000,000, the steps reach 256,000,000, which still passes, and then
        // 1,024,000,000, which does not.
        if (mid_file && read->count() <= want && window <= kWidestWindowBefore) {
            window *= 4;
            continue;
        }
        // Messages passed over lie before the page, as a cut would.
        return chat_page(std::move(read->messages), want, mid_file || read->dropped > 0);
    }
}

std::expected<json::object, std::string> read_claude_chat_tail(std::string_view id, std::size_t want) {
    auto found = find_session_file(id);
    if (!found) return std::unexpected(std::move(found.error()));
    const Session& session = found->session;
    // A session can exist before it has a transcript; a missing id and one that is no UUID get the
    // same answer, and neither reaches the path lookup.
    if (!session.cli_session_id || !is_uuid(*session.cli_session_id))
        return std::unexpected(std::string(kNoMessagesYetText));
    auto transcript = claude_transcript_path(*session.cli_session_id);
    if (!transcript) return std::unexpected(std::string(kChatGoneText));
    auto page = read_transcript_tail(*transcript, want, kFirstWindow);
    if (!page) return std::unexpected(std::string(kChatGoneText));
    json::object answer = chat_page_json(*page);
    answer["model"] = text_or_null(session.model);
    answer["level"] = text_or_null(session.effort);
    return answer;
}

asio::awaitable<std::expected<json::object, std::string>> read_app_chat(std::shared_ptr<EngineState> engines,
                                                                       std::string kind, std::string id,
                                                                       std::uint64_t want) {
    const std::size_t wanted = wanted_messages(want);
    if (kind == "claude") {
        // Chats on other computers share the kind "claude" and differ only in the form of their
        // id, so this test must come before the local lookup.
        if (auto mac = parse_mac_chat_id(id)) {
            auto reading = read_mac_chat(std::move(mac->first), std::move(mac->second), wanted);
            co_return co_await std::move(reading);
        }
        // The file work blocks, so it is handed to run_blocking, with the id copied into the task.
        auto read = [id, wanted] { return read_claude_chat_tail(id, wanted); };
        co_return co_await engines->files->runtime.run_blocking(std::move(read));
    }
    if (kind == "codex") {
        auto reading = read_codex_chat(std::move(engines), std::move(id), wanted);
        co_return co_await std::move(reading);
    }
    if (kind == "gemini") {
        auto reading = read_gemini_chat(std::move(engines), std::move(id), wanted);
        co_return co_await std::move(reading);
    }
    co_return std::unexpected(std::string(kNoSuchAppText));
}

asio::awaitable<std::expected<std::string, std::string>> app_chat_folder(std::shared_ptr<EngineState> engines,
                                                                        std::string kind, std::string id) {
    std::optional<std::string> folder;
    if (kind == "claude") {
        auto find = [id] { return find_session_file(id); };
        auto found = co_await engines->files->runtime.run_blocking(std::move(find));
        if (!found) co_return std::unexpected(std::move(found.error()));
        folder = found->session.cwd;
    } else {
        auto listing = list_app_chats(engines, kind);
        auto listed = co_await std::move(listing);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        const auto* groups = listed->if_contains("groups");
        // Without a groups array the chat stays null, which falls through to the same answer as a
        // chat that has no folder.
        const json::object* chat = groups && groups->is_array() ? find_chat_by_id(groups->get_array(), id) : nullptr;
        if (const auto* text = chat ? chat->if_contains("folder") : nullptr; text && text->is_string())
            folder = std::string(text->get_string());
    }
    // A relative folder would be taken from wherever this program runs.
    if (!folder || !folder->starts_with('/')) co_return std::unexpected(std::string(kChatGoneText));
    auto check = [folder = *folder] { return check_folder_choice(folder); };
    auto checked = co_await engines->files->runtime.run_blocking(std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return checked->string();
}

}  // namespace qv
