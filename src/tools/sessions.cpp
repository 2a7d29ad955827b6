/*
 * Ties an agent's tool URL to a pane and to the answer that pane is giving now. FilesState holds
 * three tables, each under its own lock: sessions by key digest, approval modes by pane and live
 * answers by pane. A key leads to a session through find_tool_session, and current_live_answer
 * goes on from the session's pane to the live answer. open_tool_session copies the pane's mode and
 * last message, so set_pane_approve_mode has to run before it. No function here holds two of these
 * locks at once.
 */
#include "tools/sessions.h"

#include "util/hash.h"
#include "util/uuid.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace qv {

namespace {

// The raw 32 digest bytes, not hex, are the key of the sessions table. Lookups thus order or hash
// digests instead of the secret key, which is compared separately afterwards.
std::string session_digest(std::string_view key) {
    auto digest = sha256(key);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Two random version-4 UUIDs as 32 hex digits each.
std::string new_session_key() {
    std::string key;
    for (int i = 0; i < 2; ++i) {
        std::string uuid = new_uuid();
        std::erase(uuid, '-');
        key += uuid;
    }
    return key;
}

std::vector<std::string_view> path_parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Empty and "." parts are dropped but ".." is kept as it stands: "/a//b/./" gives "a" and
        // "b".
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

bool same_path_parts(std::string_view a, std::string_view b) {
    const bool a_absolute = a.starts_with('/');
    const bool b_absolute = b.starts_with('/');
    // The parts lose the leading slash, so "/a" and "a" would look equal without the first test.
    // Nothing is resolved on disk, so "/a/../b" and "/b" differ.
    return a_absolute == b_absolute && path_parts_of(a) == path_parts_of(b);
}

// A new session under a new key; the pane's older session of the same kind
// stops working.
static std::string add_tool_session(FilesState& files, std::string_view pane, std::string_view folder,
                                    std::string_view kind, bool has_folder) {
    auto session = std::make_shared<ToolSession>();
    session->pane = pane;
    session->folder = folder;
    session->kind = kind;
    session->has_folder = has_folder;
    std::string key = new_session_key();
    std::string url = "http://127.0.0.1:" + std::to_string(files.port) + "/" + key;
    // Declared outside the locked block so that replaced sessions are released only after the lock
    // is free.
    std::vector<FilesState::SessionEntry> dropped;
    {
        std::lock_guard guard(files.sessions_lock);
        std::erase_if(files.sessions, [&](auto& entry) {
            const auto& old = *entry.second.session;
            if (old.pane != pane || old.kind != kind) return false;
            dropped.push_back(std::move(entry.second));
            return true;
        });
        // Taken before the emplace, which moves `key` away; the URL above was built from it
        // earlier for the same reason.
        std::string digest = session_digest(key);
        files.sessions.emplace(std::move(digest), FilesState::SessionEntry{std::move(key), std::move(session)});
    }
    return url;
}

std::string tool_url_for_pane(FilesState& files, std::string_view pane, std::string_view folder,
                              std::string_view kind) {
    // A "draw" session is the one kind made here without a folder of the user's.
    return add_tool_session(files, pane, folder, kind, kind != "draw");
}

std::string neutral_tool_url(FilesState& files, std::string_view pane, std::string_view folder,
                             std::string_view kind) {
    return add_tool_session(files, pane, folder, kind, false);
}

void give_tool_session_to_pane(FilesState& files, std::string_view url, std::string_view pane) {
    const auto slash = url.rfind('/');
    const std::string_view key = slash == std::string_view::npos ? url : url.substr(slash + 1);
    // Declared before the guard, so it is destroyed after it: the old session is released once the
    // lock is free.
    std::shared_ptr<ToolSession> replaced;
    std::lock_guard guard(files.sessions_lock);
    auto found = files.sessions.find(session_digest(key));
    if (found == files.sessions.end()) return;
    const std::string& stored = found->second.key;
    if (stored.size() != key.size() || CRYPTO_memcmp(stored.data(), key.data(), key.size()) != 0) return;
    const ToolSession& old = *found->second.session;
    if (old.pane == pane) return;
    // A new object replaces the old one instead of being edited in place, because callers of
    // find_tool_session may still be reading the old one without the lock.
    auto moved = std::make_shared<ToolSession>();
    moved->pane = pane;
    moved->folder = old.folder;
    moved->kind = old.kind;
    moved->has_folder = old.has_folder;
    // Ticket numbering carries on from the old session, so the new pane does not start handing out
    // the same numbers again.
    moved->next_ticket = old.next_ticket.load();
    replaced = std::exchange(found->second.session, std::move(moved));
}

void drop_tool_session(FilesState& files, std::string_view url) {
    const auto slash = url.rfind('/');
    const std::string_view key = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (key.empty()) return;
    // Outlives the guard, so the entry's contents are destroyed after the lock is released.
    std::optional<FilesState::SessionEntry> dropped;
    std::lock_guard guard(files.sessions_lock);
    auto found = files.sessions.find(session_digest(key));
    if (found == files.sessions.end()) return;
    const std::string& stored = found->second.key;
    if (stored.size() != key.size() || CRYPTO_memcmp(stored.data(), key.data(), key.size()) != 0) return;
    dropped = std::move(found->second);
    files.sessions.erase(found);
}

std::shared_ptr<ToolSession> find_tool_session(FilesState& files, std::string_view key) {
    const std::string digest = session_digest(key);
    std::lock_guard guard(files.sessions_lock);
    auto found = files.sessions.find(digest);
    if (found == files.sessions.end()) return nullptr;
    const std::string& stored = found->second.key;
    // The lengths must match first, since CRYPTO_memcmp reads key.size() bytes from both sides.
    // Its time does not depend on where the bytes differ.
    if (stored.size() != key.size() || CRYPTO_memcmp(stored.data(), key.data(), key.size()) != 0) return nullptr;
    // The caller shares ownership, so a session dropped meanwhile stays valid for the call that
    // holds it.
    return found->second.session;
}

ApproveMode approve_mode_of(std::string_view approve) {
    if (approve == "auto") return ApproveMode::Auto;
    if (approve == "full") return ApproveMode::Full;
    return ApproveMode::Ask;
}

void set_pane_approve_mode(FilesState& files, std::string_view pane, std::string_view approve,
                           std::string_view last_user_text) {
    // Mode and message are stored as one pair, so an answer cannot open with the mode of one call
    // and the message of another.
    std::pair<ApproveMode, std::string> entry(approve_mode_of(approve), std::string(last_user_text));
    std::lock_guard guard(files.pane_modes_lock);
    files.pane_modes.insert_or_assign(std::string(pane), std::move(entry));
}

std::shared_ptr<LiveAnswer> open_tool_session(FilesState& files, std::string_view pane, std::string_view folder,
                                              NewsSink tell, std::shared_ptr<NewsOrder> order) {
    // A pane with no recorded mode asks about its actions and has an empty last message.
    ApproveMode mode = ApproveMode::Ask;
    std::string last_user_text;
    {
        std::lock_guard guard(files.pane_modes_lock);
        if (auto found = files.pane_modes.find(pane); found != files.pane_modes.end()) {
            mode = found->second.first;
            last_user_text = found->second.second;
        }
    }
    auto live = std::make_shared<LiveAnswer>();
    live->folder = folder;
    live->last_user_text = std::move(last_user_text);
    live->tell = std::move(tell);
    live->order = std::move(order);
    live->mode = mode;
    std::shared_ptr<LiveAnswer> replaced;
    {
        std::lock_guard guard(files.live_lock);
        // `live` is filled in completely before it is published here, because other threads can
        // pick it up as soon as the lock is free.
        auto [at, inserted] = files.live.try_emplace(std::string(pane), live);
        if (!inserted) replaced = std::exchange(at->second, live);
    }
    return live;
}

void stop_pane_tools(FilesState& files, std::string_view pane) {
    std::shared_ptr<LiveAnswer> stopped;
    {
        std::lock_guard guard(files.live_lock);
        auto found = files.live.find(pane);
        if (found == files.live.end()) return;
        // Taken out of the table before the cancel, so that a tool call arriving meanwhile finds
        // no live answer to join.
        stopped = std::move(found->second);
        files.live.erase(found);
    }
    // Outside the lock: the cancel runs the waiting tools' callbacks.
    stopped->stop.cancel();
}

std::shared_ptr<LiveAnswer> current_live_answer(FilesState& files, const ToolSession& session) {
    std::shared_ptr<LiveAnswer> live;
    {
        std::lock_guard guard(files.live_lock);
        auto found = files.live.find(session.pane);
        if (found == files.live.end()) return nullptr;
        live = found->second;
    }
    // Checked on the shared copy after the lock is released. The stop test catches an answer
    // cancelled since the lookup; the folder test turns away a session made for another folder,
    // though "/p/" and "/p" count as the same.
    if (live->stop.is_cancelled() || !same_path_parts(live->folder, session.folder)) return nullptr;
    return live;
}

}  // namespace qv
