// The item journal: one Item per item key, with the hash of its content,
// when and on which device it last changed, and the sequence number this
// device gave the change. Items are never deleted: a removal is an item
// with `gone` set. Keys:
//   "c/" + chat id                      a chat without its messages
//   "m/" + chat id + "/" + message id   one message of the chat's first pane
//   "s/" + settings key                 one member of settings.json
//   "f/" + folder id                    a synced folder's record
//   "x/" + root + "/" + relative path   one file; root "s", "u" or "f:" + folder id
#pragma once

#include "util/json.h"
#include "util/text_keys.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

class Sync;

struct Item {
    std::int64_t at = 0;   // ms since the epoch on the clock of the device that made the change
    std::string dev;       // that device's id
    std::string dn;        // its name then
    std::uint64_t seq = 0; // this device's number for the change
    std::string h;         // short_hash of the content; empty once removed
    bool gone = false;
    std::optional<json::value> v;   // the value of a "c/", "m/", "s/" or "f/" item
    std::vector<std::string> hist;  // files: content hashes, oldest first, at most 12
    std::uint64_t size = 0;         // files: bytes
    bool away = false;              // this device only: content not fetched yet
    std::uint64_t mt = 0;           // this device only: modification time when hashed
    std::optional<std::string> src; // files: the key to ask the sender for
    std::optional<std::string> after;  // messages: the message before it when first saved
    std::int64_t made = 0;             // messages: first-save ms * 1000 + position
    std::string by;                    // messages: the device that first saved it

    // In memory only, never written, sent or compared. `hash_known`: `h` is
    // known to be the short_hash of `v`'s compact text, so comparing values
    // is enough to compare hashes. `page_known`: the key is in `known_keys`
    // of Sync (which never shrinks), so the set need not be searched.
    // `save_mark`: the pass of a chat-list save over a chat's messages that
    // last met this message.
    mutable bool hash_known = false;
    mutable bool page_known = false;
    mutable std::uint64_t save_mark = 0;
    // `text_bytes`: the length of `v`'s compact text, while `text_bytes_of`
    // is the std::hash of `h` (zero: not known).
    mutable std::uint64_t text_bytes = 0;
    mutable std::size_t text_bytes_of = 0;
};

// The Item as the journal files and the wire write it: fields in their order,
// the optional ones left out as the journal's rules say.
void append_item_json(std::string& out, const Item& item, bool with_local_fields = true);
// Reads an Item: `at` and `dev` are required, unknown members are skipped.
[[nodiscard]] std::expected<Item, std::string> read_item(const json::value& value);

class Index {
public:
    using Items = std::map<std::string, Item, std::less<>>;

    std::uint64_t seq() const { return m_seq; }
    const Items& items() const { return m_items; }
    [[nodiscard]] const Item* find(std::string_view key) const;

    // Calls `visit(key, item)` for every item whose `seq` is above `since`,
    // in ascending order of `seq`, until `visit` returns false; costs what
    // it visits, not the size of the journal.
    template <class Visit>
    void for_each_after(std::uint64_t since, Visit&& visit) const {
        if (since == UINT64_MAX) return;
        for (auto it = m_by_seq.lower_bound({since + 1, std::string()}); it != m_by_seq.end(); ++it) {
            const Item* item = find(it->second);
            if (item && !visit(std::string_view(it->second), *item)) return;
        }
    }

    // Calls `visit(key, item)` for every item whose key starts with `prefix`,
    // in key order.
    template <class Visit>
    void for_each_with_prefix(std::string_view prefix, Visit&& visit) const {
        for (auto it = m_items.lower_bound(prefix); it != m_items.end() && it->first.starts_with(prefix); ++it)
            visit(std::string_view(it->first), it->second);
    }

    // Bumped whenever an item of that chat ("c/" + id, "m/" + id + "/...")
    // changes, and for every change of an "f/" item; caches of what is
    // built from the items compare them.
    [[nodiscard]] std::uint64_t chat_revision(std::string_view chat_id) const;
    // Where chat_revision(chat_id) is kept, for a reader that asks for it at
    // every save: valid while this journal lives; a copy has slots of its own.
    [[nodiscard]] const std::uint64_t* chat_revision_slot(std::string_view chat_id);
    // Differs between any two journals, copies and moved-to ones included,
    // so that what is kept of one is known not to be of another.
    [[nodiscard]] std::uint64_t identity() const { return m_identity.value; }
    [[nodiscard]] std::uint64_t folder_revision() const { return m_folder_revision; }
    // The "c/" items that are not removed, so that a save of the whole chat
    // list that sent as many chats knows without a walk that it sent them all.
    [[nodiscard]] std::size_t live_chats() const { return m_live_chats; }

    // Keys changed since the journal last reached its files.
    const std::set<std::string, std::less<>>& unsaved() const { return m_unsaved; }

    // Makes the next save write the journal whole and drop its change files,
    // so that no file keeps an item's earlier value (a removed message's text).
    void rewrite_files_at_next_save() { m_files.rewrite_wanted = true; }

private:
    friend const Item& record_change(Sync& sync, Index& journal, std::string_view key, Item item);
    friend const Item& record_received(Index& journal, std::string_view key, Item item);
    friend const Item& keep_local_state(Index& journal, std::string_view key, Item item);
    friend class JournalFiles;

    // Where the journal's files stand (see journal_file.h).
    struct Files {
        bool has_snapshot = false;
        std::uint64_t snapshot_seq = 0;
        std::uint64_t snapshot_bytes = 0;
        std::vector<std::uint64_t> segments;  // the change files written since the snapshot
        std::uint64_t segment_bytes = 0;
        std::uint64_t next_segment = 1;
        std::set<std::string, std::less<>> segment_keys;  // the keys those files hold
        bool rewrite_wanted = false;
    };

    const Item& put(std::string_view key, Item item);
    // Stores `item` under `key` as read from the files, keeping the order by `seq`.
    void place(std::string key, Item item);

    std::uint64_t m_seq = 0;
    Items m_items;
    // (seq, key) of every item: the journal in the order of its changes.
    std::set<std::pair<std::uint64_t, std::string>> m_by_seq;
    std::set<std::string, std::less<>> m_unsaved;
    std::uint64_t m_revision = 0;
    std::uint64_t m_folder_revision = 0;
    std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> m_chat_revisions;
    std::size_t m_live_chats = 0;
    struct Identity {
        static std::uint64_t next();
        Identity() : value(next()) {}
        Identity(const Identity&) : value(next()) {}
        Identity& operator=(const Identity&) {
            value = next();
            return *this;
        }
        std::uint64_t value;
    };
    Identity m_identity;
    Files m_files;
};

// A change this device made: gives it the next sequence number, this
// device's id and name, and an `at` of now, but at least the key's previous
// `at` + 1 (removed items count), then replaces whatever the key held. The
// caller holds the index lock; this takes the cfg lock briefly.
const Item& record_change(Sync& sync, Index& journal, std::string_view key, Item item);

// An item received or merged: only its `seq` changes, to the next number.
const Item& record_received(Index& journal, std::string_view key, Item item);

// Stores what only this device keeps of an item (`size`, `mt`, `away` of a
// file whose content is known) in place: `seq` stays, nothing is sent.
const Item& keep_local_state(Index& journal, std::string_view key, Item item);

// The number of items after `since` that `asking_device` did not make itself.
[[nodiscard]] std::uint64_t count_waiting(Sync& sync, std::uint64_t since, std::string_view asking_device);

// The bytes of the files under "x/" + root + "/" that are not removed.
[[nodiscard]] std::uint64_t root_bytes(Sync& sync, std::string_view root);

}  // namespace qv
