// `Sync`: the shared state of device sync. It holds this device's record
// and its paired devices (devices.json), the item journal (index.json), and
// the live state that the sync task, the sync routes, the devices page and
// remote access share. Built once at start-up by load_sync_state.
//
// Lock order, where several are held: save_lock, then index, then
// known_keys, then cfg; the Store lock may be taken under any of them.
// Nothing takes index while it holds cfg. No lock is held across a wait.
#pragma once

#include "core/store.h"
#include "sync/chat_items.h"  // sync_chat_list, which the chat-list commands call
#include "sync/devices.h"
#include "sync/journal.h"
#include "sync/wake.h"
#include "util/guarded.h"
#include "util/text_keys.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace qv {

class AppContext;

// What the sync state is built from.
struct SyncParts {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> home;  // absent in a test run
    StoreRef store;
    Cfg cfg;
    Index index;
    TokenLock token_lock;
    std::map<std::string, std::string> locked_tokens;  // as read from devices.json
};

class Sync {
public:
    explicit Sync(SyncParts parts);
    ~Sync();
    Sync(const Sync&) = delete;
    Sync& operator=(const Sync&) = delete;

    const std::filesystem::path& data_dir() const { return m_data_dir; }
    // The user's home folder; files under it take part in sync only through it.
    const std::optional<std::filesystem::path>& home() const { return m_home; }
    Store& store() const { return *m_store; }
    const TokenLock& token_lock() const { return m_token_lock; }

    // This device and its paired devices. Whoever changes them calls
    // save_devices before letting go of the lock.
    Guarded<Cfg>& cfg() { return m_cfg; }
    Guarded<Index>& index() { return m_index; }
    // Held while the chat list is recorded into the journal or synced chats
    // are merged into chats.json, so that these never interleave.
    std::mutex& save_lock() { return m_save_lock; }
    // The keys of every chat and message that the main window was given or
    // saved during this run.
    Guarded<TextSet>& known_keys() { return m_known_keys; }
    // Ids of the chats answering on this device.
    Guarded<std::set<std::string>>& busy_here() { return m_busy_here; }
    // Chat id -> (device id, device name) of the computer where it is answering.
    Guarded<std::map<std::string, std::pair<std::string, std::string>>>& busy_there() { return m_busy_there; }
    // Where this computer's device server listens while it serves.
    Guarded<std::optional<boost::asio::ip::tcp::endpoint>>& serve_addr() { return m_serve_addr; }
    Guarded<std::optional<std::chrono::steady_clock::time_point>>& last_gather() { return m_last_gather; }

    std::atomic<bool> running{false};  // a sync pass is in progress
    std::atomic<bool> serving{false};  // the device server serves on the Tailscale address
    std::atomic<bool> again{true};     // the next pass gathers without the throttle
    // Wakes the sync task: a poke from a paired computer, sync_now, pairing.
    WakeSignal& wake() { return m_wake; }

    // Set once, right after start-up built the state; until then (and in
    // tools without a shell) sync emits nothing.
    AppContext* app_handle() const { return m_app_handle.load(); }
    bool set_app_handle(AppContext* app);

    // How a paired computer is poked to fetch changes at once; installed by
    // the sync task. Runs on the caller's thread and must not wait.
    void set_peer_poke(std::function<void(const Peer&)> poke);
    void poke_peer(const Peer& peer);

    // What chats.json was last built from; guarded by save_lock.
    ChatListCache& chat_list_cache() { return *m_chat_list_cache; }
    // Token -> its written locked form; guarded by the cfg lock.
    std::map<std::string, std::string>& locked_tokens() { return m_locked_tokens; }

private:
    std::filesystem::path m_data_dir;
    std::optional<std::filesystem::path> m_home;
    StoreRef m_store;
    TokenLock m_token_lock;
    Guarded<Cfg> m_cfg;
    Guarded<Index> m_index;
    std::mutex m_save_lock;
    Guarded<TextSet> m_known_keys;
    Guarded<std::set<std::string>> m_busy_here;
    Guarded<std::map<std::string, std::pair<std::string, std::string>>> m_busy_there;
    Guarded<std::optional<boost::asio::ip::tcp::endpoint>> m_serve_addr;
    Guarded<std::optional<std::chrono::steady_clock::time_point>> m_last_gather;
    std::atomic<AppContext*> m_app_handle{nullptr};
    WakeSignal m_wake;
    Guarded<std::function<void(const Peer&)>> m_peer_poke;
    ChatListCachePtr m_chat_list_cache;
    std::map<std::string, std::string> m_locked_tokens;
};

// What this device tells other devices it runs on.
inline constexpr std::string_view kThisDeviceOs = "linux";

// Builds the state from sync/devices.json and sync/index.json, making a new
// identity or an empty journal for what is missing or unreadable (the
// unreadable file is kept aside first), then writes devices.json anew, its
// tokens locked with `token_lock`. Cannot fail. A test run syncs no files of
// the home folder. The first form locks tokens with the API-key store's key,
// which may wait for the desktop's keeper.
[[nodiscard]] std::shared_ptr<Sync> load_sync_state(const std::filesystem::path& data_dir, StoreRef store,
                                                    bool test_run);
[[nodiscard]] std::shared_ptr<Sync> load_sync_state(const std::filesystem::path& data_dir, StoreRef store,
                                                    TokenLock token_lock, bool test_run = false);

// Where the device server serves (none: it stopped), and the serving mark
// that lets sync passes and pokes run.
void set_serving(Sync& sync, std::optional<boost::asio::ip::tcp::endpoint> address);

// This device's id and name. Takes the cfg lock: never call it holding it.
[[nodiscard]] std::pair<std::string, std::string> this_device(Sync& sync);

// {"me": {"id", "name", "os"}, "list": [{"id", "name", "os"} of every paired computer]}.
[[nodiscard]] json::value far_choices(Sync& sync);

}  // namespace qv
