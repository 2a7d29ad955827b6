// This device's record and the devices paired with it, as devices.json in
// the sync folder holds them. Tokens that other devices present are kept
// only as SHA-256 digests (`inh`, `web`); the token this device presents to
// a computer (`out`) is written only locked, never in the clear.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class Sync;

// What this device lets a paired device do.
struct May {
    bool remote = false;  // use the remote page and its live connection
    bool sync = true;     // sync through /sync
    bool work = false;    // run chats here through /work
};

inline constexpr std::string_view kBrowserKind = "browser";

// One paired device: a phone or browser (`kind` "browser") or another computer.
struct Peer {
    std::string id;
    std::string name;
    std::string kind;
    std::string os;
    May may;
    std::int64_t added = 0;   // seconds since the epoch
    std::int64_t seen = 0;    // seconds since the epoch
    std::vector<std::string> web;  // digests of browser sessions a computer opened here, newest first
    std::string addr;         // a computer's device server, "ip:port"
    std::string out;          // the token this device presents to that computer
    std::string inh;          // digest of the token that device presents here
    std::uint64_t cursor = 0;
    std::uint64_t sent = 0;
    std::int64_t last = 0;    // milliseconds since the epoch
    std::string err;
    std::uint64_t get = 0;
    bool ok = false;
    // In memory only, never written: how far this run took that computer's
    // journal into its own. Ahead of `cursor` while the journal that holds
    // those pages is not on disk yet, so that a round goes on from here
    // while devices.json never names a cursor past what the disk keeps.
    std::uint64_t taken = 0;

    bool is_computer() const { return kind != kBrowserKind; }
};

// A folder chosen for sync on this device.
struct Place {
    std::string path;
    bool on = false;
    bool full = false;
};

// This device and everything paired with it: the root of devices.json.
struct Cfg {
    std::string id;
    std::string name;
    std::vector<Peer> peers;
    std::map<std::string, Place> places;  // by folder id, written in key order
    bool brain = true;
    std::vector<json::value> kept;  // conflict copies, newest first
    bool on = false;     // remote access switch
    bool moved = false;  // the older device list has been moved in
};

// Locks and unlocks the `out` tokens with the key store's key. An empty
// function, or one that fails, leaves the token unwritten (or unread).
struct TokenLock {
    std::function<std::expected<std::string, std::string>(std::string_view)> lock;
    std::function<std::expected<std::string, std::string>(std::string_view)> unlock;
};

// Gives the text written for a token: "locked:" and the Base64 of the
// locked bytes, or empty when it cannot be locked.
using LockedForm = std::function<std::string(std::string_view token)>;

// The written form of `token` locked now with `token_lock`.
[[nodiscard]] std::string lock_token(std::string_view token, const TokenLock& token_lock);

// devices.json as written: indented by two spaces, fields in their order,
// the optional ones of Peer left out when empty.
[[nodiscard]] std::string devices_json_text(const Cfg& cfg, const LockedForm& locked_form);

struct ReadDevices {
    Cfg cfg;
    // A locked token could not be unlocked and was read as empty.
    bool token_lost = false;
    // Each token read locked, with the text it was read from, so that it
    // can be written again without the key store.
    std::map<std::string, std::string> locked;
};

// Reads devices.json. Unknown keys are skipped; a key twice in one object,
// a missing required key or a value of the wrong type refuses the file.
[[nodiscard]] std::expected<ReadDevices, std::string> read_devices_json(std::string_view text,
                                                                        const TokenLock& token_lock);

// {"remote", "sync", "work"}.
[[nodiscard]] json::value may_json(const May& may);

// Refreshes the paired-Macs list and writes sync/devices.json. The caller
// holds the cfg lock and passes the record it guards.
[[nodiscard]] std::expected<void, std::string> save_devices(Sync& sync, const Cfg& cfg);

// save_devices where the records in memory stand whether or not the file
// is written: a failure is logged, with `what` changed when given, and the
// next save writes them.
void save_devices_or_log(Sync& sync, const Cfg& cfg, std::string_view what = {});

// (host, name) of every paired computer that is a Mac, as the last
// save_devices found them; the user's other Macs are reached over ssh.
// Both texts are kept copies (intern_text).
[[nodiscard]] std::vector<std::pair<std::string_view, std::string_view>> paired_macs();

// 1 to 99 ASCII letters, digits, "-", "." and "_", not starting with "-" or ".".
[[nodiscard]] bool valid_host_name(std::string_view text);

}  // namespace qv
