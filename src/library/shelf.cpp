/*
 * Builds a JSON list of chat groups for one of three apps, with list_app_chats choosing the path
 * by kind. For the desktop app, session files are read on several threads, the newest scope's
 * sessions are sorted into sidebar sections, and other computers' cached groups are merged in
 * before a last ordering. For Codex, projects become groups and pages of threads are then placed
 * into them by project id or folder. For Gemini, one listing is grouped by folder. Folders are
 * compared through folder_key, and later steps append to each group's "chats" array.
 */
#include "library/shelf.h"

#include "agents/engine_state.h"
#include "agents/rpc_sessions.h"
#include "library/library_texts.h"
#include "platform/temp_folder.h"
#include "util/json_member.h"
#include "util/percent.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/time.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>

namespace qv {

namespace fs = std::filesystem;

namespace {

json::value text_or_null(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}


// The first position of `text` among the strings of the list, or none.
std::optional<std::size_t> position_in(const json::array* list, std::string_view text) {
    if (!list) return std::nullopt;
    for (std::size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].is_string() && (*list)[i].get_string() == text) return i;
    return std::nullopt;
}

// A stable sort that puts the unlisted first, then the listed by position.
template <class T, class Key>
void order_by_hand(std::vector<T>& items, const json::array* order, Key key_of) {
    // The sort has to be stable: items that the list does not name compare as equal, so they keep
    // the order they came in with, which callers set to latest first. With no list at all nothing
    // moves.
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        auto pa = position_in(order, key_of(a));
        auto pb = position_in(order, key_of(b));
        // If either side is unlisted, only an unlisted `a` before a listed `b` counts as less. Two
        // unlisted items give false both ways, which keeps this a valid ordering. With the list
        // [x, y], the items y, n, x come out as n, x, y.
        if (!pa || !pb) return !pa && pb;
        return *pa < *pb;
    });
}

// A sidebar section before its chats are known. `by_hand` decides whether section_group applies
// the app's saved order or leaves the chats latest first.
struct Section {
    std::string id;
    bool closed = false;
    bool by_hand = false;
};

// Leaves out a "mac" member on purpose of the later steps: has_mac_chat tells another computer's
// chats from local ones by that member alone.
json::object desktop_chat(const Session& session) {
    return json::object{{"id", session.session_id},
                        {"title", text_or_null(session.title)},
                        {"at", whole_millis(session.last_activity_at)},
                        {"folder", text_or_null(session.cwd)}};
}

// Brings both id forms to the bare session id, so that one hand order can rank them together:
// "mac:studio:abc" gives "abc", and a local "abc", having no colon, stays whole.
std::string after_last_colon(std::string_view id) {
    const auto colon = id.rfind(':');
    return std::string(colon == std::string_view::npos ? id : id.substr(colon + 1));
}

// A chat's time as a sort key. A missing time, a fraction or a number above INT64_MAX reads as 0,
// so such a chat sorts behind those with a positive time when the latest come first.
std::int64_t whole_at(const json::value& chat) {
    const auto* at = json_member(chat, "at");
    if (!at) return 0;
    if (at->is_int64()) return at->get_int64();
    if (at->is_uint64() && at->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(at->get_uint64());
    return 0;
}

bool has_mac_chat(const json::object& group) {
    const json::array* chats = json_array(group, "chats");
    return chats &&
           std::ranges::any_of(*chats, [](const json::value& chat) { return json_text(chat, "mac") != nullptr; });
}


// Seconds times 1000 when it is a whole number and the product fits.
std::optional<std::int64_t> millis_of_seconds(const json::value* value) {
    if (!value) return std::nullopt;
    std::int64_t seconds = 0;
    if (value->is_int64()) seconds = value->get_int64();
    else if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        seconds = static_cast<std::int64_t>(value->get_uint64());
    else return std::nullopt;
    // Checked before multiplying, because signed overflow is undefined behaviour. INT64_MAX / 1000
    // is 9223372036854775, and that many seconds still fits after the product; one more gives
    // none.
    if (seconds > INT64_MAX / 1000 || seconds < INT64_MIN / 1000) return std::nullopt;
    return seconds * 1000;
}

// An empty name counts as no name and falls through to the preview; "Chat" stands when there is no
// preview text either. The cut at the first newline comes before the length limit, so the limit
// applies to the first line only.
std::string codex_title(const json::value& thread) {
    std::string_view title = "Chat";
    if (const auto* name = json_text(thread, "name"); name && !name->empty()) title = *name;
    else if (const auto* preview = json_text(thread, "preview")) title = *preview;
    title = title.substr(0, title.find('\n'));
    return std::string(first_chars(title, kCodexTitleChars));
}

// The group a thread goes to: its project by id, else the first project with
// a root of the same folder; relative folders never match a root.
json::object* codex_target(json::array& groups, const json::value& thread, const std::string& folder) {
    // A project id that matches none of the groups is not final: the search goes on by folder
    // below.
    if (const auto* project = json_member(thread, "projectId"); project && !project->is_null())
        for (auto& group : groups)
            if (group.get_object()["id"] == *project) return &group.get_object();
    // folder_key drops leading slashes, so "home/dev" and "/home/dev" share the key "home\dev".
    // Relative folders must therefore be turned away before the keys are compared, or they would
    // match an absolute root.
    if (folder.empty() || folder.front() != '/') return nullptr;
    const std::string key = folder_key(folder);
    for (auto& group : groups) {
        const auto* roots = group.get_object().if_contains("roots");
        if (!roots || !roots->is_array()) continue;
        for (const auto& root : roots->get_array()) {
            const auto* path = json_text(root, "path");
            // A root without a path text becomes "?", which fails the test for a leading slash and
            // is skipped like a relative root.
            const std::string root_path = path ? std::string(*path) : std::string("?");
            if (!root_path.starts_with('/')) continue;
            if (folder_key(root_path) == key) return &group.get_object();
        }
    }
    return nullptr;
}

// The time comes from "recencyAt", else from "updatedAt", both in seconds and stored here in
// milliseconds. It is 0 when neither is a usable whole number. The id, model and level are copied
// across from the thread.
json::object codex_chat(const json::value& thread, std::string folder) {
    std::int64_t at = 0;
    if (auto recency = millis_of_seconds(json_member(thread, "recencyAt"))) at = *recency;
    else if (auto updated = millis_of_seconds(json_member(thread, "updatedAt"))) at = *updated;
    return json::object{{"id", json_copy(thread, "id")},
                        {"title", codex_title(thread)},
                        {"at", at},
                        {"folder", std::move(folder)},
                        {"model", json_copy(thread, "model")},
                        {"level", json_copy(thread, "reasoningEffort")}};
}

// Splits the files into contiguous runs, one thread for each, and joins the results in file order.
// That order matters to the callers: of sessions with the same time, newest_scope takes the later
// one and the stable sorts keep the order given. Files that yield no session are dropped.
std::vector<ScopedSession> read_sessions_in_parallel(const std::vector<SessionFile>& files) {
    if (files.empty()) return {};
    // Both divisions round up. With 4 readers, 5 files give a chunk of 2 and 3 parts, covering
    // files 0-1, 2-3 and 4. The early return for an empty list keeps the chunk from being 0, which
    // the second division could not take.
    const std::size_t chunk = (files.size() + kDesktopReaders - 1) / kDesktopReaders;
    std::vector<std::vector<ScopedSession>> parts((files.size() + chunk - 1) / chunk);
    {
        // This inner scope is what waits for the readers: each jthread joins when the vector is
        // destroyed, so the parts are complete before they are gathered below.
        std::vector<std::jthread> readers;
        for (std::size_t part = 0; part < parts.size(); ++part) {
            // `part` is captured by value because the loop changes it while the thread runs. Each
            // thread writes to its own element of `parts`, whose size is already fixed, so no lock
            // is needed.
            readers.emplace_back([&, part] {
                const std::size_t end = std::min(files.size(), (part + 1) * chunk);
                for (std::size_t i = part * chunk; i < end; ++i)
                    if (auto session = read_session_file(files[i].path))
                        parts[part].push_back({files[i].scope, std::move(*session)});
            });
        }
    }
    std::vector<ScopedSession> sessions;
    for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(sessions));
    return sessions;
}

// A temporary folder given as "/tmp/" has the key "tmp\". Without this trim, inside_key would look
// for a second backslash after it and miss "tmp\a".
std::string trimmed_key(std::string key) {
    while (!key.empty() && key.back() == '\\') key.pop_back();
    return key;
}

// Whether the folder key lies in the hidden folder's key, at a path boundary.
bool inside_key(std::string_view key, std::string_view hidden) {
    if (!key.starts_with(hidden)) return false;
    // The character after the prefix must be a separator, so the hidden key "tmp" covers "tmp" and
    // "tmp\a" but not "tmpfiles". An empty hidden key, which the root folder "/" gives, covers
    // every folder.
    return key.size() == hidden.size() || hidden.empty() || key[hidden.size()] == '\\';
}

}  // namespace

std::string folder_key(std::string_view folder) {
    while (folder.starts_with("\\\\?\\")) folder.remove_prefix(4);
    while (folder.starts_with("file:///")) folder.remove_prefix(8);
    while (folder.starts_with('/')) folder.remove_prefix(1);
    std::string key(folder);
    std::replace(key.begin(), key.end(), '/', '\\');
    return key;
}

std::string file_url_path(std::string_view folder) {
    if (folder.starts_with("\\\\?\\")) folder.remove_prefix(4);
    if (!folder.starts_with("file://")) return std::string(folder);
    std::string_view rest = folder.substr(7);
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with('/')) return std::string(folder);
    return percent_decode(rest);
}

// The "chats" array has to be present from the start, since place_codex_threads appends to it
// without checking. "roots" is working data for codex_target, and list_codex_threads erases it at
// the end.
json::object codex_project_group(const json::value& project) {
    return json::object{{"id", json_copy(project, "id")},
                        {"name", json_copy(project, "name")},
                        {"closed", false},
                        {"chats", json::array()},
                        {"roots", json_copy(project, "roots")}};
}

// The result points into `groups`, so it holds only while that array and the chat's own group stay
// unchanged.
const json::object* find_chat_by_id(const json::array& groups, std::string_view id) {
    for (const auto& group : groups) {
        const auto* chats = json_array(group, "chats");
        if (!chats) continue;
        for (const auto& chat : *chats)
            if (const auto* text = json_text(chat, "id"); text && *text == id && chat.is_object())
                return &chat.get_object();
    }
    return nullptr;
}

namespace {

// The ids of the sidebar's two fixed sections.
constexpr std::string_view kPinnedId = "pinned";
constexpr std::string_view kRecentsId = "sessions";

bool is_fixed_section(std::string_view id) {
    return id == kPinnedId || id == kRecentsId;
}

// What the desktop app's settings say about the sidebar of one scope.
struct SidebarPrefs {
    const json::value* scope_groups = nullptr;  // the scope's entry of "dframe-group-scopes"
    const json::array* sections = nullptr;
    const json::array* starred = nullptr;
    const json::value* assignments = nullptr;
    const json::array* own_groups = nullptr;
};

// The scope of the session with the latest activity; of two alike, the later one.
const std::string& newest_scope(std::span<const ScopedSession> sessions) {
    // Reads the first element at once, so the list must not be empty; read_desktop_sidebar returns
    // early in that case. The result is a reference into the sessions and lives as long as they
    // do.
    const ScopedSession* newest = &sessions.front();
    for (const auto& s : sessions)
        if (whole_millis(s.session.last_activity_at) >= whole_millis(newest->session.last_activity_at)) newest = &s;
    return newest->scope;
}

SidebarPrefs sidebar_prefs(const json::value& prefs, std::string_view scope) {
    const json::value* root = prefs.is_object() ? &prefs : nullptr;
    SidebarPrefs out;
    out.scope_groups = json_member(json_member(root, "dframe-group-scopes"), scope);
    out.sections = json_array(json_member(json_member(root, "dframe-code-sections"), scope), "sections");
    out.starred = json_array(root, "starred-local-code-sessions");
    out.assignments = json_member(out.scope_groups, "assignments");
    out.own_groups = json_array(out.scope_groups, "groups");
    return out;
}

// The sessions of the scope that the sidebar shows, the latest activity first.
std::vector<const Session*> shown_sessions(std::span<const ScopedSession> sessions, std::string_view scope) {
    // Holds pointers into `sessions` instead of copies, so the caller's sessions must stay in
    // place until the groups are built.
    std::vector<const Session*> shown;
    for (const auto& s : sessions)
        if (s.scope == scope && s.session.is_archived != true && !s.session.scheduled_task_id) shown.push_back(&s.session);
    std::stable_sort(shown.begin(), shown.end(), [](const Session* a, const Session* b) {
        return whole_millis(a->last_activity_at) > whole_millis(b->last_activity_at);
    });
    return shown;
}

// Guards against an assignment to a group that the settings no longer list, which would otherwise
// open a section of its own.
bool names_own_group(const SidebarPrefs& prefs, std::string_view id) {
    if (!prefs.own_groups) return false;
    return std::any_of(prefs.own_groups->begin(), prefs.own_groups->end(), [&](const json::value& g) {
        const auto* gid = json_text(g, "id");
        return gid && *gid == id;
    });
}

// The shown sessions by the section they belong in, and the sections in the
// order of their first session.
struct SessionsBySection {
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Session*>, std::less<>> sessions;
};

// Puts each session in exactly one section. A star wins over an assignment to a group, and
// whatever has neither, or is assigned to an unknown group, goes to recents.
SessionsBySection sort_into_sections(const std::vector<const Session*>& shown, const SidebarPrefs& prefs) {
    SessionsBySection out;
    for (const Session* session : shown) {
        std::string key(kRecentsId);
        if (session->is_starred == true || json_holds_text(prefs.starred, session->session_id)) {
            key = kPinnedId;
        } else if (const auto* assigned =
                       json_text(prefs.assignments, "code:" + session->session_id);
                   assigned && names_own_group(prefs, *assigned)) {
            key = std::string(*assigned);
        }
        auto& list = out.sessions[key];
        // Must run before the push below, while an empty list still means that the section is new.
        // As the sessions arrive latest first, sections are noted in the order of their newest
        // session.
        if (list.empty()) out.order.push_back(key);
        list.push_back(session);
    }
    return out;
}

// The names of the user's own groups by id; of two with one id, the later.
std::map<std::string, std::string, std::less<>> own_group_names(const json::array* own_groups) {
    std::map<std::string, std::string, std::less<>> names;
    if (own_groups)
        for (const auto& g : *own_groups)
            if (const auto* id = json_text(g, "id"))
                if (const auto* name = json_text(g, "name")) names[std::string(*id)] = std::string(*name);
    return names;
}

// The app's sections in its order; then, where it lists none of them,
// pinned, the user's groups that hold sessions, and recents.
std::vector<Section> section_list(const SidebarPrefs& prefs, const std::vector<std::string>& used) {
    std::vector<Section> list;
    // The app's own order is taken as it stands, with fixed and own sections mixed. Entries
    // without a text id are skipped, and a "collapsed" that is not a boolean counts as open.
    if (prefs.sections) {
        for (const auto& entry : *prefs.sections) {
            const auto* id = json_text(entry, "id");
            if (!id) continue;
            const auto* collapsed = json_member(entry, "collapsed");
            const std::string_view sort = json_text_or_empty(entry, "sortBy");
            list.push_back(Section{.id = std::string(*id),
                                   .closed = collapsed && collapsed->is_bool() && collapsed->get_bool(),
                                   .by_hand = sort == "userOrder" || sort == "user_order" || sort == "manual"});
        }
    }
    auto listed = [&](std::string_view id) {
        return std::any_of(list.begin(), list.end(), [&](const Section& s) { return s.id == id; });
    };
    // From here on, sections that the app did not list are appended, so each section in `used`
    // appears and no shown session is lost. If the app lists only "g1" and `used` is "sessions",
    // "g2", the result is g1, pinned, g2, sessions. Those without chats are skipped later by
    // read_desktop_sidebar.
    if (!listed(kPinnedId)) list.push_back({.id = std::string(kPinnedId)});
    for (const auto& key : used)
        if (!is_fixed_section(key) && !listed(key)) list.push_back({.id = key});
    if (!listed(kRecentsId)) list.push_back({.id = std::string(kRecentsId)});
    return list;
}

std::string section_name(std::string_view id, const std::map<std::string, std::string, std::less<>>& names) {
    if (id == kPinnedId) return "Pinned";
    if (id == kRecentsId) return "Recents";
    if (auto named = names.find(id); named != names.end()) return named->second;
    // Reached by a section the app lists that is no group of the user's, or by a group without a
    // name text.
    return "Section";
}

// One section as a shelf group; a section ordered by hand keeps the app's
// order and gives it as `hand`.
json::object section_group(const Section& section, std::vector<const Session*> chats, const json::value* orders,
                           std::string name) {
    // Stays empty unless the section is ordered by hand and the app saved an order for it.
    json::array hand;
    if (section.by_hand) {
        const json::array* order = json_array(orders, section.id);
        // The saved order names sessions with a "code:" prefix, so the key needs it too. `hand`
        // then stores the ids without it, the form that order_mac_chats compares with.
        order_by_hand(chats, order, [](const Session* s) { return "code:" + s->session_id; });
        if (order)
            for (const auto& entry : *order)
                if (entry.is_string() && entry.get_string().starts_with("code:"))
                    hand.emplace_back(std::string_view(entry.get_string()).substr(5));
    }
    json::array shelf_chats;
    for (const Session* session : chats) shelf_chats.push_back(desktop_chat(*session));
    return json::object{{"id", section.id},
                        {"name", std::move(name)},
                        {"closed", section.closed},
                        {"by_hand", section.by_hand},
                        {"hand", std::move(hand)},
                        {"chats", std::move(shelf_chats)}};
}

// The chats of one cached group of another computer, as shelf chats.
json::array mac_chats(const CachedMac& mac, const json::value& cached) {
    // The host goes into the id, so equal session ids on two computers stay apart. "mac" marks the
    // chat as another computer's, and the folder is null for these chats.
    json::array converted;
    if (const auto* chats = json_array(cached, "chats")) {
        for (const auto& chat : *chats) {
            converted.push_back(json::object{{"id", "mac:" + mac.host + ":" + std::string(json_text_or_empty(chat, "id"))},
                                             {"title", json_copy(chat, "title")},
                                             {"at", json_copy(chat, "at")},
                                             {"folder", nullptr},
                                             {"mac", mac.name},
                                             {"host", mac.host},
                                             {"offline", !mac.online}});
        }
    }
    return converted;
}

// The group that a cached group joins: the one of its id, else (unless it is
// a fixed section) the first other group of its name.
json::object* merge_target(json::array& groups, const json::value& cached, std::string_view id, std::string_view name) {
    // The caller passes "" for a missing id or name, so the cached group is asked again whether it
    // has a real text. Otherwise a group without an id could join one whose id is empty.
    for (auto& group : groups)
        if (const auto* gid = json_text(group, "id");
            gid && *gid == id && json_member(cached, "id") && json_member(cached, "id")->is_string())
            return &group.get_object();
    if (is_fixed_section(id)) return nullptr;
    for (auto& group : groups) {
        const auto* gid = json_text(group, "id");
        const auto* gname = json_text(group, "name");
        // Fixed sections are joined by id only, so a user's own group that happens to be called
        // "Recents" does not end up in the real one.
        if (gid && is_fixed_section(*gid)) continue;
        if (gname && *gname == name && json_text(cached, "name")) return &group.get_object();
    }
    return nullptr;
}

// Adds one computer's cached groups to `groups`: into the group each joins,
// or as a fixed section of their own. Gives back the chats that fit nowhere.
json::array merge_mac_groups(json::array& groups, const CachedMac& mac) {
    // Each cached group takes one of three ways: its chats join an existing group, it becomes a
    // new fixed section, or its chats are left over for the caller. Because fixed sections are
    // added to `groups`, the next computer's section of the same id joins them.
    json::array leftovers;
    for (const auto& cached : mac.groups) {
        const std::string id(json_text_or_empty(cached, "id"));
        const std::string name(json_text_or_empty(cached, "name"));
        json::array converted = mac_chats(mac, cached);
        if (json::object* target = merge_target(groups, cached, id, name)) {
            // `target` points into `groups`, so it is used up before anything is inserted there.
            // Only the chats are taken over; the existing group keeps its own name and closed
            // state.
            auto& chats = (*target)["chats"];
            if (!chats.is_array()) chats = json::array();
            for (auto& chat : converted) chats.get_array().push_back(std::move(chat));
            continue;
        }
        if (is_fixed_section(id)) {
            json::object made{{"id", id},
                              {"name", name},
                              {"closed", json_copy(cached, "closed")},
                              {"by_hand", false},
                              {"hand", json::array()},
                              {"chats", std::move(converted)}};
            // Pinned goes to the top and recents to the end, where the sidebar's default order has
            // them.
            if (id == kPinnedId) groups.insert(groups.begin(), std::move(made));
            else groups.push_back(std::move(made));
            continue;
        }
        for (auto& chat : converted) leftovers.push_back(std::move(chat));
    }
    return leftovers;
}

// Each group that holds another computer's chats: the latest first, or the
// group's order by hand.
void order_mac_chats(json::array& groups) {
    for (auto& value : groups) {
        auto& group = value.get_object();
        if (!has_mac_chat(group)) continue;
        auto& chats = group["chats"].get_array();
        // Groups with local chats alone never get here, so they keep the order they were built
        // with. For the rest, merging only appended the new chats, so the whole list is sorted
        // again.
        std::vector<json::value> list(chats.begin(), chats.end());
        std::stable_sort(list.begin(), list.end(),
                         [](const json::value& a, const json::value& b) { return whole_at(a) > whole_at(b); });
        // The order by hand is applied after the sort by time, and both sorts are stable. Chats
        // that the hand order does not name, such as new ones, therefore stand on top with the
        // latest first.
        const auto* by_hand = group.if_contains("by_hand");
        if (by_hand && by_hand->is_bool() && by_hand->get_bool()) {
            const auto* hand = group.if_contains("hand");
            const json::array* order = hand && hand->is_array() ? &hand->get_array() : nullptr;
            order_by_hand(list, order, [](const json::value& chat) { return after_last_colon(json_text_or_empty(chat, "id")); });
        }
        chats = json::array(list.begin(), list.end());
    }
}

}  // namespace

json::array read_desktop_sidebar(const json::value& prefs, std::span<const ScopedSession> sessions) {
    json::array groups;
    // newest_scope needs at least one session.
    if (sessions.empty()) return groups;
    const std::string& scope = newest_scope(sessions);
    const SidebarPrefs sidebar = sidebar_prefs(prefs, scope);
    SessionsBySection sorted = sort_into_sections(shown_sessions(sessions, scope), sidebar);
    const auto names = own_group_names(sidebar.own_groups);
    const json::value* orders = json_member(sidebar.scope_groups, "order");
    for (const auto& section : section_list(sidebar, sorted.order)) {
        auto found = sorted.sessions.find(section.id);
        if (found == sorted.sessions.end() || found->second.empty()) continue;
        std::vector<const Session*> chats = std::move(found->second);
        // Leaves the list empty for certain, as a moved-from vector need not be. If the settings
        // list a section twice, the second entry finds no chats and is skipped.
        found->second.clear();
        groups.push_back(section_group(section, std::move(chats), orders, section_name(section.id, names)));
    }
    return groups;
}

json::array merge_shelf_groups(json::array groups, std::span<const CachedMac> macs) {
    // Leftover groups wait here until every computer is merged. Were they added at once, a later
    // computer's group of the same name could join them and mix two computers' chats.
    std::vector<json::object> set_aside;
    for (const auto& mac : macs) {
        json::array leftovers = merge_mac_groups(groups, mac);
        if (!leftovers.empty())
            set_aside.push_back(json::object{{"id", "mac:" + mac.host},
                                             {"name", mac.name},
                                             {"closed", false},
                                             {"by_hand", false},
                                             {"hand", json::array()},
                                             {"mac", mac.name},
                                             {"chats", std::move(leftovers)}});
    }
    for (auto& group : set_aside) groups.push_back(std::move(group));
    // Runs last, when the chats of all computers are in their groups, so one pass orders them
    // together.
    order_mac_chats(groups);
    return groups;
}

std::expected<json::object, std::string> scan_claude_desktop() {
    json::array groups;
    auto folder = claude_sessions_folder();
    if (folder) {
        // Stays null when the settings file or the entry cannot be read; the sessions then fall
        // into the default sections.
        json::value prefs = nullptr;
        if (auto config = read_json_file(*folder / "claude_desktop_config.json"))
            if (const auto* found = json_member(*config, {"preferences", "epitaxyPrefs"})) prefs = *found;
        const auto sessions = read_sessions_in_parallel(list_session_files(*folder));
        groups = read_desktop_sidebar(prefs, sessions);
    }
    const auto macs = macs_cache();
    // A missing desktop folder is an error only if no computer has cached groups either. Otherwise
    // the shelf is built from the cached groups alone.
    if (!folder) {
        const bool cached = std::any_of(macs.begin(), macs.end(), [](const CachedMac& m) { return !m.groups.empty(); });
        if (!cached) return std::unexpected(std::move(folder.error()));
    }
    return json::object{{"groups", merge_shelf_groups(std::move(groups), macs)}};
}

// Adds to what earlier pages left in `groups` and `loose`, so calling it page by page keeps the
// server's order within each group. Each group must already hold a "chats" array.
void place_codex_threads(json::array& groups, json::array& loose, const json::value& page) {
    const json::array* threads = json_array(page, "data");
    if (!threads) return;
    for (const auto& thread : *threads) {
        // Only a true boolean leaves a thread out; a missing or differently typed value keeps it.
        if (const auto* ephemeral = json_member(thread, "ephemeral"); ephemeral && ephemeral->is_bool() &&
                                                                     ephemeral->get_bool())
            continue;
        std::string folder = file_url_path(json_text_or_empty(thread, "cwd"));
        // The target is looked up before the chat is made, because codex_chat takes the folder by
        // move. The pointer stays good, as only the arrays inside groups and `loose` grow here.
        json::object* target = codex_target(groups, thread, folder);
        json::object chat = codex_chat(thread, std::move(folder));
        if (target) (*target)["chats"].get_array().push_back(std::move(chat));
        else loose.push_back(std::move(chat));
    }
}

asio::awaitable<std::expected<json::object, std::string>> list_codex_threads(std::shared_ptr<EngineState> engines) {
    auto readying = codex_server_ready(engines, RpcEngine::Codex);
    auto agent = co_await std::move(readying);
    if (!agent) co_return std::unexpected(std::move(agent.error()));

    auto listing = rpc_request(*agent, "project/list", json::object{{"limit", kCodexProjectLimit}});
    auto projects = co_await std::move(listing);
    if (!projects) co_return std::unexpected(std::move(projects.error()));
    json::array groups;
    if (const auto* data = json_array(*projects, "data"))
        for (const auto& project : *data) groups.push_back(codex_project_group(project));

    json::array loose;
    json::value cursor = nullptr;
    // Follows the server's cursor, starting from null, until none comes back or the page limit is
    // reached. With 5 pages of 100 asked for each, threads beyond about 500 are left out. A failed
    // page ends the whole listing with its error, and pages already placed are dropped.
    for (int page = 0; page < kCodexThreadPages; ++page) {
        json::object params{{"sourceKinds", json::array{"cli", "vscode", "appServer"}},
                            {"archived", false},
                            {"limit", kCodexThreadPage},
                            {"sortKey", "recency_at"},
                            {"useStateDbOnly", true},
                            {"cursor", cursor}};
        auto asking = rpc_request(*agent, "thread/list", std::move(params));
        auto threads = co_await std::move(asking);
        if (!threads) co_return std::unexpected(std::move(threads.error()));
        place_codex_threads(groups, loose, *threads);
        const auto* next = json_member(*threads, "nextCursor");
        if (!next || next->is_null()) break;
        cursor = *next;
    }
    // The roots were needed to match folders on every page, so they can go only after the last
    // one.
    for (auto& group : groups) group.get_object().erase("roots");
    // Threads that matched no project share one group at the end, which is added only when there
    // are some.
    if (!loose.empty())
        groups.push_back(json::object{{"id", "chats"}, {"name", "Chats"}, {"closed", false}, {"chats", std::move(loose)}});
    co_return json::object{{"groups", std::move(groups)}};
}

std::vector<std::string> gemini_hidden_folders() {
    std::vector<std::string> hidden;
    const char* tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to "/tmp".
    hidden.push_back(tmp && *tmp == '/' ? std::string(tmp) : std::string("/tmp"));
    if (auto own = private_temp_folder()) hidden.push_back((*own / "quorvane-chat").string());
    return hidden;
}

json::object gemini_groups(const json::value& listing, std::span<const std::string> hidden) {
    std::vector<std::string> prefixes;
    for (const auto& folder : hidden) prefixes.push_back(trimmed_key(folder_key(folder)));
    json::array groups;
    // Maps a folder key to its group's index. An index stays right when `groups` grows, while a
    // pointer to a group could be left dangling.
    std::map<std::string, std::size_t, std::less<>> at_index;
    if (const auto* sessions = json_array(listing, "sessions")) {
        for (const auto& session : *sessions) {
            const std::string_view cwd = json_text_or_empty(session, "cwd");
            const std::string key = folder_key(cwd);
            if (std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return inside_key(key, p); }))
                continue;
            // Stays 0 when the time is missing or cannot be parsed.
            std::int64_t at = 0;
            if (const auto* updated = json_text(session, "updatedAt"))
                if (auto time = parse_rfc3339(*updated))
                    at = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
            auto found = at_index.find(key);
            if (found == at_index.end()) {
                // The first session of a folder opens its group, so groups stand in the order of
                // the listing. The key "home\dev\app" serves as the id and its last part, "app",
                // as the name; a key without a backslash is used whole.
                const auto slash = key.rfind('\\');
                groups.push_back(json::object{{"id", key},
                                              {"name", slash == std::string::npos ? key : key.substr(slash + 1)},
                                              {"closed", false},
                                              {"chats", json::array()}});
                found = at_index.emplace(key, groups.size() - 1).first;
            }
            std::string title = "Chat";
            if (const auto* given = json_text(session, "title"); given && !given->empty()) title = std::string(*given);
            groups[found->second].get_object()["chats"].get_array().push_back(
                json::object{{"id", json_copy(session, "sessionId")},
                             {"title", std::move(title)},
                             {"at", at},
                             {"folder", file_url_path(cwd)}});
        }
    }
    return json::object{{"groups", std::move(groups)}};
}

asio::awaitable<std::expected<json::object, std::string>> list_gemini_sessions(std::shared_ptr<EngineState> engines) {
    auto readying = codex_server_ready(engines, RpcEngine::Gemini);
    auto agent = co_await std::move(readying);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    auto asking = rpc_request(*agent, "session/list", json::object());
    auto listing = co_await std::move(asking);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    // The listing is one request without paging, and all grouping and hiding happens here on this
    // side.
    co_return gemini_groups(*listing, gemini_hidden_folders());
}

asio::awaitable<std::expected<json::object, std::string>> list_app_chats(std::shared_ptr<EngineState> engines,
                                                                        std::string kind) {
    if (kind == "claude") {
        // The scan reads files and waits for its reader threads, so it is handed to run_blocking
        // instead of running inside the coroutine. The other two kinds wait on requests and are
        // awaited directly.
        auto scan = [] { return scan_claude_desktop(); };
        co_return co_await engines->files->runtime.run_blocking(std::move(scan));
    }
    if (kind == "codex") {
        auto listing = list_codex_threads(std::move(engines));
        co_return co_await std::move(listing);
    }
    if (kind == "gemini") {
        auto listing = list_gemini_sessions(std::move(engines));
        co_return co_await std::move(listing);
    }
    co_return std::unexpected(std::string(kNoSuchAppText));
}

}  // namespace qv
