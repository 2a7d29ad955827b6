/*
 * Builds the shared sync state once at start-up and gives out small pieces of it. load_sync_state
 * reads the device record or makes a new identity, moves an older device list in if that was not
 * done yet, loads the journal, and only then constructs the Sync from these parts. With the Sync
 * built, it writes devices.json back and empties the older list. The remaining functions each take
 * the one lock they need and give back copies, so callers hold nothing afterwards.
 */
#include "sync/sync.h"

#include "sync/chat_items.h"
#include "sync/damaged.h"
#include "core/keys.h"
#include "sync/journal_file.h"
#include "util/json_member.h"
#include "util/linux_words.h"
#include "util/text.h"
#include "util/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <limits.h>
#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

// The device server of older versions listened here.
constexpr std::string_view kOlderServerPort = ":47821";
constexpr std::string_view kFallbackName = linux_words::kThisComputer;

// The buffer is one byte longer than gethostname may fill and starts zeroed, so the name ends
// properly even when it is cut short. A failed call and a blank name both give the fallback, so
// the result is not empty.
std::string computer_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::string(kFallbackName);
    std::string text(trim_unicode_whitespace(lossy_utf8(name)));
    return text.empty() ? std::string(kFallbackName) : text;
}

Cfg new_identity() {
    Cfg cfg;
    cfg.id = new_uuid();
    cfg.name = computer_name();
    return cfg;
}

// Browsers paired with older versions lived in the data-folder store
// `devices`; they move into `peers` once.
void move_older_devices(Cfg& cfg, Store& store) {
    auto remote = read_setting(store, "remote");
    const bool remote_on = remote && remote->is_bool() && remote->get_bool();
    // Taken before the loop below adds browsers to `peers`; read later, it would be true for moved
    // browsers as well.
    const bool had_peers = !cfg.peers.empty();
    // With the old port cut off, "host:47821" is stored as "host", and peer_http_address then adds
    // the present port.
    for (auto& peer : cfg.peers)
        if (peer.addr.ends_with(kOlderServerPort)) peer.addr.resize(peer.addr.size() - kOlderServerPort.size());

    auto older = read_store_file_locked(store, "devices");
    const json::value* list = older && older->is_object() ? older->get_object().if_contains("list") : nullptr;
    if (list && list->is_array()) {
        for (const auto& element : list->get_array()) {
            if (!element.is_object()) continue;
            const json::object& object = element.get_object();
            std::string id(json_text_or_empty(object, "id"));
            if (id.empty()) continue;
            // The search includes the browsers added so far, so an id that stands twice in the
            // older list is taken once, and a peer already in `peers` keeps its record.
            bool known = std::any_of(cfg.peers.begin(), cfg.peers.end(), [&](const Peer& p) { return p.id == id; });
            if (known) continue;
            Peer peer;
            peer.id = std::move(id);
            peer.name = json_text_or_empty(object, "name");
            peer.kind = std::string(kBrowserKind);
            peer.inh = json_text_or_empty(object, "hash");
            peer.added = json_integer(json_member(object, "added")).value_or(0);
            peer.seen = json_integer(json_member(object, "seen")).value_or(0);
            // With remote access off and a peer already paired, a moved browser gets no remote
            // right, although `on` becomes true below. With remote access off and no peers, it
            // gets the right, but `on` stays false.
            peer.may = May{.remote = remote_on || !had_peers, .sync = false, .work = false};
            cfg.peers.push_back(std::move(peer));
        }
    }
    cfg.on = remote_on || had_peers;
    // load_sync_state tests this mark before it calls here, and its start-up save writes the mark
    // out. It is set even when there was no older list.
    cfg.moved = true;
}

// Three outcomes are told apart: a failed read, no file at all (an empty optional inside a good
// result), and bytes that may not parse. Only a missing file leads to a new identity with nothing
// set aside.
ReadDevices read_or_make_cfg(const fs::path& path, const TokenLock& token_lock) {
    auto bytes = read_file_string(path);
    if (!bytes) {
        std::fprintf(stderr, "quorvane: sync/devices.json cannot be read (%s); it is kept aside\n",
                     bytes.error().c_str());
        // This has to come before the return: load_sync_state writes devices.json on every start,
        // and would otherwise write the new identity over the file.
        set_aside_damaged(path);
        return ReadDevices{.cfg = new_identity()};
    }
    if (!*bytes) return ReadDevices{.cfg = new_identity()};
    auto read = read_devices_json(**bytes, token_lock);
    if (!read) {
        // The reason may quote a stored value, so it stays out of the log.
        std::fprintf(stderr, "quorvane: sync/devices.json is damaged; it is kept aside\n");
        set_aside_damaged(path);
        return ReadDevices{.cfg = new_identity()};
    }
    // The start-up save writes that token empty; the locked text is kept in the copy.
    if (read->token_lost) keep_damaged_copy(path, **bytes);
    return std::move(*read);
}

}  // namespace

Sync::Sync(SyncParts parts) :
    m_data_dir(std::move(parts.data_dir)), m_home(std::move(parts.home)), m_store(std::move(parts.store)),
    m_token_lock(std::move(parts.token_lock)), m_cfg(std::move(parts.cfg)), m_index(std::move(parts.index)),
    m_chat_list_cache(make_chat_list_cache()), m_locked_tokens(std::move(parts.locked_tokens)) {}

Sync::~Sync() = default;

// Only the first handle is taken. A later call finds the pointer no longer null, changes nothing
// and gives false.
bool Sync::set_app_handle(AppContext* app) {
    AppContext* expected = nullptr;
    return m_app_handle.compare_exchange_strong(expected, app);
}

void Sync::set_peer_poke(std::function<void(const Peer&)> poke) {
    *m_peer_poke.lock() = std::move(poke);
}

void Sync::poke_peer(const Peer& peer) {
    // The function is copied and the lock let go at the end of this statement, so the poke runs
    // without the lock. Until one is installed the copy is empty and nothing happens.
    std::function<void(const Peer&)> poke = *m_peer_poke.lock();
    if (poke) poke(peer);
}

std::shared_ptr<Sync> load_sync_state(const fs::path& data_dir, StoreRef store, TokenLock token_lock, bool test_run) {
    const fs::path folder = data_dir / "sync";
    // A folder that cannot be made fails the writes into it, which say so.
    (void)make_private_folders(folder);
    // Journal files hold chat text: what a killed write left goes.
    sweep_temp_files(folder);
    ReadDevices devices = read_or_make_cfg(folder / "devices.json", token_lock);
    Cfg& cfg = devices.cfg;
    if (!cfg.moved) move_older_devices(cfg, *store);
    Index index = load_index(data_dir);

    std::optional<fs::path> home;
    const char* home_env = std::getenv("HOME");
    // Without HOME, as in a test run, `home` stays absent.
    if (home_env && !test_run) home = fs::path(home_env);

    // Taken before `store` is moved into the Sync, because emptying the older list further down
    // still needs the Store.
    Store& store_ref = *store;
    auto sync = std::make_shared<Sync>(SyncParts{.data_dir = data_dir,
                                                 .home = std::move(home),
                                                 .store = std::move(store),
                                                 .cfg = std::move(cfg),
                                                 .index = std::move(index),
                                                 .token_lock = std::move(token_lock),
                                                 .locked_tokens = std::move(devices.locked)});
    {
        // Every start writes the current form, so tokens of an older file get locked.
        auto locked = sync->cfg().lock();
        // The cfg lock is held for the save and ends with this block, so none of the steps below
        // run while holding it.
        save_devices_or_log(*sync, *locked);
    }
    // The older list was moved in and is not read again (`moved`); emptying it only drops a copy.
    if (auto emptied = save_store_file_locked(store_ref, "devices", json::object{{"list", json::array()}}); !emptied)
        std::fprintf(stderr, "quorvane: the older device list could not be emptied: %s\n", emptied.error().c_str());
    take_up_last_chat_list_save(*sync);
    remove_messages_of_removed_chats(*sync);
    return sync;
}

std::shared_ptr<Sync> load_sync_state(const fs::path& data_dir, StoreRef store, bool test_run) {
    TokenLock with_key_store{
        .lock = [](std::string_view token) { return lock_api_key(token, LockDirection::Lock); },
        .unlock = [](std::string_view bytes) { return lock_api_key(bytes, LockDirection::Unlock); },
    };
    // The TokenLock argument picks the other form, which does all the work; this one only supplies
    // the two directions of lock_api_key.
    return load_sync_state(data_dir, std::move(store), std::move(with_key_store), test_run);
}

std::pair<std::string, std::string> this_device(Sync& sync) {
    auto cfg = sync.cfg().lock();
    return {cfg->id, cfg->name};
}

json::value far_choices(Sync& sync) {
    auto cfg = sync.cfg().lock();
    json::array list;
    // Paired browsers are left out, and this device stands only under "me".
    for (const auto& peer : cfg->peers)
        if (peer.is_computer()) list.push_back(json::object{{"id", peer.id}, {"name", peer.name}, {"os", peer.os}});
    return json::object{{"me", json::object{{"id", cfg->id}, {"name", cfg->name}, {"os", kThisDeviceOs}}},
                        {"list", std::move(list)}};
}

// When serving starts, the address is in place before `serving` turns true. When it stops, the
// address goes first, so a reader may briefly see `serving` true with no address and must test the
// optional.
void set_serving(Sync& sync, std::optional<boost::asio::ip::tcp::endpoint> address) {
    const bool serving = address.has_value();
    *sync.serve_addr().lock() = std::move(address);
    sync.serving.store(serving);
}

}  // namespace qv
