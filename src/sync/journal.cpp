/*
 * Writes items as JSON, reads them back, and keeps the in-memory journal's order, counters and
 * revisions in step with its items. A change made here, a received one and a local-only one each
 * end in put, which also marks the key as unsaved; items read from the files go through place,
 * which does not. A new sequence number is taken just before put, so the order by seq is the order
 * in which this device learned of the changes. The three recording functions work on a journal the
 * caller has locked, while count_waiting and root_bytes take the index lock themselves.
 */
#include "sync/journal.h"

#include "sync/sync.h"
#include "util/json_member.h"
#include "util/json_read.h"
#include "util/time.h"

#include <atomic>
#include <charconv>
#include <limits>
#include <utility>

namespace qv {

namespace {

// The caller keeps one `first` for the whole object; it turns false with the first key, so each
// later key gets its comma in front and none trails.
void append_key(std::string& out, std::string_view key, bool& first) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
}

template <class Number>
void append_number(std::string& out, Number number) {
    // The longest 64-bit numbers take 20 characters, sign included, so to_chars always finds room
    // and its error needs no check.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out.append(buffer, end);
}

// The chats whose cached forms a change of `key` makes stale. A chat id
// may itself hold "/", so a message key names every chat its slashes allow.
template <class Visit>
void chats_of_key(std::string_view key, Visit&& visit) {
    if (key.starts_with("c/")) {
        visit(key.substr(2));
    } else if (key.starts_with("m/")) {
        // For "m/a/b/7" this visits "a" and then "a/b". Naming a chat too many costs a needless
        // cache rebuild, while missing one would leave a stale cache in use.
        std::string_view rest = key.substr(2);
        for (auto slash = rest.find('/'); slash != rest.npos; slash = rest.find('/', slash + 1))
            visit(rest.substr(0, slash));
    }
}

}  // namespace

// A member left out stands for its default, which is what the reader starts from. `at`, `dev`,
// `seq` and `h` are written even when zero or empty.
void append_item_json(std::string& out, const Item& item, bool with_local_fields) {
    bool first = true;
    out.push_back('{');
    append_key(out, "at", first);
    append_number(out, item.at);
    append_key(out, "dev", first);
    append_json_string(out, item.dev);
    if (!item.dn.empty()) {
        append_key(out, "dn", first);
        append_json_string(out, item.dn);
    }
    append_key(out, "seq", first);
    append_number(out, item.seq);
    append_key(out, "h", first);
    append_json_string(out, item.h);
    if (item.gone) {
        append_key(out, "gone", first);
        out += "true";
    }
    // Tests whether there is a value at all, so a setting whose value is null is still written as
    // "v":null.
    if (item.v) {
        append_key(out, "v", first);
        append_json(out, *item.v);
    }
    if (!item.hist.empty()) {
        append_key(out, "hist", first);
        out.push_back('[');
        for (std::size_t i = 0; i < item.hist.size(); ++i) {
            if (i > 0) out.push_back(',');
            append_json_string(out, item.hist[i]);
        }
        out.push_back(']');
    }
    if (item.size != 0) {
        append_key(out, "size", first);
        append_number(out, item.size);
    }
    if (with_local_fields && item.away) {
        append_key(out, "away", first);
        out += "true";
    }
    if (with_local_fields && item.mt != 0) {
        append_key(out, "mt", first);
        append_number(out, item.mt);
    }
    if (item.src) {
        append_key(out, "src", first);
        append_json_string(out, *item.src);
    }
    if (item.after) {
        append_key(out, "after", first);
        append_json_string(out, *item.after);
    }
    if (item.made != 0) {
        append_key(out, "made", first);
        append_number(out, item.made);
    }
    if (!item.by.empty()) {
        append_key(out, "by", first);
        append_json_string(out, item.by);
    }
    out.push_back('}');
}

namespace {

// An item as this program writes it, read in one pass over its members: a
// page or a journal holds many. None when anything is off that road; the
// record reader then decides, with its error texts.
std::optional<Item> read_usual_item(const json::object& object) {
    // Members the object lacks keep the defaults of Item, matching what append_item_json leaves
    // out.
    Item item;
    bool has_at = false;
    bool has_dev = false;
    for (const auto& member : object) {
        const std::string_view key = member.key();
        const json::value& value = member.value();
        auto text = [&](std::string& into) {
            if (!value.is_string()) return false;
            into = value.get_string();
            return true;
        };
        // Unlike the plain texts, `src` and `after` may be null, which reads as none.
        auto maybe_text = [&](std::optional<std::string>& into) {
            if (value.is_null()) into.reset();
            else if (value.is_string()) into = std::string(value.get_string());
            else return false;
            return true;
        };
        auto count = [&](std::uint64_t& into) {
            const auto read = json_unsigned(&value);
            if (read) into = *read;
            return read.has_value();
        };
        auto signed_count = [&](std::int64_t& into) {
            const auto read = json_integer(&value);
            if (read) into = *read;
            return read.has_value();
        };
        auto flag = [&](bool& into) {
            if (!value.is_bool()) return false;
            into = value.get_bool();
            return true;
        };
        bool usual = true;
        if (key == "at") usual = has_at = signed_count(item.at);
        else if (key == "dev") usual = has_dev = text(item.dev);
        else if (key == "dn") usual = text(item.dn);
        else if (key == "seq") usual = count(item.seq);
        else if (key == "h") usual = text(item.h);
        else if (key == "gone") usual = flag(item.gone);
        else if (key == "v") item.v = value;
        else if (key == "hist") {
            usual = value.is_array();
            // `usual` is tested first, so get_array is not reached when the member is no array,
            // and the loop ends at the first hash that is no string.
            for (std::size_t i = 0; usual && i < value.get_array().size(); ++i) {
                const json::value& hash = value.get_array()[i];
                usual = hash.is_string();
                if (usual) item.hist.emplace_back(hash.get_string());
            }
        }
        else if (key == "size") usual = count(item.size);
        else if (key == "away") usual = flag(item.away);
        else if (key == "mt") usual = count(item.mt);
        else if (key == "src") usual = maybe_text(item.src);
        else if (key == "after") usual = maybe_text(item.after);
        else if (key == "made") usual = signed_count(item.made);
        else if (key == "by") usual = text(item.by);
        // An unknown key leaves `usual` true and is skipped; a known one of the wrong type gives
        // up the quick read.
        if (!usual) return std::nullopt;
    }
    if (!has_at || !has_dev) return std::nullopt;
    return item;
}

}  // namespace

std::expected<Item, std::string> read_item(const json::value& value) {
    if (const json::object* object = value.if_object())
        if (auto usual = read_usual_item(*object)) return std::move(*usual);
    // Read apart from the item, because a null here could mean either a null value or no `v`;
    // has_value below tells the two apart.
    json::value v;
    auto item = read_record<Item>(value, "Item", [&v](RecordReader& r, Item& it) {
        r.field("at", it.at, Presence::Required);
        r.field("dev", it.dev, Presence::Required);
        r.field("dn", it.dn, Presence::Optional);
        r.field("seq", it.seq, Presence::Optional);
        r.field("h", it.h, Presence::Optional);
        r.field("gone", it.gone, Presence::Optional);
        r.field("v", v, Presence::Optional);
        r.field("hist", it.hist, Presence::Optional);
        r.field("size", it.size, Presence::Optional);
        r.field("away", it.away, Presence::Optional);
        r.field("mt", it.mt, Presence::Optional);
        r.field("src", it.src, Presence::Optional);
        r.field("after", it.after, Presence::Optional);
        r.field("made", it.made, Presence::Optional);
        r.field("by", it.by, Presence::Optional);
    });
    if (!item) return item;
    // A value of null is a value (a setting may be null); only a missing `v` is none.
    constexpr std::size_t kValuePosition = 6;
    // In an array the members go by position, in the order of the fields above: `at` is 0 and `v`
    // is 6, so seven or more elements include a `v`.
    bool has_value = value.is_object() ? value.get_object().contains("v") : value.get_array().size() > kValuePosition;
    if (has_value) item->v = std::move(v);
    return item;
}

const Item* Index::find(std::string_view key) const {
    auto found = m_items.find(key);
    return found == m_items.end() ? nullptr : &found->second;
}

// Gives 0 for a chat without a change since the journal was loaded; put hands out revisions from 1
// upwards.
std::uint64_t Index::chat_revision(std::string_view chat_id) const {
    auto found = m_chat_revisions.find(chat_id);
    return found == m_chat_revisions.end() ? 0 : found->second;
}

// Makes a missing slot with 0, the same answer chat_revision gives. The address outlasts later
// insertions, since an unordered_map does not move its elements when it rehashes.
const std::uint64_t* Index::chat_revision_slot(std::string_view chat_id) {
    auto found = m_chat_revisions.find(chat_id);
    if (found == m_chat_revisions.end()) found = m_chat_revisions.emplace(std::string(chat_id), 0).first;
    return &found->second;
}

// Atomic because journals may be made on several threads; the first identity is 1, so 0 belongs to
// no journal.
std::uint64_t Index::Identity::next() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// Replaces or adds the item and updates everything derived from it: chat and folder revisions, the
// order by seq, the count of live chats and the unsaved keys. It stores `seq` as given, so the
// callers decide whether the item moves in the order.
const Item& Index::put(std::string_view key, Item item) {
    // The flag may have been copied along from an item whose value or hash the caller then
    // changed, so it has to be earned again.
    item.hash_known = false;
    const std::uint64_t revision = ++m_revision;
    if (key.starts_with("f/")) m_folder_revision = revision;
    chats_of_key(key, [&](std::string_view chat) {
        auto slot = m_chat_revisions.find(chat);
        if (slot == m_chat_revisions.end()) m_chat_revisions.emplace(std::string(chat), revision);
        else slot->second = revision;
    });
    auto found = m_items.find(key);
    const bool chat = key.starts_with("c/");
    if (found == m_items.end()) {
        found = m_items.emplace(std::string(key), Item()).first;
    } else {
        // The old pair must go while the old seq is still at hand. Left in place, it would make
        // for_each_after visit the item twice, as that looks items up by key.
        m_by_seq.erase({found->second.seq, found->first});
        // The old state is taken off here and the new one added below: removing a live chat gives
        // -1 and +0, changing one gives -1 and +1.
        if (chat && !found->second.gone) --m_live_chats;
    }
    if (chat && !item.gone) ++m_live_chats;
    m_by_seq.emplace(item.seq, found->first);
    const bool page_known = found->second.page_known;  // the key stays known
    found->second = std::move(item);
    found->second.page_known = found->second.page_known || page_known;
    // Looking first avoids building a string for a key that is already waiting to be saved.
    if (!m_unsaved.contains(key)) m_unsaved.emplace(key);
    return found->second;
}

// For loading: neither the unsaved keys nor the revisions change, and m_seq is left to the caller.
// A key met again takes the later item, which is how a change file overrides index.json.
void Index::place(std::string key, Item item) {
    const bool chat = key.starts_with("c/");
    if (chat && !item.gone) ++m_live_chats;
    auto found = m_items.find(key);
    if (found != m_items.end()) {
        if (chat && !found->second.gone) --m_live_chats;
        m_by_seq.erase({found->second.seq, found->first});
        m_by_seq.emplace(item.seq, found->first);
        found->second = std::move(item);
        return;
    }
    // The key is copied here before the next line moves it away.
    m_by_seq.emplace(item.seq, key);
    m_items.emplace(std::move(key), std::move(item));
}

// `at` grows with each change of a key even when the clock stands still or goes back: with a
// previous `at` of 1500 and a clock at 1000, the change gets 1501. A previous `at` of the largest
// number cannot be exceeded without overflow, so then the clock's time is used.
const Item& record_change(Sync& sync, Index& journal, std::string_view key, Item item) {
    auto [id, name] = this_device(sync);
    item.seq = ++journal.m_seq;
    std::int64_t at = std::max<std::int64_t>(unix_millis_now(), 0);
    if (const Item* previous = journal.find(key); previous && previous->at < std::numeric_limits<std::int64_t>::max())
        at = std::max(at, previous->at + 1);
    item.at = at;
    item.dev = std::move(id);
    item.dn = std::move(name);
    return journal.put(key, std::move(item));
}

// `at` and `dev` stay those of the device that made the change. The new seq puts the item after
// what other devices have already seen from here.
const Item& record_received(Index& journal, std::string_view key, Item item) {
    item.seq = ++journal.m_seq;
    return journal.put(key, std::move(item));
}

// The item must carry the seq it had; another number would move it in the order of changes. It
// still counts as unsaved, so the local fields reach the files.
const Item& keep_local_state(Index& journal, std::string_view key, Item item) {
    return journal.put(key, std::move(item));
}

std::uint64_t count_waiting(Sync& sync, std::uint64_t since, std::string_view asking_device) {
    auto journal = sync.index().lock();
    std::uint64_t count = 0;
    // Few changes after `since` are visited in their order; many (a first
    // hello) in one walk of the items, without a look-up for each.
    const std::uint64_t after = journal->seq() > since ? journal->seq() - since : 0;
    // `after` estimates how many items follow `since` without counting them. With 10,000 items the
    // border is 1,250: 1,000 changes are visited in order, 2,000 lead to the full walk. Below
    // eight items the walk is always taken.
    if (after < journal->items().size() / 8) {
        journal->for_each_after(since, [&](std::string_view, const Item& item) {
            if (item.dev != asking_device) ++count;
            return true;
        });
        return count;
    }
    for (const auto& [key, item] : journal->items())
        if (item.seq > since && item.dev != asking_device) ++count;
    return count;
}

std::uint64_t root_bytes(Sync& sync, std::string_view root) {
    // The closing slash keeps root "f:1" from also counting the files of "f:12".
    const std::string prefix = "x/" + std::string(root) + "/";
    auto journal = sync.index().lock();
    std::uint64_t bytes = 0;
    journal->for_each_with_prefix(prefix, [&](std::string_view, const Item& item) {
        if (!item.gone) bytes += item.size;
    });
    return bytes;
}

}  // namespace qv
