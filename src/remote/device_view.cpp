/*
 * Keeps the chat list that devices see in memory, as records by id, an order of ids and the "live"
 * value. The first access builds it from the stored "chats"; after that, deltas from this
 * computer's window and from devices are merged in, and readers get copies. A device's delta first
 * passes keep_approval_mode, so that it cannot raise a chat to "full" itself. The functions that
 * take the RemoteState from outside hold device_view_lock from start to end.
 */
#include "remote/device_view.h"

#include "core/app.h"
#include "core/store.h"
#include "util/json_member.h"

#include <algorithm>
#include <set>
#include <utility>

namespace qv {

namespace {

// The text id of a chat record, or none.
std::optional<std::string_view> chat_id(const json::value& chat) {
    // The view points into the chat's own string, so it must not outlive the record.
    const json::string* id = json_text(chat, "id");
    return id ? std::optional<std::string_view>(*id) : std::nullopt;
}

// The view, built from the stored chat list on first use. The caller holds
// device_view_lock; the Store lock is taken after it, only here.
DeviceChatView& view_of(RemoteState& remote) {
    if (!remote.device_view) {
        json::value stored;
        if (remote.app) {
            if (auto app = remote.app->state<App>(); app && app->store)
                stored = read_store_file_locked(*app->store, "chats").value_or(nullptr);
        }
        // With no app, no store or nothing readable the view starts empty and still counts as
        // built; the file is read again only after reset_device_view.
        remote.device_view = build_device_view(stored);
    }
    return *remote.device_view;
}

void take_chats(DeviceChatView& view, const json::array& chats) {
    for (const auto& chat : chats) {
        const auto id = chat_id(chat);
        if (!id) continue;
        auto known = view.chats.find(*id);
        if (known == view.chats.end()) {
            // Each new chat goes to the very front, so b and then c on top of [a] give [c, b, a].
            // A known chat keeps its place, and its record is replaced whole, not field by field.
            view.order.insert(view.order.begin(), std::string(*id));
            view.chats.emplace(std::string(*id), chat);
        } else {
            known->second = chat;
        }
    }
}

void take_gone(DeviceChatView& view, const json::array& gone) {
    for (const auto& id : gone) {
        if (!id.is_string()) continue;
        const std::string_view text = id.get_string();
        if (auto known = view.chats.find(text); known != view.chats.end()) view.chats.erase(known);
        // Taken out of both containers, so that order and chats keep naming the same ids.
        std::erase(view.order, text);
    }
}

// Chats the reporter did not list stay on top, in their own order.
void take_order(DeviceChatView& view, const json::array& order) {
    // Views into the delta's own texts, which outlive this call.
    std::vector<std::string_view> given;
    std::set<std::string_view> named;
    for (const auto& id : order) {
        if (!id.is_string()) continue;
        const std::string_view text = id.get_string();
        // Unknown ids and repeats are skipped; the first mention decides the place.
        if (!view.chats.contains(text) || !named.insert(text).second) continue;
        given.push_back(text);
    }
    if (given.empty()) return;
    std::vector<std::string> next;
    next.reserve(view.order.size());
    // With [n, a, b, c] and a given order of [c, a], n and b are kept first and the result is [n,
    // b, c, a].
    for (auto& id : view.order)
        if (!named.contains(id)) next.push_back(std::move(id));
    for (const auto id : given) next.emplace_back(id);
    view.order = std::move(next);
}

// The sequence matters: new chats come first so that "order" can name them, and "gone" comes
// before "order" so that a removed chat is not listed again. A chat in both "chats" and "gone"
// ends up gone.
void merge(DeviceChatView& view, const json::object& delta, bool from_pc) {
    if (const auto* chats = json_array(delta, "chats")) take_chats(view, *chats);
    if (const auto* gone = json_array(delta, "gone")) take_gone(view, *gone);
    if (const auto* order = json_array(delta, "order")) take_order(view, *order);
    // Only this computer's window knows which answers run.
    if (from_pc) {
        // A delta without "live" leaves the last value standing.
        if (const auto* live = delta.if_contains("live")) view.live = *live;
    }
}

bool asks_full(const json::value* approve) {
    return approve && approve->is_string() && approve->get_string() == "full";
}

// True when the chat's mode was put back.
bool keep_approval_mode(const DeviceChatView& view, json::value& chat) {
    auto* object = chat.if_object();
    if (!object || !asks_full(object->if_contains("approve"))) return false;
    const auto id = chat_id(chat);
    // A chat without an id is left as it is; take_chats skips it later, so it never reaches the
    // view.
    if (!id) return false;
    auto known = view.chats.find(*id);
    const json::object* record = known == view.chats.end() ? nullptr : known->second.if_object();
    const json::value* kept = record ? record->if_contains("approve") : nullptr;
    // A chat that is already "full" in the view may stay so.
    if (asks_full(kept)) return false;
    // Otherwise the view's own mode returns, or the field goes when the view has none, as with a
    // chat new to it. stable_erase keeps the other keys in their order.
    if (kept) (*object)["approve"] = *kept;
    else object->stable_erase("approve");
    return true;
}

}  // namespace

DeviceChatView build_device_view(const json::value& stored) {
    DeviceChatView view;
    const auto* list = stored.if_array();
    if (!list) return view;
    for (const auto& chat : *list) {
        const auto id = chat_id(chat);
        if (!id) continue;
        // When an id occurs twice, the later record wins but keeps the place of the first.
        auto [entry, added] = view.chats.insert_or_assign(std::string(*id), chat);
        if (added) view.order.push_back(entry->first);
    }
    return view;
}

void apply_chat_delta(RemoteState& remote, const json::value& delta, bool from_pc) {
    std::lock_guard guard(remote.device_view_lock);
    DeviceChatView& view = view_of(remote);
    if (const auto* object = delta.if_object()) merge(view, *object, from_pc);
}

json::array apply_device_delta(RemoteState& remote, json::value& delta) {
    std::lock_guard guard(remote.device_view_lock);
    DeviceChatView& view = view_of(remote);
    auto* object = delta.if_object();
    if (!object) return {};
    // Checked against the view as it was before this delta: were the merge first, "full" would
    // already be in the view and pass. The delta is changed in place, so the caller sees the
    // corrected chats too.
    json::array put_back;
    if (auto* chats = object->if_contains("chats"); chats && chats->is_array())
        for (auto& chat : chats->get_array())
            if (keep_approval_mode(view, chat)) put_back.push_back(chat);
    merge(view, *object, false);
    return put_back;
}

DeviceViewCopy device_view_for_load(RemoteState& remote) {
    std::lock_guard guard(remote.device_view_lock);
    const DeviceChatView& view = view_of(remote);
    DeviceViewCopy copy{.chats = {}, .live = view.live};
    copy.chats.reserve(view.order.size());
    // The order list decides the sequence; an id without a record is left out.
    for (const auto& id : view.order)
        if (auto chat = view.chats.find(id); chat != view.chats.end()) copy.chats.push_back(chat->second);
    return copy;
}

json::value device_view_chat(RemoteState& remote, std::string_view id) {
    std::lock_guard guard(remote.device_view_lock);
    const DeviceChatView& view = view_of(remote);
    auto chat = view.chats.find(id);
    // A copy, so the caller needs no lock afterwards; an unknown id gives null.
    return chat == view.chats.end() ? json::value(nullptr) : chat->second;
}

void reset_device_view(RemoteState& remote) {
    std::lock_guard guard(remote.device_view_lock);
    // Only drops the view; the next access builds it anew from the store.
    remote.device_view.reset();
}

}  // namespace qv
