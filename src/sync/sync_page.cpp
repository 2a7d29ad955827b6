/*
 * Builds the record that describes this device, its paired computers and its synced folders, and
 * carries out changes to the device name, the settings, the folder places and the folder items.
 * The record is put together from copies taken under one lock after another, so its sections may
 * come from slightly different moments. Changes to the device record are saved while its lock is
 * still held. Changes to folder items go into the journal, which is saved before the sync task is
 * woken.
 */
#include "sync/sync_page.h"

#include "sync/gather.h"
#include "sync/journal.h"
#include "sync/journal_file.h"
#include "sync/paths.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/text.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitHubHost = "github.com";

// An IPv6 address has colons of its own, so it goes in brackets to keep the port apart, as in
// "[::1]:8797".
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

// The number to send is counted from the journal on every call, not stored with the peer. The
// peer's `inh` value is left out of the entry.
json::value peer_entry(Sync& sync, const Peer& peer) {
    return json::object{
        {"id", peer.id},
        {"name", peer.name},
        {"os", peer.os},
        {"may", may_json(peer.may)},
        {"addr", peer.addr},
        {"last", peer.last},
        {"ok", peer.ok},
        {"err", peer.err},
        {"get", peer.get},
        {"send", count_waiting(sync, peer.sent, peer.id)},
    };
}

// The bytes in `total` include message text, but its file count does not include messages. The
// bytes per folder are those of files alone.
struct Totals {
    json::value total;
    // Per folder id: its files that are neither removed nor away.
    std::unordered_map<std::string, std::uint64_t> folder_bytes;
};

// The compact length of a message's value, kept on the item while its hash stays the same:
// a refresh of the page then writes no message again.
std::uint64_t message_bytes(const Item& item) {
    // Setting the lowest bit keeps the mark from ever being 0, so an item whose mark is 0 is
    // always measured. A hash of 6, for example, gives the mark 7.
    const std::size_t of = std::hash<std::string>{}(item.h) | 1;
    // An item with an empty hash gives no sign of a change, so it is measured every time. The
    // result is written through a const reference, so callers need the index lock even though they
    // only seem to read.
    if (item.text_bytes_of != of || item.h.empty()) {
        item.text_bytes = write_json(*item.v).size();
        item.text_bytes_of = of;
    }
    return item.text_bytes;
}

// Files neither removed nor away (in all and per folder), and the messages' compact bytes: one walk of each.
Totals totals(const Index& journal) {
    Totals out;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    constexpr std::string_view kFolderRoot = "x/f:";
    journal.for_each_with_prefix("x/", [&](std::string_view key, const Item& item) {
        if (item.gone || item.away) return;
        ++files;
        bytes += item.size;
        // Files outside a folder are already in the totals by now; only the split by folder leaves
        // them out.
        if (!key.starts_with(kFolderRoot)) return;
        key.remove_prefix(kFolderRoot.size());
        // The key "x/f:abc/src/a.txt" has become "abc/src/a.txt" here, so its size goes to folder
        // "abc". A key without a slash counts in the totals only.
        if (const std::size_t slash = key.find('/'); slash != std::string_view::npos)
            out.folder_bytes[std::string(key.substr(0, slash))] += item.size;
    });
    journal.for_each_with_prefix("m/", [&](std::string_view, const Item& item) {
        // The test for a value is needed because message_bytes reads it without checking.
        if (!item.gone && item.v) bytes += message_bytes(item);
    });
    out.total = json::object{{"files", files}, {"bytes", bytes}};
    return out;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// sync_state_record takes the id back out by dropping these two characters, so the prefix and that
// cut must change together.
std::string folder_key(std::string_view fid) {
    return "f/" + std::string(fid);
}

}  // namespace

FolderCount count_folder(const fs::path& folder) {
    std::vector<WalkedFile> files;
    // Whether the walk stopped at the limit is not needed: the count is "up to" it.
    (void)walk_files(folder, folder, files, kFolderCountLimit);
    FolderCount count;
    for (const auto& file : files) {
        // These files are dropped only after the walk, so any that it lists use up its limit too.
        if (never_synced(file.rel)) continue;
        ++count.files;
        count.bytes += file.size;
    }
    return count;
}

// The number is plain decimal without a unit, so it can be read back out: 1500 gives "BIG:1500".
std::string too_big_text(std::uint64_t bytes) {
    return "BIG:" + std::to_string(bytes);
}

json::value sync_state_record(Sync& sync) {
    // The index lock is held for the whole walk and let go at the end of this statement.
    Totals counted = totals(*sync.index().lock());
    json::value addr = nullptr;
    if (auto served = sync.serve_addr().lock(); *served) addr = address_text(**served);
    // The whole record is copied so that the cfg lock is free again before the index lock is taken
    // below; the lock order forbids taking index while holding cfg.
    const Cfg cfg = *sync.cfg().lock();
    json::array peers;
    for (const auto& peer : cfg.peers)
        if (peer.is_computer()) peers.push_back(peer_entry(sync, peer));

    std::vector<std::pair<std::string, json::value>> items;
    {
        auto journal = sync.index().lock();
        journal->for_each_with_prefix("f/", [&](std::string_view key, const Item& item) {
            // Names and values are copied out here, so the folder records are built after the
            // index lock is released. An item without a value is still listed, with null for its
            // name and git address.
            if (!item.gone) items.emplace_back(std::string(key.substr(2)), item.v.value_or(nullptr));
        });
    }
    json::array folders;
    for (auto& [fid, value] : items) {
        const json::object* record = value.is_object() ? &value.get_object() : nullptr;
        const json::value* name = record ? record->if_contains("name") : nullptr;
        const json::value* git = record ? record->if_contains("git") : nullptr;
        json::value git_text = git && git->is_string() ? *git : json::value(nullptr);
        // The host is looked for anywhere in the text, so both the https and the ssh form of a git
        // address match. This must be worked out before `git_text` is moved into the record.
        const bool github = git_text.is_string() && std::string_view(git_text.get_string()).find(kGitHubHost) !=
                                                        std::string_view::npos;
        auto place = cfg.places.find(fid);
        // Stands in for a folder that has no place on this device. It has to outlive the reference
        // `here`, which may point to it.
        const Place none;
        const Place& here = place == cfg.places.end() ? none : place->second;
        const auto counted_size = counted.folder_bytes.find(fid);
        // totals makes an entry only for a folder with at least one counted file, so a missing
        // entry means 0 bytes.
        const std::uint64_t size = counted_size == counted.folder_bytes.end() ? 0 : counted_size->second;
        folders.push_back(json::object{
            {"fid", fid},
            {"name", name ? *name : json::value(nullptr)},
            {"git", std::move(git_text)},
            {"github", github},
            {"path", here.path},
            {"on", here.on},
            {"full", here.full},
            {"size", size},
        });
    }

    json::object busy;
    {
        auto there = sync.busy_there().lock();
        // Only the device name is passed on; the id beside it is left out.
        for (const auto& [chat, device] : *there) busy[chat] = device.second;
    }
    json::array kept(cfg.kept.begin(), cfg.kept.end());
    return json::object{
        {"me", json::object{{"id", cfg.id},
                            {"name", cfg.name},
                            {"addr", std::move(addr)},
                            {"net", sync.serving.load()},
                            {"os", kThisDeviceOs}}},
        {"running", sync.running.load()},
        {"peers", std::move(peers)},
        {"brain", cfg.brain},
        {"folders", std::move(folders)},
        {"kept", std::move(kept)},
        {"busy", std::move(busy)},
        {"total", std::move(counted.total)},
    };
}

std::optional<std::string> clean_device_name(std::string_view name) {
    std::string_view rest = trim_unicode_whitespace(name);
    std::string kept;
    std::size_t chars = 0;
    // The limit counts kept characters, not bytes: a character of several bytes counts once, and a
    // dropped control character does not count.
    while (!rest.empty() && chars < kDeviceNameChars) {
        const Utf8Step step = decode_utf8(rest);
        rest.remove_prefix(step.length);
        if (is_control(step.code_point)) continue;
        append_utf8(kept, step.code_point);
        ++chars;
    }
    // A name that was blank or held only control characters ends up here; rename_device turns that
    // into its message and leaves the old name alone.
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::expected<void, std::string> rename_device(Sync& sync, std::string_view name) {
    auto cleaned = clean_device_name(name);
    if (!cleaned) return std::unexpected(std::string(kGiveDeviceNameText));
    auto cfg = sync.cfg().lock();
    cfg->name = std::move(*cleaned);
    // If the save fails, the caller gets the error while the new name stays in memory.
    return save_devices(sync, *cfg);
}

std::expected<void, std::string> set_brain(Sync& sync, bool on) {
    std::expected<void, std::string> saved;
    {
        auto cfg = sync.cfg().lock();
        cfg->brain = on;
        saved = save_devices(sync, *cfg);
    }
    // Called after the block has let go of the cfg lock, and also after a failed save, since
    // `brain` has changed in memory by then.
    sync_soon(sync);
    return saved;
}

void sync_soon(Sync& sync) {
    // Set before the signal, so that the pass it wakes finds the mark and gathers without the
    // throttle.
    sync.again.store(true);
    sync.wake().signal();
}

void set_busy_here(Sync& sync, std::string_view chat, bool on) {
    bool changed = false;
    {
        // insert and erase tell whether the set really changed. Marking a chat busy twice pokes
        // the other computers once, and the poke waits until this lock is released.
        auto busy = sync.busy_here().lock();
        if (on) changed = busy->insert(std::string(chat)).second;
        else changed = busy->erase(std::string(chat)) > 0;
    }
    if (changed) poke_computers(sync);
}

bool record_folder_item(Sync& sync, std::string_view fid, std::string_view name,
                        const std::optional<std::string>& git, bool full) {
    json::value value = json::object{
        {"name", name}, {"git", git ? json::value(*git) : json::value(nullptr)}, {"full", full}};
    const std::string key = folder_key(fid);
    auto journal = sync.index().lock();
    // An equal value gives false and records nothing, so repeated calls with the same folder
    // details make no new change to send out. The lock is held from this look-up to the recording,
    // so no other change comes between.
    if (const Item* stored = journal->find(key); stored && stored->v && *stored->v == value) return false;
    Item item;
    // The hash is made from the written value, so it must be taken before the next line moves the
    // value away.
    item.h = short_hash(write_json(value));
    item.v = std::move(value);
    // As any change of ours: later than the item it replaces, whatever the clock of the device that made that.
    record_change(sync, *journal, key, std::move(item));
    return true;
}

void update_folder_record(Sync& sync, std::string_view fid, std::string_view name,
                          const std::optional<std::string>& git, bool full) {
    // The journal is changed only in memory at this point. Whoever calls record_folder_item
    // directly must save the index too, as is done here.
    if (!record_folder_item(sync, fid, name, git, full)) return;
    save_index_locked(sync);
    sync_soon(sync);
}

fs::path comparable_path(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/home/u/./app/" first becomes "/home/u/app/", whose last part is empty, and then
    // "/home/u/app". The root has no relative part and stays "/". Only the text is compared: the
    // disk is not read and links are not followed.
    if (normal.filename().empty() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

std::optional<std::string> place_of_path(Sync& sync, const fs::path& path) {
    const fs::path wanted = comparable_path(path);
    auto cfg = sync.cfg().lock();
    // A place without a path is passed over, as it is no folder on this device. Whether the place
    // is switched on makes no difference.
    for (const auto& [fid, place] : cfg->places)
        if (!place.path.empty() && comparable_path(fs::path(place.path)) == wanted) return fid;
    return std::nullopt;
}

std::expected<void, std::string> change_place(Sync& sync, const PlaceChange& change) {
    auto cfg = sync.cfg().lock();
    auto [found, made] = cfg->places.try_emplace(change.fid);
    Place& place = found->second;
    // The starting values go in first so that the fields of the change can replace them. A new
    // folder with `fresh_full` true and `on_full` {false, false} ends up off and not full. For a
    // known folder, `fresh_full` is ignored.
    if (made) place = Place{.path = "", .on = true, .full = change.fresh_full};
    if (change.path) place.path = *change.path;
    if (change.on_full) std::tie(place.on, place.full) = *change.on_full;
    return save_devices(sync, *cfg);
}

std::string place_path(Sync& sync, std::string_view fid) {
    auto cfg = sync.cfg().lock();
    auto found = cfg->places.find(std::string(fid));
    // An empty result means either no place or a place whose path is not set; callers cannot tell
    // the two apart.
    return found == cfg->places.end() ? std::string() : found->second.path;
}

std::optional<json::object> folder_item_value(Sync& sync, std::string_view fid) {
    auto journal = sync.index().lock();
    const Item* item = journal->find(folder_key(fid));
    if (!item || item->gone || !item->v || !item->v->is_object()) return std::nullopt;
    // Gives a copy, because `item` points into the journal and may be used only while the lock is
    // held.
    return item->v->get_object();
}

}  // namespace qv
