// The chat-list save as it was before it passed over the chats the page
// sent unchanged: every chat and message compared with the journal on every
// save. Kept only here, as the measure of the save that replaced it; it
// reads a list that names one chat twice as the save does.
#include "old_chat_list_road.h"

#include "sync/chat_items.h"
#include "sync/chat_records.h"
#include "sync/journal_file.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/json_read.h"
#include "util/text.h"
#include "util/time.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace qv::testing {

namespace {

constexpr std::int64_t kMadeStepsPerMillisecond = 1000;
// The journal `seq` that the chats.json being written shows, kept in the
// sync folder: {"seq": n}.
constexpr std::string_view kSaveMarkFile = "chats-seq.json";

std::uint64_t read_save_mark(const std::filesystem::path& data_dir) {
    auto bytes = read_file_string(data_dir / "sync" / kSaveMarkFile);
    if (!bytes || !*bytes) return 0;
    auto value = parse_json(**bytes);
    const json::value* seq = value && value->is_object() ? value->get_object().if_contains("seq") : nullptr;
    auto number = seq ? read_json<std::uint64_t>(*seq) : std::unexpected(std::string());
    return number ? *number : 0;
}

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

class ChatListSave {
public:
    ChatListSave(Sync& sync, Index& journal, TextSet& known, ChatContext context, OldChatListRoad::Cache& cache) :
        m_sync(sync), m_journal(journal), m_known(known), m_context(std::move(context)),
        m_cache(cache), m_save_mark(++m_cache.marks),
        m_made_base(unix_millis_now() * kMadeStepsPerMillisecond) {}

    // `doubled`: the list sends this chat more than once. Such a chat is one
    // chat: its record from the first copy, the messages of every copy, none
    // removed for being missing from one copy.
    void add_chat(const json::object& chat, bool doubled) {
        const json::value* id_value = chat.if_contains("id");
        if (!id_value || !id_value->is_string()) return;
        const std::string chat_id(id_value->get_string());
        const bool again = !m_added.insert(chat_id).second;
        const bool revived = !again && record_chat(chat, chat_id);
        record_messages(chat, chat_id, revived, !doubled);
        if (!again) m_order.push_back(chat_id);
    }

    // Chats the page did not send: removed when it was given them, else new from elsewhere.
    void finish_chats() {
        std::vector<std::string> removed;
        std::vector<std::string> arrived;
        m_journal.for_each_with_prefix("c/", [&](std::string_view key, const Item& item) {
            if (item.gone || item.save_mark == m_save_mark) return;
            if (is_known(m_known, key, item)) removed.emplace_back(key);
            else arrived.emplace_back(key.substr(2));
        });
        for (const auto& key : removed) {
            record_change(m_sync, m_journal, key, removal_of(*m_journal.find(key)));
            remove_live_messages(m_sync, m_journal, std::string_view(key).substr(2));
            m_removed = true;
        }
        for (const auto& id : arrived) note_synced(id);
        m_order.insert(m_order.begin(), arrived.rbegin(), arrived.rend());
    }

    // Whether this save recorded a removal.
    bool removed_something() const { return m_removed; }

    // chats.json as the journal now has it.
    std::string chat_list_text() {
        std::string key = context_key(m_context);
        if (key != m_cache.context_key || m_journal.folder_revision() != m_cache.folder_revision) {
            m_cache.chats.clear();
            m_cache.context_key = std::move(key);
            m_cache.folder_revision = m_journal.folder_revision();
        }
        std::size_t size = 2 + m_order.size();
        for (const auto& id : m_order) {
            const std::optional<std::string>& text = built_text(id);
            if (text) size += text->size();
        }
        std::string out;
        out.reserve(size);
        out.push_back('[');
        for (const auto& id : m_order) {
            const std::optional<std::string>& text = built_text(id);
            if (!text) continue;
            if (out.size() > 1) out.push_back(',');
            out += *text;
        }
        out.push_back(']');
        std::erase_if(m_cache.chats, [&](const auto& entry) { return entry.second.used != m_save_mark; });
        return out;
    }

    // The `synced` event's payload, or none when nothing came from elsewhere.
    std::optional<json::value> synced_payload() {
        if (m_synced.empty()) return std::nullopt;
        json::array chats;
        for (const auto& id : m_synced) {
            const std::optional<std::string>& text = built_text(id);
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
        stored->save_mark = m_save_mark;
        return revived;
    }

    // `revived`: the chat comes back after its removal (an undo), and with it
    // the messages the page sends, as new saves; its other removed messages
    // stay removed.
    void record_messages(const json::object& chat, const std::string& chat_id, bool revived, bool removals) {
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

    const std::optional<std::string>& built_text(const std::string& id) {
        const std::uint64_t revision = m_journal.chat_revision(id);
        auto found = m_cache.chats.find(id);
        if (found == m_cache.chats.end() || found->second.revision != revision) {
            OldChatListRoad::Cache::Built built{.revision = revision};
            if (auto chat = chat_from_items(m_journal, id, m_context)) built.text = write_json(*chat);
            found = m_cache.chats.insert_or_assign(id, std::move(built)).first;
        }
        found->second.used = m_save_mark;
        return found->second.text;
    }

    Sync& m_sync;
    Index& m_journal;
    TextSet& m_known;
    ChatContext m_context;
    OldChatListRoad::Cache& m_cache;
    const std::uint64_t m_save_mark;
    const std::int64_t m_made_base;
    std::vector<std::string> m_order;
    TextSet m_added;
    std::vector<std::string> m_synced;
    TextSet m_synced_ids;
    bool m_removed = false;
};

}  // namespace

std::expected<std::optional<json::value>, std::string> OldChatListRoad::save(Sync& sync, const json::value& chats) {
    std::lock_guard save(sync.save_lock());
    if (!chats.is_array()) return std::unexpected(std::string("Nothing to save"));
    ChatContext context = chat_context(sync);

    bool changed = false;
    std::optional<json::value> synced;
    {
        auto journal = sync.index().lock();
        auto known = sync.known_keys().lock();
        const std::uint64_t seq_before = journal->seq();
        ChatListSave save_run(sync, *journal, *known, std::move(context), m_cache);
        TextSet seen;
        TextSet doubled;
        for (const auto& chat : chats.get_array()) {
            const json::value* id = chat.is_object() ? chat.get_object().if_contains("id") : nullptr;
            if (id && id->is_string() && !seen.insert(std::string(id->get_string())).second)
                doubled.insert(std::string(id->get_string()));
        }
        for (const auto& chat : chats.get_array()) {
            if (!chat.is_object()) continue;
            const json::value* id = chat.get_object().if_contains("id");
            save_run.add_chat(chat.get_object(), id && id->is_string() && doubled.contains(id->get_string()));
        }
        save_run.finish_chats();
        // Written whole, so that what was removed leaves the older files.
        if (save_run.removed_something()) journal->rewrite_files_at_next_save();

        std::string text = save_run.chat_list_text();
        // The mark goes first: a kill before the journal reaches the disk
        // then leaves a mark ahead of it, which the next start takes up.
        Cache& cache = m_cache;
        if (!cache.save_mark) cache.save_mark = read_save_mark(sync.data_dir());
        if (journal->seq() > *cache.save_mark) {
            const std::string mark = "{\"seq\":" + std::to_string(journal->seq()) + "}";
            if (auto written = write_file_atomically(sync.data_dir() / "sync" / kSaveMarkFile, mark); !written)
                return std::unexpected("Could not save: " + written.error());
            cache.save_mark = journal->seq();
        }
        {
            std::lock_guard store(sync.store().lock());
            if (auto written = write_file_atomically(sync.store().folder() / "chats.json", text); !written)
                return std::unexpected("Could not save: " + written.error());
        }
        changed = journal->seq() != seq_before;
        // Also what an earlier save recorded but could not write.
        if (!journal->unsaved().empty()) save_index_or_log(sync.data_dir(), *journal);
        synced = save_run.synced_payload();
    }
    if (changed) poke_computers(sync);
    return synced;
}

}  // namespace qv::testing
