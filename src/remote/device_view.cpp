#include "remote/device_view.h"

#include "core/app.h"
#include "core/store.h"

#include <algorithm>
#include <set>
#include <utility>

namespace qv {

namespace {

// The text id of a chat record, or none.
std::optional<std::string_view> chat_id(const json::value& chat) {
    const auto* object = chat.if_object();
    if (!object) return std::nullopt;
    const auto* id = object->if_contains("id");
    if (!id || !id->is_string()) return std::nullopt;
    return std::string_view(id->get_string());
}

const json::array* array_of(const json::object& delta, std::string_view key) {
    const auto* member = delta.if_contains(key);
    return member ? member->if_array() : nullptr;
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
        if (!view.chats.contains(text) || !named.insert(text).second) continue;
        given.push_back(text);
    }
    if (given.empty()) return;
    std::vector<std::string> next;
    next.reserve(view.order.size());
    for (auto& id : view.order)
        if (!named.contains(id)) next.push_back(std::move(id));
    for (const auto id : given) next.emplace_back(id);
    view.order = std::move(next);
}

}  // namespace

DeviceChatView build_device_view(const json::value& stored) {
    DeviceChatView view;
    const auto* list = stored.if_array();
    if (!list) return view;
    for (const auto& chat : *list) {
        const auto id = chat_id(chat);
        if (!id) continue;
        auto [entry, added] = view.chats.insert_or_assign(std::string(*id), chat);
        if (added) view.order.push_back(entry->first);
    }
    return view;
}

void apply_chat_delta(RemoteState& remote, const json::value& delta, bool from_pc) {
    std::lock_guard guard(remote.device_view_lock);
    DeviceChatView& view = view_of(remote);
    const auto* object = delta.if_object();
    if (!object) return;
    if (const auto* chats = array_of(*object, "chats")) take_chats(view, *chats);
    if (const auto* gone = array_of(*object, "gone")) take_gone(view, *gone);
    if (const auto* order = array_of(*object, "order")) take_order(view, *order);
    // Only this computer's window knows which answers run.
    if (from_pc) {
        if (const auto* live = object->if_contains("live")) view.live = *live;
    }
}

DeviceViewCopy device_view_for_load(RemoteState& remote) {
    std::lock_guard guard(remote.device_view_lock);
    const DeviceChatView& view = view_of(remote);
    DeviceViewCopy copy{.chats = {}, .live = view.live};
    copy.chats.reserve(view.order.size());
    for (const auto& id : view.order)
        if (auto chat = view.chats.find(id); chat != view.chats.end()) copy.chats.push_back(chat->second);
    return copy;
}

json::value device_view_chat(RemoteState& remote, std::string_view id) {
    std::lock_guard guard(remote.device_view_lock);
    const DeviceChatView& view = view_of(remote);
    auto chat = view.chats.find(id);
    return chat == view.chats.end() ? json::value(nullptr) : chat->second;
}

void reset_device_view(RemoteState& remote) {
    std::lock_guard guard(remote.device_view_lock);
    remote.device_view.reset();
}

}  // namespace qv
