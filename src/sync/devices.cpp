/*
 * Converts the device configuration to the text of devices.json and back. A peer's token is in the
 * clear in memory and carries a "locked:" form on disk: read_devices_json unlocks it and hands
 * back the form it came from, while save_devices writes forms from the cache in Sync and locks
 * only tokens missing there. Each save also rebuilds the list of paired Macs, which lives behind
 * its own mutex and which paired_macs copies out.
 */
#include "sync/devices.h"

#include "core/store.h"
#include "sync/sync.h"
#include "util/base64.h"
#include "util/intern_text.h"
#include "util/json_read.h"
#include "util/text.h"


#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>

namespace qv {

namespace {

// Marks a stored token as locked; the rest of the text is base64. A stored token without it is
// taken as clear text.
constexpr std::string_view kLockedPrefix = "locked:";
constexpr std::size_t kMaxHostNameChars = 99;
constexpr unsigned kMaxPort = 65535;

}  // namespace

// These specializations have to be declared before the code that uses them: Peer reads its `may`
// through the one for May, the map reads its values through the one for Place, and read_cfg needs
// them in turn.
template <>
struct JsonRead<May> {
    static std::expected<May, std::string> read(const json::value& value) {
        return read_record<May>(value, "May", [](RecordReader& r, May& may) {
            r.field("remote", may.remote, Presence::Optional);
            r.field("sync", may.sync, Presence::Optional);
            r.field("work", may.work, Presence::Optional);
        });
    }
};

template <>
struct JsonRead<Peer> {
    static std::expected<Peer, std::string> read(const json::value& value) {
        return read_record<Peer>(value, "Peer", [](RecordReader& r, Peer& peer) {
            r.field("id", peer.id, Presence::Required);
            r.field("name", peer.name, Presence::Required);
            r.field("kind", peer.kind, Presence::Optional);
            r.field("os", peer.os, Presence::Optional);
            r.field("may", peer.may, Presence::Optional);
            r.field("added", peer.added, Presence::Optional);
            r.field("seen", peer.seen, Presence::Optional);
            r.field("web", peer.web, Presence::Optional);
            r.field("addr", peer.addr, Presence::Optional);
            r.field("out", peer.out, Presence::Optional);
            r.field("inh", peer.inh, Presence::Optional);
            r.field("cursor", peer.cursor, Presence::Optional);
            r.field("sent", peer.sent, Presence::Optional);
            r.field("last", peer.last, Presence::Optional);
            r.field("err", peer.err, Presence::Optional);
            r.field("get", peer.get, Presence::Optional);
            r.field("ok", peer.ok, Presence::Optional);
        });
    }
};

template <>
struct JsonRead<Place> {
    static std::expected<Place, std::string> read(const json::value& value) {
        return read_record<Place>(value, "Place", [](RecordReader& r, Place& place) {
            r.field("path", place.path, Presence::Required);
            r.field("on", place.on, Presence::Required);
            r.field("full", place.full, Presence::Required);
        });
    }
};

template <>
struct JsonRead<std::map<std::string, Place>> {
    // One unreadable place fails the whole map, so a damaged entry is never dropped silently.
    static std::expected<std::map<std::string, Place>, std::string> read(const json::value& value) {
        if (!value.is_object()) return std::unexpected(invalid_type_text(value, "a map"));
        std::map<std::string, Place> places;
        for (const auto& member : value.get_object()) {
            auto place = JsonRead<Place>::read(member.value());
            if (!place) return std::unexpected(std::move(place.error()));
            places.emplace(std::string(member.key()), std::move(*place));
        }
        return places;
    }
};

namespace {

std::expected<Cfg, std::string> read_cfg(const json::value& value) {
    return read_record<Cfg>(value, "Cfg", [](RecordReader& r, Cfg& cfg) {
        r.field("id", cfg.id, Presence::Required);
        r.field("name", cfg.name, Presence::Required);
        r.field("peers", cfg.peers, Presence::Optional);
        r.field("places", cfg.places, Presence::Optional);
        r.field("brain", cfg.brain, Presence::Optional);
        r.field("kept", cfg.kept, Presence::Optional);
        r.field("on", cfg.on, Presence::Optional);
        r.field("moved", cfg.moved, Presence::Optional);
    });
}

// Gives nothing when a locked token cannot be recovered: broken base64, no unlock function, a
// refused unlock, or bytes that are not UTF-8. An empty stored text comes back as an empty token,
// so a peer without a token does not count as one whose token was lost.
std::optional<std::string> unlocked_out(std::string_view stored, const TokenLock& token_lock) {
    if (!stored.starts_with(kLockedPrefix)) return std::string(stored);  // an older file's clear token
    auto bytes = base64_decode(stored.substr(kLockedPrefix.size()));
    if (!bytes || !token_lock.unlock) return std::nullopt;
    auto token = token_lock.unlock(*bytes);
    if (!token || !is_valid_utf8(*token)) return std::nullopt;
    return std::move(*token);
}

// Empty `kind`, `os` and `web` and zero `added` and `seen` are left out; the reader takes these
// members as optional, so they may be missing. The other members are written even when empty.
json::value peer_json(const Peer& peer, const LockedForm& locked_form) {
    json::object o;
    o["id"] = peer.id;
    o["name"] = peer.name;
    if (!peer.kind.empty()) o["kind"] = peer.kind;
    if (!peer.os.empty()) o["os"] = peer.os;
    o["may"] = may_json(peer.may);
    if (peer.added != 0) o["added"] = peer.added;
    if (peer.seen != 0) o["seen"] = peer.seen;
    if (!peer.web.empty()) {
        json::array web;
        for (const auto& entry : peer.web) web.emplace_back(entry);
        o["web"] = std::move(web);
    }
    o["addr"] = peer.addr;
    // Never in the clear: empty when it cannot be locked.
    o["out"] = peer.out.empty() ? std::string() : locked_form(peer.out);
    o["inh"] = peer.inh;
    o["cursor"] = peer.cursor;
    o["sent"] = peer.sent;
    o["last"] = peer.last;
    o["err"] = peer.err;
    o["get"] = peer.get;
    o["ok"] = peer.ok;
    return o;
}

// The host of "host:port" when the part after the one colon is a port.
std::string host_of(std::string_view addr) {
    auto colon = addr.find(':');
    // An address with two or more colons, such as "fe80::1", has no port that can be told apart,
    // so it is returned whole.
    if (colon == addr.npos || addr.find(':', colon + 1) != addr.npos) return std::string(addr);
    std::string_view port = addr.substr(colon + 1);
    // from_chars accepts no plus sign, so a single leading one is dropped first.
    if (port.starts_with('+')) port.remove_prefix(1);
    unsigned number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // "studio:8123" gives "studio", but "studio:99999" stays whole because the number is above
    // 65535. save_devices then leaves that peer out of the Mac list, since valid_host_name refuses
    // the colon.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || number > kMaxPort)
        return std::string(addr);
    return std::string(addr.substr(0, colon));
}

// The name decides only when no `os` is known: "Mac mini" with an empty `os` counts, while the
// same name with another `os` does not.
bool is_mac(const Peer& peer) {
    if (!peer.is_computer()) return false;
    if (peer.os == "mac") return true;
    return peer.os.empty() && to_lower(peer.name).find("mac") != std::string::npos;
}

// Guards s_macs, which save_devices replaces whole and paired_macs copies.
std::mutex s_macs_lock;
std::vector<std::pair<std::string_view, std::string_view>> s_macs;

}  // namespace

// Accepts 1 to 99 ASCII letters, digits, '-', '.' and '_', not starting with '-' or '.'. The
// ranges are spelled out, so the locale has no influence.
bool valid_host_name(std::string_view text) {
    if (text.empty() || text.size() > kMaxHostNameChars || text.front() == '-' || text.front() == '.') return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

json::value may_json(const May& may) {
    return json::object{{"remote", may.remote}, {"sync", may.sync}, {"work", may.work}};
}

// An empty result means there is no locked form: the token was empty, no lock function is set, or
// locking failed. Callers must not take it for a form worth keeping.
std::string lock_token(std::string_view token, const TokenLock& token_lock) {
    if (token.empty() || !token_lock.lock) return {};
    auto locked = token_lock.lock(token);
    if (!locked) return {};
    return std::string(kLockedPrefix) + base64_encode(*locked);
}

// Locking is left to `locked_form`, so this function needs neither Sync nor the token lock. Peers
// keep their order from `cfg`.
std::string devices_json_text(const Cfg& cfg, const LockedForm& locked_form) {
    json::object root;
    root["id"] = cfg.id;
    root["name"] = cfg.name;
    json::array peers;
    for (const auto& peer : cfg.peers) peers.push_back(peer_json(peer, locked_form));
    root["peers"] = std::move(peers);
    json::object places;
    for (const auto& [id, place] : cfg.places)
        places[id] = json::object{{"path", place.path}, {"on", place.on}, {"full", place.full}};
    root["places"] = std::move(places);
    root["brain"] = cfg.brain;
    json::array kept(cfg.kept.begin(), cfg.kept.end());
    root["kept"] = std::move(kept);
    root["on"] = cfg.on;
    root["moved"] = cfg.moved;
    return write_json(root, JsonStyle::Indented);
}

std::expected<ReadDevices, std::string> read_devices_json(std::string_view text, const TokenLock& token_lock) {
    auto parsed = parse_json(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Checked on the text itself, after parsing has shown that it is JSON; a repeated key fails
    // the reading instead of one value being picked.
    if (has_duplicate_key(text)) return std::unexpected(std::string("a key is given twice"));
    auto cfg = read_cfg(*parsed);
    if (!cfg) return std::unexpected(std::move(cfg.error()));
    ReadDevices read{.cfg = std::move(*cfg)};
    for (auto& peer : read.cfg.peers) {
        auto out = unlocked_out(peer.out, token_lock);
        // A lost token does not fail the reading: the peer stays, with an empty `out`, and the
        // flag tells the caller.
        if (!out) read.token_lost = true;
        // Maps the clear token to its stored form. Tokens stored in the clear are skipped, as they
        // have no locked form to reuse.
        if (out && !out->empty() && peer.out.starts_with(kLockedPrefix)) read.locked.emplace(*out, peer.out);
        peer.out = out.value_or(std::string());
    }
    return read;
}

// The Mac list is replaced before the file is written, so it follows `cfg` even when the write
// fails and an error is returned.
std::expected<void, std::string> save_devices(Sync& sync, const Cfg& cfg) {
    std::vector<std::pair<std::string_view, std::string_view>> macs;
    for (const auto& peer : cfg.peers) {
        if (!is_mac(peer)) continue;
        std::string host = host_of(peer.addr);
        // The list holds views, while `host` ends with this loop pass and the name belongs to
        // `cfg`; both therefore go through intern_text instead of being viewed directly.
        if (valid_host_name(host)) macs.emplace_back(intern_text(host), intern_text(trim_unicode_whitespace(peer.name)));
    }
    {
        // The new list is already complete here, so the mutex is held only for the exchange.
        std::lock_guard guard(s_macs_lock);
        s_macs = std::move(macs);
    }
    // Locking asks the desktop's keeper; each token is locked once a run.
    auto& locked = sync.locked_tokens();
    LockedForm locked_form = [&](std::string_view token) {
        auto found = locked.find(std::string(token));
        if (found != locked.end()) return found->second;
        std::string form = lock_token(token, sync.token_lock());
        // A failed lock is not remembered, so the next save tries that token again.
        if (!form.empty()) locked.emplace(std::string(token), form);
        return form;
    };
    return write_file_atomically(sync.data_dir() / "sync" / "devices.json", devices_json_text(cfg, locked_form));
}

// For callers that carry on when the save fails: the error ends here, on stderr. `what` completes
// the message, so "a new name" gives "could not be saved with a new name".
void save_devices_or_log(Sync& sync, const Cfg& cfg, std::string_view what) {
    auto saved = save_devices(sync, cfg);
    if (saved) return;
    const std::string with = what.empty() ? std::string() : " with " + std::string(what);
    std::fprintf(stderr, "quorvane: sync/devices.json could not be saved%s; it is written with the next change: %s\n",
                 with.c_str(), saved.error().c_str());
}

// Returns a copy, so the caller can walk it without the mutex while a save replaces the list. It
// is empty until save_devices has run once.
std::vector<std::pair<std::string_view, std::string_view>> paired_macs() {
    std::lock_guard guard(s_macs_lock);
    return s_macs;
}

}  // namespace qv
