/*
 * Fans each news envelope out to the windows and the open device sockets, after updating the map
 * of cards that still wait for the user. Voice lines take a separate path, to the single owner
 * recorded in the remote state. Cards, sockets and the voice owner each have their own mutex, and
 * no function here holds two of them at once.
 */
#include "answer/relay.h"

namespace qv {

namespace {

void keep_waiting_card(RemoteState& remote, const json::value& envelope) {
    const auto* object = envelope.if_object();
    if (!object) return;
    std::string pane;
    if (const auto* named = object->if_contains("pane"); named && named->is_string())
        pane = std::string(named->get_string());

    std::lock_guard guard(remote.waiting_cards_lock);
    if (object->contains("end")) {
        // Without a pane name `pane` is empty here, and the erase would drop the cards kept under
        // an empty pane.
        const auto* named = object->if_contains("pane");
        if (!named || !named->is_string()) return;
        std::erase_if(remote.waiting_cards, [&](const auto& entry) { return entry.second.pane == pane; });
        return;
    }
    const auto* news = object->if_contains("news");
    if (!news || !news->is_object()) return;
    const auto* change = news->get_object().if_contains("change");
    if (!change || !change->is_object()) return;
    const auto& card = change->get_object();
    const auto* id = card.if_contains("id");
    if (!id || !id->is_string()) return;
    const std::string key(id->get_string());
    // A change "c1" with state "waiting" is stored or replaced under "c1"; a later one with
    // another state erases it. A change with no state leaves the kept card as it was.
    const auto* state = card.if_contains("state");
    if (state && state->is_string() && state->get_string() == "waiting") {
        // Kept whole: a card's `manual` tells every device that only a click answers it.
        remote.waiting_cards.insert_or_assign(key, KeptCard{std::move(pane), card});
    } else if (state) {
        remote.waiting_cards.erase(key);
    }
}

}  // namespace

std::string socket_event_frame(std::string_view name, const json::value& value) {
    return write_json(json::object{{"ev", name}, {"data", value}});
}

void push_socket_event(RemoteState& remote, std::string_view name, const json::value& value,
                       std::optional<std::uint64_t> excepted) {
    // Held across every send, so a `send` must not call back into these push functions: the mutex
    // is not recursive.
    std::lock_guard guard(remote.device_sockets_lock);
    if (remote.device_sockets.empty()) return;
    const std::string frame = socket_event_frame(name, value);
    for (auto& [connection, socket] : remote.device_sockets)
        // A socket that takes no more is closing; its own reader drops it.
        if (connection != excepted && socket.send) (void)socket.send(frame);
}

void push_to_connection(RemoteState& remote, std::uint64_t connection, std::string_view name,
                        const json::value& value) {
    std::lock_guard guard(remote.device_sockets_lock);
    auto found = remote.device_sockets.find(connection);
    if (found != remote.device_sockets.end() && found->second.send)
        (void)found->second.send(socket_event_frame(name, value));  // as above
}

void relay_news(AppContext& app, json::value envelope) {
    auto remote = app.state<RemoteState>();
    // The card is kept before anyone hears of it, so a receiver that asks for it at once finds it.
    // Without a remote state the windows still get the event.
    if (remote) keep_waiting_card(*remote, envelope);
    app.shell().emit("reply", envelope);
    if (remote) push_socket_event(*remote, "reply", envelope);
}

NewsSink relay_sink(AppContext& app) {
    // The sink holds `app` by reference, so `app` must outlive it.
    return [&app](json::value envelope) { relay_news(app, std::move(envelope)); };
}

json::value waiting_card_record(RemoteState& remote, std::string_view id) {
    std::lock_guard guard(remote.waiting_cards_lock);
    if (auto found = remote.waiting_cards.find(id); found != remote.waiting_cards.end()) return found->second.card;
    return nullptr;
}

std::weak_ptr<RemoteState> set_voice_owner(const std::shared_ptr<RemoteState>& remote, bool device,
                                           std::uint64_t connection) {
    std::lock_guard guard(remote->voice_owner_lock);
    remote->voice_owner = VoiceOwner{.device = device, .connection = device ? connection : 0};
    return remote;
}

bool voice_owned_by(RemoteState& remote, std::uint64_t connection) {
    std::lock_guard guard(remote.voice_owner_lock);
    // The `device` flag counts too: when this computer owns the voice, `connection` is 0 and names
    // no socket.
    return remote.voice_owner.device && remote.voice_owner.connection == connection;
}

void voice_to_devices(const std::weak_ptr<RemoteState>& weak, const json::value& value) {
    auto remote = weak.lock();
    if (!remote) return;
    // Copied out so that the owner lock is free before the socket lock is taken; a line already on
    // its way may still reach the previous owner.
    VoiceOwner owner;
    {
        std::lock_guard guard(remote->voice_owner_lock);
        owner = remote->voice_owner;
    }
    if (!owner.device) {
        if (remote->shell) remote->shell->emit_to("main", "voice", value);
        return;
    }
    push_to_connection(*remote, owner.connection, "voice", value);
}

bool clear_voice_owner(RemoteState& remote, std::uint64_t connection) {
    std::lock_guard guard(remote.voice_owner_lock);
    // With connection 7 as owner, a call for 5 returns false and changes nothing, so a socket that
    // ends cannot take the voice from another.
    if (!remote.voice_owner.device || remote.voice_owner.connection != connection) return false;
    remote.voice_owner = VoiceOwner{};
    return true;
}

}  // namespace qv
