// Where the news of every answer leaves the backend: the `reply` event to
// every window, and the approval cards still waiting for the user kept in
// memory, so that a device that connects later can show and answer them.
#pragma once

#include "core/app_context.h"
#include "core/news.h"
#include "util/async_mutex.h"
#include "util/cancel.h"
#include "util/json.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class Sync;

struct KeptCard {
    std::string pane;
    json::object card;
};

// Who gets the lines of voice typing: this computer's main window, or the
// paired device on one socket connection.
struct VoiceOwner {
    bool device = false;
    std::uint64_t connection = 0;
};

// While the device server serves: its addresses and what stops it.
struct ServingRecord {
    std::string http;   // "http://{tailscale address}:8797"
    std::string note;   // why there is no https address; empty when nothing needs saying
    std::optional<std::string> https;  // once Tailscale publishes the server
    boost::asio::ip::tcp::endpoint addr;  // the Tailscale address with the port
    CancelToken stop_token;  // cancelled: every listener of this start stops
};

// One open device connection.
struct DeviceSocket {
    std::string device_id;
    // Queues one frame's text; false once the connection's queue is closed.
    std::function<bool(std::string frame)> send;
    CancelToken cancel;  // cancelled: the connection ends
};

// The one merged chat list that devices are shown, kept in memory while the
// device server serves.
struct DeviceChatView {
    std::vector<std::string> order;  // chat ids, as devices list them
    std::map<std::string, json::value, std::less<>> chats;
    json::value live = json::array();  // what the main window last reported as answering
};

// The open pairing code, when there is one, and the wrong tries against it.
struct PairingSlot {
    struct Code {
        std::string digits;
        std::chrono::steady_clock::time_point deadline;
    };
    std::optional<Code> code;
    std::uint32_t wrong = 0;
};

// The remote side's shared record; the device sockets join it with remote access.
struct RemoteState {
    std::mutex waiting_cards_lock;
    std::map<std::string, KeptCard, std::less<>> waiting_cards;
    // Set at start-up; the voice lines of this computer go to its main window.
    Shell* shell = nullptr;
    std::mutex voice_owner_lock;
    VoiceOwner voice_owner;

    // Remote access. Lock order: serving_lock before pairing_lock, the Sync
    // lock and problem_lock; the others are never held together.
    AppContext* app = nullptr;
    std::shared_ptr<Sync> sync;
    std::mutex serving_lock;
    std::optional<ServingRecord> serving;
    std::mutex problem_lock;
    std::optional<std::string> problem;  // why the last start failed
    AsyncMutex start_lock;               // one start at a time, held across its waits
    std::mutex device_sockets_lock;
    std::map<std::uint64_t, DeviceSocket> device_sockets;
    std::atomic<std::uint64_t> next_connection{1};
    // Absent until first used after a start of the device server. Lock
    // order: device_view_lock before the Store lock.
    std::mutex device_view_lock;
    std::optional<DeviceChatView> device_view;
    std::mutex pairing_lock;
    PairingSlot pairing;
    // By the SHA-256 hex of the ticket; memory only.
    struct Ticket {
        std::string computer;  // the id of the computer that asked for it
        std::chrono::steady_clock::time_point deadline;
    };
    std::mutex tickets_lock;
    std::map<std::string, Ticket, std::less<>> tickets;
    // This tailnet's own name domain ("tail1234.ts.net"), learnt from
    // Tailscale's status; empty until then, when only addresses count.
    std::mutex tailnet_domain_lock;
    std::string tailnet_domain;
};

// The text of the push {"ev": name, "data": value}.
[[nodiscard]] std::string socket_event_frame(std::string_view name, const json::value& value);

// Queues one event on every open device connection but `excepted`; the
// frame is written once for all. Never waits for a device.
void push_socket_event(RemoteState& remote, std::string_view name, const json::value& value,
                       std::optional<std::uint64_t> excepted = std::nullopt);

// Queues one event on a single device connection; nothing when it has ended.
void push_to_connection(RemoteState& remote, std::uint64_t connection, std::string_view name,
                        const json::value& value);

// Keeps or drops the envelope's waiting card, then emits it as "reply" to
// every window and pushes it to every device. Never waits for either.
void relay_news(AppContext& app, json::value envelope);

// A sink that relays each envelope {pane, news} or {pane, end}.
[[nodiscard]] NewsSink relay_sink(AppContext& app);

// Makes that device (or, without one, this computer) the owner of voice typing.
[[nodiscard]] std::weak_ptr<RemoteState> set_voice_owner(const std::shared_ptr<RemoteState>& remote, bool device,
                                                         std::uint64_t connection);

// Whether the device on that connection owns voice typing; a device socket
// hands on a chunk or an end only then.
[[nodiscard]] bool voice_owned_by(RemoteState& remote, std::uint64_t connection);

// Gives voice typing back to this computer when that connection owns it;
// true when it did.
[[nodiscard]] bool clear_voice_owner(RemoteState& remote, std::uint64_t connection);

// Sends one voice line to the owner: the event "voice" to the main window, or
// the push {"ev": "voice", "data": value} to the owning device's socket
// (nothing when it is not connected, or the record is gone).
void voice_to_devices(const std::weak_ptr<RemoteState>& remote, const json::value& value);

// A copy of the kept card of that change, or null.
[[nodiscard]] json::value waiting_card_record(RemoteState& remote, std::string_view id);

}  // namespace qv
