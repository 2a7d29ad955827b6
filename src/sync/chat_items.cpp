#include "sync/chat_items.h"

#include "core/app_context.h"
#include "sync/chat_records.h"
#include "sync/journal_file.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/json_member.h"
#include "util/json_read.h"
#include "util/text.h"
#include "util/time.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv {

namespace {

constexpr std::size_t kHashedTextChars = 200;
// A long chat list is hashed in stretches of this many chats, by this
// thread and up to this many others.
constexpr std::size_t kHashStretchChats = 64;
constexpr std::size_t kMostHashHelpers = 7;
// A message's creation stamp: its first save in milliseconds times this,
// plus its position, so that messages first saved together keep their order.
constexpr std::int64_t kMadeStepsPerMillisecond = 1000;
// The journal `seq` that the chats.json being written shows, kept in the
// sync folder: {"seq": n}.
constexpr std::string_view kSaveMarkFile = "chats-seq.json";

#ifdef QUORVANE_TEST_BUILD
std::function<void(std::string_view)>& write_hook_for_tests() {
    static std::function<void(std::string_view)> hook;
    return hook;
}
#endif

void after_write([[maybe_unused]] std::string_view written) {
#ifdef QUORVANE_TEST_BUILD
    if (write_hook_for_tests()) write_hook_for_tests()(written);
#endif
}

std::uint64_t read_save_mark(const std::filesystem::path& data_dir) {
    auto bytes = read_file_string(data_dir / "sync" / kSaveMarkFile);
    if (!bytes || !*bytes) return 0;
    auto value = parse_json(**bytes);
    const json::value* seq = value && value->is_object() ? value->get_object().if_contains("seq") : nullptr;
    auto number = seq ? read_json<std::uint64_t>(*seq) : std::unexpected(std::string());
    return number ? *number : 0;
}

}  // namespace

struct ChatListCache {
    // What is kept of one chat id, found once a save: its built text and
    // whether it was met.
    struct Chat {
        // The chat's text in chats.json while its items stand at
        // `built_revision`; none: the journal makes no chat of it.
        bool built = false;
        std::uint64_t built_revision = 0;
        std::optional<std::string> text;
        std::uint64_t built_used = 0;
        // A chat the page sent whose save recorded nothing and found nothing
        // new from elsewhere: sent again alike (`met_hash`) while its items
        // stand at `met_revision`, its save would do the same, so it is
        // passed over.
        bool met = false;
        std::uint64_t met_hash = 0;
        std::uint64_t met_revision = 0;
        std::uint64_t met_used = 0;
        // The save that last had this id from the page.
        std::uint64_t sent = 0;
        // The chat's revision in the journal of `journal_identity`.
        const std::uint64_t* revision = nullptr;
    };
    // Marks are drawn from one counter: one per save for its chat items, one
    // per chat of the list for that chat's message items.
    std::uint64_t marks = 0;
    // The `seq` in the save mark file; none until read.
    std::optional<std::uint64_t> save_mark;
    std::string context_key;
    std::uint64_t folder_revision = 0;
    // What the chats met were read against: the context and the device's name.
    std::string met_context_key;
    std::unordered_map<std::string, Chat, TextHash, std::equal_to<>> chats;
    std::uint64_t journal_identity = 0;
    // The chat ids of the list the last save was given, by place, with
    // their entries: a list sent again in the same order is read without
    // a search.
    std::vector<std::pair<std::string, Chat*>> places;
    // By window, the order of the last save applied from it.
    std::map<std::string, std::uint64_t, std::less<>> applied_orders;
};

void ChatListCacheDeleter::operator()(ChatListCache* cache) const {
    delete cache;
}

ChatListCachePtr make_chat_list_cache() {
    return ChatListCachePtr(new ChatListCache());
}

namespace {

// Everything of this device that a rebuilt chat depends on besides its items.
std::string context_key(const ChatContext& context) {
    std::string key = context.device_id;
    for (const auto& [id, place] : context.places) {
        key += '\n';
        key += id;
        key += '\n';
        key += place.path;
    }
    return key;
}

// What the page's chat becomes in the journal depends on besides itself.
std::string met_context_key(const ChatContext& context) {
    std::string key = context_key(context);
    key += '\n';
    key += context.device_name;
    key += '\n';
    key += context.pictures.native();
    return key;
}

__extension__ using Wide = unsigned __int128;

std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t word_at(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

std::uint64_t half_word_at(const char* at) {
    std::uint32_t half;
    std::memcpy(&half, at, sizeof half);
    return half;
}

// A 64-bit hash of a text that takes in 32 bytes a step in two independent
// lanes: the page's messages are hashed whole at every save, so this is
// most of a save's work besides the write.
std::uint64_t text_hash(std::string_view text) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL;
    constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbULL;
    constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ULL;
    constexpr std::uint64_t k3 = 0x589965cc75374cc3ULL;
    const char* at = text.data();
    std::size_t left = text.size();
    std::uint64_t lane = fold(left ^ k0, k1);
    if (left > 32) {
        std::uint64_t other = lane;
        for (; left > 32; at += 32, left -= 32) {
            lane = fold(word_at(at) ^ k1, word_at(at + 8) ^ lane);
            other = fold(word_at(at + 16) ^ k2, word_at(at + 24) ^ other);
        }
        lane ^= other;
    }
    for (; left > 16; at += 16, left -= 16) lane = fold(word_at(at) ^ k1, word_at(at + 8) ^ lane);
    // The last 1 to 16 bytes, read so that reads may overlap: the length is in the seed.
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (left >= 8) {
        a = word_at(at);
        b = word_at(at + left - 8);
    } else if (left >= 4) {
        a = half_word_at(at);
        b = half_word_at(at + left - 4);
    } else if (left > 0) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])); };
        a = byte(0) << 16 | byte(left / 2) << 8 | byte(left - 1);
    }
    return fold(fold(a ^ k2, b ^ lane) ^ k0, lane ^ k3);
}

// A hash of a value as the page sent it, every kind, member and element
// taken in, so that chats that hash alike are read alike.
class ValueHash {
public:
    void add(const json::value& value) {
        switch (value.kind()) {
        case json::kind::null: mix(0); break;
        case json::kind::bool_: mix(value.get_bool() ? 2 : 1); break;
        case json::kind::int64:
            mix(3);
            mix(static_cast<std::uint64_t>(value.get_int64()));
            break;
        case json::kind::uint64:
            mix(4);
            mix(value.get_uint64());
            break;
        case json::kind::double_:
            mix(5);
            mix(std::bit_cast<std::uint64_t>(value.get_double()));
            break;
        case json::kind::string:
            mix(6);
            add_text(value.get_string());
            break;
        case json::kind::array:
            mix(7);
            mix(value.get_array().size());
            for (const auto& element : value.get_array()) add(element);
            break;
        case json::kind::object: add(value.get_object()); break;
        }
    }
    void add(const json::object& object) {
        mix(8);
        mix(object.size());
        for (const auto& member : object) {
            add_text(member.key());
            add(member.value());
        }
    }
    std::uint64_t value() const { return m_hash; }

private:
    void add_text(std::string_view text) {
        mix(text.size());
        mix(text_hash(text));
    }
    void mix(std::uint64_t word) { m_hash = (std::rotl(m_hash, 5) ^ word) * 0x9e3779b97f4a7c15ULL; }

    std::uint64_t m_hash = 0x243f6a8885a308d3ULL;
};

std::uint64_t hash_of_chat(const json::value& chat) {
    ValueHash hash;
    hash.add(chat);
    return hash.value();
}

// hash_of_chat of every chat of the list. A long list is hashed by other
// threads, in stretches taken in order, while the save goes through the
// chats; the save hashes a stretch itself rather than wait for it.
class ChatHashes {
public:
    explicit ChatHashes(const json::array& chats) :
        m_chats(chats), m_hashes(chats.size()),
        m_stretches((chats.size() + kHashStretchChats - 1) / kHashStretchChats),
        m_done(std::make_unique<std::atomic<bool>[]>(m_stretches)) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t wanted =
            std::min<std::size_t>({kMostHashHelpers, cores - 1, m_stretches > 0 ? m_stretches - 1 : 0});
        try {
            while (m_helpers.size() < wanted) m_helpers.emplace_back([this] {
                for (std::size_t at; (at = m_next.fetch_add(1)) < m_stretches;) hash_stretch(at);
            });
        } catch (const std::system_error&) {
            // Fewer threads to be had: the save hashes what they would have.
        }
    }
    ChatHashes(const ChatHashes&) = delete;
    ChatHashes& operator=(const ChatHashes&) = delete;
    ~ChatHashes() {
        m_next = m_stretches;  // what is not begun is not hashed
        for (auto& helper : m_helpers) helper.join();
    }

    std::uint64_t operator[](std::size_t chat) {
        std::atomic<bool>& done = m_done[chat / kHashStretchChats];
        while (!done.load(std::memory_order_acquire)) {
            const std::size_t at = m_next.fetch_add(1);
            if (at < m_stretches) hash_stretch(at);
            else done.wait(false, std::memory_order_acquire);
        }
        return m_hashes[chat];
    }

private:
    void hash_stretch(std::size_t at) noexcept {
        const std::size_t end = std::min(m_chats.size(), (at + 1) * kHashStretchChats);
        for (std::size_t i = at * kHashStretchChats; i < end; ++i) m_hashes[i] = hash_of_chat(m_chats[i]);
        m_done[at].store(true, std::memory_order_release);
        m_done[at].notify_all();
    }

    const json::array& m_chats;
    std::vector<std::uint64_t> m_hashes;
    const std::size_t m_stretches;
    std::unique_ptr<std::atomic<bool>[]> m_done;
    std::atomic<std::size_t> m_next{0};
    std::vector<std::thread> m_helpers;
};

// Whether the stored hash is the hash of the form that `equals` and `text`
// describe. Once a stored hash is known to be its value's own, comparing
// the values is enough, which spares hashing every unchanged item.
template <class Equals, class Text>
bool same_hash(const Item& stored, Equals&& equals, Text&& text) {
    if (stored.h.empty()) return false;
    if (stored.v && !stored.hash_known && short_hash(write_json(*stored.v)) == stored.h) stored.hash_known = true;
    if (stored.v && stored.hash_known) return equals(*stored.v);
    return short_hash(write_json(text())) == stored.h;
}

void remember(TextSet& known, const std::string& key, const Item* item) {
    if (item && item->page_known) return;
    if (!known.contains(key)) known.insert(key);
    if (item) item->page_known = true;
}

bool is_known(const TextSet& known, std::string_view key, const Item& item) {
    if (item.page_known) return true;
    if (!known.contains(key)) return false;
    item.page_known = true;
    return true;
}

// The items under one prefix, in key order, searched by the rest of the key.
class ItemRange {
public:
    ItemRange(const Index& journal, std::string_view prefix) : m_prefix(prefix.size()) {
        journal.for_each_with_prefix(prefix, [&](std::string_view key, const Item& item) {
            m_items.emplace_back(key, &item);
        });
    }
    const Item* find(std::string_view rest) const {
        auto found = std::lower_bound(m_items.begin(), m_items.end(), rest, [&](const auto& entry, std::string_view r) {
            return entry.first.substr(m_prefix) < r;
        });
        if (found == m_items.end() || found->first.substr(m_prefix) != rest) return nullptr;
        return found->second;
    }
    const std::vector<std::pair<std::string_view, const Item*>>& items() const { return m_items; }

private:
    std::size_t m_prefix;
    std::vector<std::pair<std::string_view, const Item*>> m_items;
};

const json::array* first_pane_messages(const json::object& chat) {
    const json::value* panes = chat.if_contains("panes");
    if (!panes || !panes->is_array() || panes->get_array().empty()) return nullptr;
    const json::value& first = panes->get_array().front();
    const json::value* messages = first.is_object() ? first.get_object().if_contains("messages") : nullptr;
    return messages && messages->is_array() ? &messages->get_array() : nullptr;
}

Item removal_of(const Item& stored) {
    Item item = stored;
    item.gone = true;
    item.v.reset();
    item.h.clear();
    return item;
}

// A removed chat takes its messages along, wherever they were first saved:
// kept live, their text would stay on disk, go to paired computers and come
// back with the next chat of that id. Gives whether any was removed.
bool remove_live_messages(Sync& sync, Index& journal, std::string_view chat_id) {
    std::string prefix = "m/";
    prefix += chat_id;
    prefix += '/';
    std::vector<std::string> live;
    journal.for_each_with_prefix(prefix, [&](std::string_view key, const Item& item) {
        if (!item.gone) live.emplace_back(key);
    });
    for (const auto& key : live) record_change(sync, journal, key, removal_of(*journal.find(key)));
    return !live.empty();
}

// The ids that more than one chat of the list has.
std::unordered_set<std::string_view> doubled_ids(const json::array& chats) {
    std::unordered_set<std::string_view> seen;
    std::unordered_set<std::string_view> doubled;
    seen.reserve(chats.size());
    for (const auto& chat : chats) {
        const json::string* id = json_text(chat, "id");
        if (id && !seen.insert(*id).second) doubled.insert(*id);
    }
    return doubled;
}

class ChatListSave {
public:
    // `chats`: how many chats the page sends.
    // `doubled`: the ids the page sends more than once.
    ChatListSave(Sync& sync, Index& journal, TextSet& known, ChatContext context, std::size_t chats,
                 std::unordered_set<std::string_view> doubled) :
        m_sync(sync), m_journal(journal), m_known(known), m_context(std::move(context)), m_doubled(std::move(doubled)),
        m_cache(sync.chat_list_cache()), m_save_mark(++m_cache.marks),
        m_made_base(unix_millis_now() * kMadeStepsPerMillisecond) {
        m_order.reserve(chats);
        std::string key = met_context_key(m_context);
        if (key != m_cache.met_context_key) {
            for (auto& entry : m_cache.chats) entry.second.met = false;
            m_cache.met_context_key = std::move(key);
        }
        if (m_journal.identity() != m_cache.journal_identity) {
            for (auto& entry : m_cache.chats) entry.second.revision = nullptr;
            m_cache.journal_identity = m_journal.identity();
        }
        // Every place of this list is set by its chat, so the entries it names stay until the next save.
        m_cache.places.resize(chats);
    }

    // `hash`: the chat's hash_of_chat.
    // `place`: the chat's place in the list.
    void add_chat(std::size_t place, const json::value& value, std::uint64_t hash) {
        auto& [placed_id, placed] = m_cache.places[place];
        const json::value* id_value = value.is_object() ? value.get_object().if_contains("id") : nullptr;
        if (!id_value || !id_value->is_string()) {
            placed = nullptr;
            return;
        }
        const json::object& chat = value.get_object();
        const std::string_view chat_id = id_value->get_string();
        if (!placed || placed_id != chat_id) {
            placed = &kept_chat(chat_id);
            placed_id = chat_id;
        }
        ChatListCache::Chat& kept = *placed;
        // A chat the page sends twice is one chat: listed once, its record
        // from the first copy, the messages of every copy taken, and none
        // removed for being missing from one copy.
        const bool again = kept.sent == m_save_mark;
        const bool doubled = m_doubled.contains(chat_id);
        if (!again) {
            m_order.emplace_back(chat_id, &kept);
            kept.sent = m_save_mark;
            ++m_sent;
        }
        const std::uint64_t revision = revision_of(chat_id, kept);
        if (!doubled && kept.met && kept.met_hash == hash && kept.met_revision == revision) {
            kept.met_used = m_save_mark;
            return;
        }
        const std::string id(chat_id);
        const bool revived = !again && record_chat(chat, id);
        const bool unseen = record_messages(chat, id, revived, !doubled);
        if (doubled) {
            kept.met = false;
            return;
        }
        const std::uint64_t after = revision_of(chat_id, kept);
        kept.met = after == revision && !unseen;
        if (kept.met) {
            kept.met_hash = hash;
            kept.met_revision = after;
            kept.met_used = m_save_mark;
        }
    }

    // Chats the page did not send: removed when it was given them, else new from elsewhere.
    void finish_chats() {
        // Every chat sent has its item live by now, so as many sent as live are all of them.
        if (m_sent == m_journal.live_chats()) return;
        std::vector<std::string> removed;
        std::vector<std::pair<std::string_view, ChatListCache::Chat*>> arrived;
        m_journal.for_each_with_prefix("c/", [&](std::string_view key, const Item& item) {
            if (item.gone) return;
            const std::string_view id = key.substr(2);
            auto kept = m_cache.chats.find(id);
            if (kept != m_cache.chats.end() && kept->second.sent == m_save_mark) return;
            if (is_known(m_known, key, item)) removed.emplace_back(key);
            else arrived.emplace_back(id, kept != m_cache.chats.end() ? &kept->second : &kept_chat(id));
        });
        for (const auto& key : removed) {
            record_change(m_sync, m_journal, key, removal_of(*m_journal.find(key)));
            remove_live_messages(m_sync, m_journal, std::string_view(key).substr(2));
            m_removed = true;
        }
        for (const auto& entry : arrived) note_synced(std::string(entry.first));
        m_order.insert(m_order.begin(), arrived.rbegin(), arrived.rend());
    }

    // Whether this save recorded a removal.
    bool removed_something() const { return m_removed; }

    // The chats of chats.json as the journal now has them, in order: each
    // chat's text lies in the cache, which keeps it until the next save.
    std::vector<std::string_view> chat_texts() {
        std::string key = context_key(m_context);
        if (key != m_cache.context_key || m_journal.folder_revision() != m_cache.folder_revision) {
            for (auto& entry : m_cache.chats) {
                entry.second.built = false;
                entry.second.text.reset();
            }
            m_cache.context_key = std::move(key);
            m_cache.folder_revision = m_journal.folder_revision();
        }
        std::vector<std::string_view> texts;
        texts.reserve(m_order.size());
        for (const auto& [id, kept] : m_order) {
            const std::optional<std::string>& text = built_text(id, *kept);
            if (text) texts.emplace_back(*text);
        }
        // What this save neither passed over nor wrote is dropped; the chats it wrote stay.
        for (auto at = m_cache.chats.begin(); at != m_cache.chats.end();) {
            ChatListCache::Chat& kept = at->second;
            if (kept.met_used != m_save_mark) kept.met = false;
            if (kept.built_used != m_save_mark) {
                kept.built = false;
                kept.text.reset();
            }
            at = kept.met || kept.built ? std::next(at) : m_cache.chats.erase(at);
        }
        return texts;
    }

    // The `synced` event's payload, or none when nothing came from elsewhere.
    std::optional<json::value> synced_payload() {
        if (m_synced.empty()) return std::nullopt;
        json::array chats;
        for (const auto& id : m_synced) {
            const std::optional<std::string>& text = built_text(id, kept_chat(id));
            if (!text) continue;
            if (auto chat = parse_json(*text)) chats.push_back(std::move(*chat));
        }
        return json::object{{"chats", std::move(chats)}, {"gone", json::array()}};
    }

private:
    // Gives whether the chat was removed in the journal and comes back now.
    bool record_chat(const json::object& chat, const std::string& chat_id) {
        const std::string key = "c/" + chat_id;
        const Item* stored = m_journal.find(key);
        const bool revived = stored && stored->gone;
        remember(m_known, key, stored);
        json::value record = chat_record(chat, folder_ref(chat, m_context));
        bool unchanged = stored && !stored->gone &&
                         same_hash(
                             *stored, [&](const json::value& v) { return same_json_text(v, record); },
                             [&]() -> const json::value& { return record; });
        if (!unchanged) {
            Item item;
            item.h = short_hash(write_json(record));
            item.v = std::move(record);
            stored = &record_change(m_sync, m_journal, key, std::move(item));
            stored->hash_known = true;
            stored->page_known = true;
        }
        return revived;
    }

    // `revived`: the chat comes back after its removal (an undo), and with it
    // the messages the page sends, as new saves; its other removed messages
    // stay removed. Gives whether the journal holds messages of the chat that
    // the page was never given.
    // `removals`: messages of the journal the page left out count as deleted.
    bool record_messages(const json::object& chat, const std::string& chat_id, bool revived, bool removals) {
        const std::uint64_t chat_mark = ++m_cache.marks;
        const std::string prefix = "m/" + chat_id + "/";
        // Found once: the chat's stored messages, then each message among them.
        const ItemRange range(m_journal, prefix);
        std::optional<std::string> previous;
        std::string key;
        if (const json::array* messages = first_pane_messages(chat)) {
            for (std::size_t i = 0; i < messages->size(); ++i) {
                const json::value& message = (*messages)[i];
                std::string message_id = chat_message_hash(chat_id, i, message);
                key = prefix;
                key += message_id;
                const Item* stored = range.find(message_id);
                if (!stored) stored = m_journal.find(key);  // recorded earlier in this save
                remember(m_known, key, stored);
                if (!stored || (revived && stored->gone)) {
                    Item item;
                    json::value form = message_form(message, message_id, m_context.pictures);
                    item.h = short_hash(write_json(form));
                    item.v = std::move(form);
                    item.after = previous;
                    item.made = m_made_base + static_cast<std::int64_t>(i);
                    item.by = m_context.device_id;
                    stored = &record_change(m_sync, m_journal, key, std::move(item));
                    stored->hash_known = true;
                    stored->page_known = true;
                } else if (auto changed = changed_message(*stored, message, message_id)) {
                    stored = &record_change(m_sync, m_journal, key, std::move(*changed));
                    stored->hash_known = true;
                }
                stored->save_mark = chat_mark;
                previous = std::move(message_id);
            }
        }

        // Messages recorded new in this save carry the mark, so the range found before is enough.
        std::vector<std::string> removed;
        bool unseen = false;
        for (const auto& [k, item] : range.items()) {
            if (item->gone || item->save_mark == chat_mark) continue;
            if (is_known(m_known, k, *item)) {
                if (removals) removed.emplace_back(k);
            } else {
                unseen = true;
            }
        }
        for (const auto& k : removed) record_change(m_sync, m_journal, k, removal_of(*m_journal.find(k)));
        if (!removed.empty()) m_removed = true;
        if (unseen) note_synced(chat_id);
        return unseen;
    }

    // The item to record for a message the journal holds already, or none.
    std::optional<Item> changed_message(const Item& stored, const json::value& message, std::string_view id) {
        // A removed message stays removed, and its removal holds no text.
        if (stored.gone) return std::nullopt;
        std::optional<json::value> form;
        auto built = [&]() -> const json::value& {
            if (!form) form = message_form(message, id, m_context.pictures);
            return *form;
        };
        bool same = same_hash(
            stored, [&](const json::value& v) { return message_form_matches(v, message, id, m_context.pictures); },
            built);
        if (same) return std::nullopt;
        // A copy that another device saved with a status of its own stands.
        if (stored.by != m_context.device_id && stored.v && stored.v->is_object() &&
            stored.v->get_object().contains("status"))
            return std::nullopt;
        Item item = stored;
        item.h = short_hash(write_json(built()));
        item.v = std::move(*form);
        return item;
    }

    void note_synced(const std::string& id) {
        if (m_synced_ids.insert(id).second) m_synced.push_back(id);
    }

    ChatListCache::Chat& kept_chat(std::string_view id) {
        auto found = m_cache.chats.find(id);
        if (found == m_cache.chats.end()) found = m_cache.chats.emplace(std::string(id), ChatListCache::Chat()).first;
        return found->second;
    }

    std::uint64_t revision_of(std::string_view id, ChatListCache::Chat& kept) {
        if (!kept.revision) kept.revision = m_journal.chat_revision_slot(id);
        return *kept.revision;
    }

    const std::optional<std::string>& built_text(std::string_view id, ChatListCache::Chat& kept) {
        const std::uint64_t revision = revision_of(id, kept);
        if (!kept.built || kept.built_revision != revision) {
            kept.built = true;
            kept.built_revision = revision;
            kept.text.reset();
            if (auto chat = chat_from_items(m_journal, id, m_context)) kept.text = write_json(*chat);
        }
        kept.built_used = m_save_mark;
        return kept.text;
    }

    Sync& m_sync;
    Index& m_journal;
    TextSet& m_known;
    ChatContext m_context;
    const std::unordered_set<std::string_view> m_doubled;
    ChatListCache& m_cache;
    const std::uint64_t m_save_mark;
    const std::int64_t m_made_base;
    // The chats in their order in chats.json; a chat's cache entry stays
    // where it is until the save drops what it did not use.
    std::vector<std::pair<std::string_view, ChatListCache::Chat*>> m_order;
    // The different chat ids the page sent.
    std::size_t m_sent = 0;
    std::vector<std::string> m_synced;
    TextSet m_synced_ids;
    bool m_removed = false;
};

}  // namespace

namespace {

// sync_chat_list with save_lock held.
std::expected<void, std::string> sync_chat_list_locked(Sync& sync, const json::value& chats) {
    if (!chats.is_array()) return std::unexpected(std::string(kNothingToSaveText));
    ChatContext context = chat_context(sync);

    // Begun before the journal is locked: the page's chats are the caller's own.
    ChatHashes hashes(chats.get_array());
    bool changed = false;
    std::optional<json::value> synced;
    {
        auto journal = sync.index().lock();
        auto known = sync.known_keys().lock();
        const std::uint64_t seq_before = journal->seq();
        ChatListSave save_run(sync, *journal, *known, std::move(context), chats.get_array().size(),
                              doubled_ids(chats.get_array()));
        const json::array& list = chats.get_array();
        for (std::size_t i = 0; i < list.size(); ++i) save_run.add_chat(i, list[i], list[i].is_object() ? hashes[i] : 0);
        save_run.finish_chats();
        // Written whole, so that what was removed leaves the older files.
        if (save_run.removed_something()) journal->rewrite_files_at_next_save();

        if (auto written = write_chat_list(sync, *journal, save_run.chat_texts()); !written) return written;
        changed = journal->seq() != seq_before;
        // Also what an earlier save recorded but could not write.
        if (!journal->unsaved().empty() && save_index_or_log(sync.data_dir(), *journal)) after_write("journal");
        synced = save_run.synced_payload();
    }
    if (synced)
        if (AppContext* app = sync.app_handle()) app->shell().emit("synced", *synced);
    if (changed) poke_computers(sync);
    return {};
}

}  // namespace

std::expected<void, std::string> sync_chat_list(Sync& sync, const json::value& chats) {
    std::lock_guard save(sync.save_lock());
    return sync_chat_list_locked(sync, chats);
}

std::expected<bool, std::string> sync_chat_list(Sync& sync, const json::value& chats, ChatListSaveOrder order) {
    std::lock_guard save(sync.save_lock());
    if (order.order != 0) {
        auto& applied = sync.chat_list_cache().applied_orders;
        auto last = applied.find(order.window);
        if (last != applied.end() && order.order < last->second) return false;
        if (last == applied.end()) applied.emplace(std::string(order.window), order.order);
        else last->second = order.order;
    }
    auto saved = sync_chat_list_locked(sync, chats);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return true;
}

std::expected<void, std::string> mark_chat_list_save(Sync& sync, const Index& journal) {
    ChatListCache& cache = sync.chat_list_cache();
    if (!cache.save_mark) cache.save_mark = read_save_mark(sync.data_dir());
    if (journal.seq() <= *cache.save_mark) return {};
    const std::string mark = "{\"seq\":" + std::to_string(journal.seq()) + "}";
    if (auto written = write_file_atomically(sync.data_dir() / "sync" / kSaveMarkFile, mark); !written)
        return std::unexpected(could_not_save_text(written.error()));
    cache.save_mark = journal.seq();
    after_write("mark");
    return {};
}

std::expected<void, std::string> write_chat_list(Sync& sync, const Index& journal,
                                                 const std::vector<std::string_view>& chats) {
    std::vector<std::string_view> pieces;
    pieces.reserve(2 * chats.size() + 2);
    pieces.emplace_back("[");
    for (const std::string_view chat : chats) {
        if (pieces.size() > 1) pieces.emplace_back(",");
        pieces.emplace_back(chat);
    }
    pieces.emplace_back("]");
    // The mark goes first: a kill before the journal reaches the disk
    // then leaves a mark ahead of it, which the next start takes up.
    if (auto marked = mark_chat_list_save(sync, journal); !marked) return marked;
    {
        std::lock_guard store(sync.store().lock());
        if (auto written = write_pieces_atomically(sync.store().folder() / "chats.json", pieces); !written)
            return std::unexpected(could_not_save_text(written.error()));
    }
    after_write("chats");
    return {};
}

void chat_list_written(std::string_view written) {
    after_write(written);
}

void take_up_last_chat_list_save(Sync& sync) {
    std::lock_guard save(sync.save_lock());
    const std::uint64_t mark = read_save_mark(sync.data_dir());
    sync.chat_list_cache().save_mark = mark;
    auto journal = sync.index().lock();
    if (mark <= journal->seq()) return;
    auto known = sync.known_keys().lock();
    for (std::string_view prefix : {"c/", "m/"})
        journal->for_each_with_prefix(prefix, [&](std::string_view key, const Item& item) {
            if (!item.gone) remember(*known, std::string(key), &item);
        });
}

void remove_messages_of_removed_chats(Sync& sync) {
    std::lock_guard save(sync.save_lock());
    auto journal = sync.index().lock();
    std::vector<std::string> removed_chats;
    journal->for_each_with_prefix("c/", [&](std::string_view key, const Item& item) {
        if (item.gone) removed_chats.emplace_back(key.substr(2));
    });
    bool removed = false;
    for (const auto& id : removed_chats) removed = remove_live_messages(sync, *journal, id) || removed;
    if (!removed) return;
    journal->rewrite_files_at_next_save();
    save_index_or_log(sync.data_dir(), *journal);
}

#ifdef QUORVANE_TEST_BUILD
void set_chat_list_write_hook_for_tests(std::function<void(std::string_view)> hook) {
    write_hook_for_tests() = std::move(hook);
}
#endif

std::string chat_message_hash(std::string_view chat_id, std::size_t position, const json::value& message) {
    const json::object* object = message.is_object() ? &message.get_object() : nullptr;
    const json::value* id = object ? object->if_contains("id") : nullptr;
    if (id && id->is_string()) return std::string(id->get_string());
    const json::value* role = object ? object->if_contains("role") : nullptr;
    const json::value* text = object ? object->if_contains("text") : nullptr;
    std::string hashed(chat_id);
    hashed += '|';
    hashed += std::to_string(position);
    hashed += '|';
    hashed += role ? write_json(*role) : std::string("null");
    hashed += '|';
    if (text && text->is_string()) hashed += first_chars(text->get_string(), kHashedTextChars);
    return "h" + short_hash(hashed);
}

void poke_computers(Sync& sync) {
    if (!sync.serving.load()) return;
    std::vector<Peer> peers;
    {
        auto cfg = sync.cfg().lock();
        for (const auto& peer : cfg->peers)
            if (peer.is_computer() && peer.may.sync) peers.push_back(peer);
    }
    for (const auto& peer : peers) sync.poke_peer(peer);
}

}  // namespace qv
