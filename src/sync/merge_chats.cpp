#include "sync/merge_chats.h"

#include "core/app_context.h"
#include "core/store.h"
#include "sync/chat_items.h"
#include "sync/chat_records.h"
#include "sync/gather.h"
#include "sync/journal_file.h"
#include "sync/sync.h"

#include <map>
#include <set>

namespace qv {

namespace {

// The chat id of a "c/" or "m/" key: its second "/"-separated part.
std::string chat_id_of(std::string_view key) {
    std::string_view rest = key.substr(2);
    return std::string(key.starts_with("m/") ? rest.substr(0, rest.find('/')) : rest);
}

bool is_chat_key(std::string_view key) {
    return key.starts_with("c/") || key.starts_with("m/");
}

// Settings of one page: adopted into the journal only once settings.json
// holds them, since a journal ahead of the file would make the next gather
// send the old value back everywhere.
struct PendingSettings {
    std::map<std::string, Item> items;  // by key, the newest of the page
    json::object values;                // by name, in the order first met
};

std::optional<std::string> write_settings(Sync& sync, const json::object& values) {
    auto written = update_store_file(sync.store(), "settings", [&](json::object& settings) {
        for (const auto& member : values) settings[member.key()] = member.value();
    });
    if (!written) return written.error();
    return std::nullopt;
}

struct ChatMerge {
    json::array chats;
    json::array gone;
    std::vector<std::string> gone_ids;
};

// Rebuilds the changed chats into chats.json, in the order sync_chat_list
// writes: the save mark, chats.json, then the journal. The caller holds
// save_lock and the index lock.
ChatMerge merge_chat_list(Sync& sync, Index& journal, const std::vector<std::string>& changed) {
    ChatMerge merge;
    std::optional<json::value> stored = read_store_file_locked(sync.store(), "chats");
    json::array list = stored && stored->is_array() ? std::move(stored->get_array()) : json::array();
    for (const std::string& id : changed) {
        auto found = std::find_if(list.begin(), list.end(), [&](const json::value& element) {
            if (!element.is_object()) return false;
            const json::value* own = element.get_object().if_contains("id");
            return own && own->is_string() && own->get_string() == id;
        });
        std::optional<json::value> chat = chat_from_items(sync, journal, id);
        if (!chat) {
            if (found != list.end()) {
                list.erase(found);
                merge.gone.emplace_back(id);
                merge.gone_ids.push_back(id);
            }
            continue;
        }
        if (found != list.end()) *found = *chat;
        else list.insert(list.begin(), *chat);
        merge.chats.push_back(std::move(*chat));
    }
    // Errors are dropped: the journal in memory keeps what was adopted, and
    // the next save of the chat list writes chats.json from it.
    if (mark_chat_list_save(sync, journal)) {
        if (save_store_file_locked(sync.store(), "chats", json::value(std::move(list)))) chat_list_written("chats");
    }
    if (save_index(sync.data_dir(), journal)) chat_list_written("journal");
    return merge;
}

}  // namespace

AppliedPage apply_received_items(Sync& sync, const std::vector<ReceivedChange>& changes, std::string_view sender_name) {
    AppliedPage page;
    PendingSettings settings;
    std::vector<const ReceivedChange*> chat_changes;

    for (const ReceivedChange& change : changes) {
        const std::string& key = change.key;
        if (is_chat_key(key)) {
            chat_changes.push_back(&change);
            continue;
        }
        if (key.starts_with("x/")) {
            if (apply_file_item(sync, change, sender_name, page.fetch)) ++page.applied;
            continue;
        }
        auto journal = sync.index().lock();
        const Item* stored = journal->find(key);
        if (key.starts_with("s/")) {
            const std::string name = key.substr(2);
            if (setting_never_synced(name)) continue;
            auto pending = settings.items.find(key);
            const Item* against = pending != settings.items.end() ? &pending->second : stored;
            if (against && !newer_than(change.item, *against)) continue;
            if (change.item.v) settings.values[name] = *change.item.v;
            settings.items.insert_or_assign(key, change.item);
            ++page.applied;
        } else if (key.starts_with("f/")) {
            if (stored && !newer_than(change.item, *stored)) continue;
            record_received(*journal, key, change.item);
            ++page.applied;
        }
    }

    if (!settings.items.empty()) {
        std::optional<std::string> failed =
            settings.values.empty() ? std::nullopt : write_settings(sync, settings.values);
        if (failed) {
            page.error = std::move(failed);
            page.applied -= settings.items.size();
        } else {
            auto journal = sync.index().lock();
            for (auto& [key, item] : settings.items) record_received(*journal, key, std::move(item));
        }
    }

    // The chat merge writes the journal after chats.json; a page without chats writes it at the end.
    bool journal_saved = false;
    if (!chat_changes.empty()) {
        page.applied += chat_changes.size();
        std::optional<ChatMerge> merged;
        {
            std::lock_guard save(sync.save_lock());
            auto journal = sync.index().lock();
            std::vector<std::string> changed;
            std::set<std::string> listed;
            for (const ReceivedChange* change : chat_changes) {
                const Item* stored = journal->find(change->key);
                if (stored && !newer_than(change->item, *stored)) continue;
                record_received(*journal, change->key, change->item);
                std::string id = chat_id_of(change->key);
                if (listed.insert(id).second) changed.push_back(std::move(id));
            }
            if (!changed.empty()) {
                merged = merge_chat_list(sync, *journal, changed);
                // Not counted as known: a save the page made before it took
                // these in must not read as their deletion.
                journal_saved = true;
            }
        }
        if (merged) {
            if (!merged->gone_ids.empty()) {
                // A removed chat answers nowhere any more.
                auto busy = sync.busy_there().lock();
                for (const auto& id : merged->gone_ids) busy->erase(id);
            }
            if (AppContext* app = sync.app_handle(); app && (!merged->chats.empty() || !merged->gone.empty()))
                app->shell().emit("synced", json::object{{"chats", std::move(merged->chats)},
                                                         {"gone", std::move(merged->gone)}});
        }
    }

    if (!journal_saved) {
        auto journal = sync.index().lock();
        (void)save_index(sync.data_dir(), *journal);
    }
    return page;
}

}  // namespace qv
