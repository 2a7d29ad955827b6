#include "sync/merge_chats.h"

#include "core/app_context.h"
#include "core/store.h"
#include "sync/chat_items.h"
#include "sync/chat_records.h"
#include "sync/gather.h"
#include "sync/journal_file.h"
#include "sync/received_settings.h"
#include "sync/stretches.h"
#include "sync/sync.h"
#include "util/json_member.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <sys/stat.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Chats rebuilt by one thread at a time.
constexpr std::size_t kRebuildStretch = 64;

bool is_chat_key(std::string_view key) {
    return key.starts_with("c/") || key.starts_with("m/");
}

const json::string* own_id(const Item& item) {
    return item.v ? json_text(*item.v, "id") : nullptr;
}

// The chats a "c/" or "m/" item belongs to, when it is an item this program
// would have written: a chat's value names the chat of its key, a message's
// the message of its key, and a removal holds no value. Empty: refused.
// A chat id may hold "/", so a removed message names each chat its key allows.
std::vector<std::string> chats_of_item(const Index& journal, std::string_view key, const Item& item) {
    const std::string_view rest = key.substr(2);
    if (item.gone && item.v) return {};
    if (key.starts_with("c/")) {
        if (rest.empty()) return {};
        if (!item.v) return {std::string(rest)};
        const json::string* id = own_id(item);
        if (!id || *id != rest) return {};
        return {std::string(rest)};
    }
    if (item.v) {
        const json::string* id = own_id(item);
        if (!id || id->empty() || rest.size() < id->size() + 2 || !rest.ends_with(*id) ||
            rest[rest.size() - id->size() - 1] != '/')
            return {};
        return {std::string(rest.substr(0, rest.size() - id->size() - 1))};
    }
    std::vector<std::string> chats;
    for (auto slash = rest.find('/'); slash != rest.npos && slash > 0; slash = rest.find('/', slash + 1))
        if (journal.find("c/" + std::string(rest.substr(0, slash)))) chats.emplace_back(rest.substr(0, slash));
    if (chats.empty() && rest.find('/') != rest.npos && rest.find('/') > 0) chats.emplace_back(rest.substr(0, rest.find('/')));
    return chats;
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

// What identifies one version of a file: a write by rename gives a new inode.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileStamp{status.st_dev, status.st_ino, status.st_size,
                     static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace

// chats.json as the round last read or wrote it: each chat's text and id,
// every id once.
struct ReceivedChats::List {
    struct Chat {
        std::optional<std::string> id;
        std::string text;
    };
    std::vector<Chat> chats;
    // The file this list was read from or written as; another stamp means
    // someone else wrote it since.
    std::optional<FileStamp> stamp;
};

ReceivedChats::ReceivedChats() = default;
ReceivedChats::~ReceivedChats() = default;

void ReceivedChats::changed(std::string chat_id) {
    if (m_listed.insert(chat_id).second) m_changed.push_back(std::move(chat_id));
}

// One write of what a round received; the caller holds save_lock and the index lock.
struct ChatListWrite {
    static void run(Sync& sync, Index& journal, ReceivedChats& received, const ChatContext& context,
                    json::array& chats_out, json::array& gone_out) {
        const fs::path path = sync.store().folder() / "chats.json";
        std::unique_ptr<ReceivedChats::List>& list = received.m_list;
        if (!list || !list->stamp || stamp_of(path) != list->stamp) list = read_list(sync, path);

        // Each changed chat rebuilt once; a new one goes in front of those before it.
        std::unordered_map<std::string_view, std::optional<std::string>> rebuilt;
        std::vector<ReceivedChats::List::Chat> fresh;
        const bool tell = sync.app_handle() != nullptr;
        std::unordered_map<std::string_view, std::size_t> listed;
        for (std::size_t at = 0; at < list->chats.size(); ++at)
            if (list->chats[at].id) listed.emplace(*list->chats[at].id, at);
        // Rebuilt several at once: the journal is only read meanwhile.
        const std::vector<std::string>& changed = received.m_changed;
        std::vector<std::optional<json::value>> built(changed.size());
        std::vector<std::optional<std::string>> texts(changed.size());
        run_in_stretches(changed.size(), kRebuildStretch, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                built[i] = chat_from_items(journal, changed[i], context);
                if (built[i]) texts[i] = write_json(*built[i]);
                if (!tell) built[i].reset();
            }
        });
        for (std::size_t i = 0; i < changed.size(); ++i) {
            const std::string& id = changed[i];
            std::optional<json::value>& chat = built[i];
            std::optional<std::string>& text = texts[i];
            const bool found = listed.contains(id);
            if (!text && found) gone_out.emplace_back(id);
            if (text && !found) fresh.push_back({id, std::move(*text)});
            if (chat) chats_out.push_back(std::move(*chat));
            rebuilt.emplace(id, std::move(text));
        }
        std::vector<ReceivedChats::List::Chat> next;
        next.reserve(fresh.size() + list->chats.size());
        for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) next.push_back(std::move(*it));
        for (auto& chat : list->chats) {
            auto change = chat.id ? rebuilt.find(*chat.id) : rebuilt.end();
            if (change == rebuilt.end()) {
                next.push_back(std::move(chat));
            } else if (change->second) {
                next.push_back({std::move(chat.id), std::move(*change->second)});
            }
        }
        list->chats = std::move(next);

        std::vector<std::string_view> in_order;
        in_order.reserve(list->chats.size());
        for (const auto& chat : list->chats) in_order.emplace_back(chat.text);
        if (auto written = write_chat_list(sync, journal, in_order); !written) {
            std::fprintf(stderr, "quorvane: received chats could not be saved; they are written with the next change: %s\n",
                         written.error().c_str());
            list.reset();
            return;
        }
        list->stamp = stamp_of(path);
        received.m_changed.clear();
        received.m_listed.clear();
    }

    // The stored list, each id once (the first stands): a missing or
    // damaged list counts as empty.
    static std::unique_ptr<ReceivedChats::List> read_list(Sync& sync, const fs::path& path) {
        auto list = std::make_unique<ReceivedChats::List>();
        std::optional<JsonList> stored = read_store_list_locked(sync.store(), "chats");
        list->stamp = stamp_of(path);
        if (!stored) return list;
        TextSet seen;
        list->chats.reserve(stored->size());
        for (std::size_t at = 0; at < stored->size(); ++at) {
            const std::optional<std::string>& id = (*stored)[at].id;
            if (id && !seen.insert(*id).second) continue;
            list->chats.push_back({id, std::string(stored->text(at))});
        }
        return list;
    }
};

AppliedPage apply_received_items(Sync& sync, std::vector<ReceivedChange>&& changes, std::string_view sender_name,
                                 ReceivedChats& chats) {
    AppliedPage page;
    PendingSettings settings;
    std::vector<ReceivedChange*> chat_changes;
    std::size_t refused_settings = 0;

    for (ReceivedChange& change : changes) {
        const std::string& key = change.key;
        if (is_chat_key(key)) {
            chat_changes.push_back(&change);
            continue;
        }
        if (key.starts_with("x/")) {
            if (apply_file_item(sync, change, sender_name, page.fetch)) ++page.applied;
            continue;
        }
        if (key.starts_with("s/")) {
            const std::string name = key.substr(2);
            if (setting_never_synced(name)) continue;
            // Only what this program writes itself is taken: a shared name, its shape, its size.
            if (!is_shared_setting(name) || (change.item.v && !setting_has_its_shape(name, *change.item.v))) {
                ++refused_settings;
                continue;
            }
            auto journal = sync.index().lock();
            auto pending = settings.items.find(key);
            const Item* against = pending != settings.items.end() ? &pending->second : journal->find(key);
            if (against && !newer_than(change.item, *against)) continue;
            if (change.item.v) settings.values[name] = *change.item.v;
            settings.items.insert_or_assign(key, change.item);
            ++page.applied;
        } else if (key.starts_with("f/")) {
            auto journal = sync.index().lock();
            const Item* stored = journal->find(key);
            if (stored && !newer_than(change.item, *stored)) continue;
            record_received(*journal, key, std::move(change.item));
            ++page.applied;
        }
    }
    if (refused_settings > 0)
        std::fprintf(stderr, "quorvane: %zu received settings were dropped: not ones this program shares, or not of "
                             "their shape\n", refused_settings);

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

    if (!chat_changes.empty()) {
        page.applied += chat_changes.size();
        std::size_t refused = 0;
        std::lock_guard save(sync.save_lock());
        auto journal = sync.index().lock();
        for (ReceivedChange* change : chat_changes) {
            std::vector<std::string> of = chats_of_item(*journal, change->key, change->item);
            if (of.empty()) {
                ++refused;
                continue;
            }
            const Item* stored = journal->find(change->key);
            if (stored && !newer_than(change->item, *stored)) continue;
            // Not counted as known: a save the page made before it took
            // these in must not read as their deletion.
            record_received(*journal, change->key, std::move(change->item));
            for (auto& id : of) chats.changed(std::move(id));
        }
        if (refused > 0)
            std::fprintf(stderr, "quorvane: %zu received chat items were refused: their value names another chat or "
                                 "message than their key\n", refused);
    }
    return page;
}

AppliedPage apply_received_items(Sync& sync, const std::vector<ReceivedChange>& changes, std::string_view sender_name) {
    ReceivedChats chats;
    AppliedPage page = apply_received_items(sync, std::vector<ReceivedChange>(changes), sender_name, chats);
    // It logs its own failures, and a page taken alone has no cursor to hold back.
    (void)write_received(sync, chats);
    return page;
}

ReceivedWrite write_received(Sync& sync, ReceivedChats& chats) {
    ReceivedWrite result;
    json::array written_chats;
    json::array gone;
    {
        // Taken before the journal: the device's folders and name.
        ChatContext context = chat_context(sync);
        std::lock_guard save(sync.save_lock());
        auto journal = sync.index().lock();
        if (chats.pending()) ChatListWrite::run(sync, *journal, chats, context, written_chats, gone);
        const bool changed = !journal->unsaved().empty();
        result.journal_saved = save_index_or_log(sync.data_dir(), *journal);
        if (result.journal_saved && changed) chat_list_written("journal");
    }
    if (!gone.empty()) {
        // A removed chat answers nowhere any more.
        auto busy = sync.busy_there().lock();
        for (const auto& id : gone) busy->erase(std::string(id.get_string()));
    }
    if (AppContext* app = sync.app_handle(); app && (!written_chats.empty() || !gone.empty()))
        app->shell().emit("synced", json::object{{"chats", std::move(written_chats)}, {"gone", std::move(gone)}});
    return result;
}

}  // namespace qv
