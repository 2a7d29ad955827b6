// The chat list as sync items. Every save and load of the chat list hands
// the whole list to sync_chat_list, which journals what differs from the
// journal and writes chats.json from the journal, so that the file also
// shows what arrived from paired computers.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class Index;
class Sync;

// Records every new or changed chat and message of `chats` with
// record_change, records removals for what the page deleted (keys it was
// given this run and no longer sends), writes chats.json from the journal,
// tells the windows with `synced` about chats that came from elsewhere, and
// when the journal changed saves it and pokes the paired computers.
inline constexpr std::string_view kNothingToSaveText = "Nothing to save";

// "Nothing to save" when `chats` is not a list; "Could not save: {}" when
// chats.json cannot be written (the journal in memory keeps the changes).
// Takes save_lock itself: the caller must not hold it.
[[nodiscard]] std::expected<void, std::string> sync_chat_list(Sync& sync, const json::value& chats);

// Which save of the chat list this is: the window that sent it and its
// call's place in the order calls were taken (0: none, always applied).
struct ChatListSaveOrder {
    std::string_view window;
    std::uint64_t order = 0;
};

// As above for a save sent in `order`. Saves may reach here in another
// order than they were sent: one older than the last save applied from the
// same window shows a state of its page that the newer one superseded, so
// it is passed over, and this gives false.
[[nodiscard]] std::expected<bool, std::string> sync_chat_list(Sync& sync, const json::value& chats,
                                                              ChatListSaveOrder order);

// At start-up, before the chat list is first loaded: when the last save
// of the chat list marked a journal ahead of the one on disk, the journal
// missed that save (the program was killed between chats.json and the
// journal, or the journal could not be written). chats.json then shows that
// save, so every chat and message the journal holds counts as given to the
// page: what chats.json no longer shows was deleted, and the first save
// records it.
void take_up_last_chat_list_save(Sync& sync);

// At start-up: journals of older versions kept the messages of a removed
// chat live. They are recorded as removed, and the journal is written whole
// so that their text leaves its files.
void remove_messages_of_removed_chats(Sync& sync);

// Before chats.json is written from a journal whose changes are not all on
// disk yet: marks the journal's `seq` in the sync folder, so that a kill
// before the journal is written is taken up at the next start. The caller
// holds save_lock and the index lock. Fails with "Could not save: {}".
[[nodiscard]] std::expected<void, std::string> mark_chat_list_save(Sync& sync, const Index& journal);

// Marks the save (as mark_chat_list_save) and writes chats.json, the
// `chats` texts in order; the same locks are held. Fails with "Could not save: {}".
[[nodiscard]] std::expected<void, std::string> write_chat_list(Sync& sync, const Index& journal,
                                                               const std::vector<std::string_view>& chats);

// Tells the test hook below that a write of the chat list's order happened.
void chat_list_written(std::string_view written);

#ifdef QUORVANE_TEST_BUILD
// Called after each write of a chat-list save or of what a sync round took
// in: "mark", "chats", "journal", and a round's "cursor".
void set_chat_list_write_hook_for_tests(std::function<void(std::string_view written)> hook);
#endif

// The message's own `id` when it is a text; otherwise "h" and the
// short_hash of chat id|position|role as JSON|first 200 characters of text,
// so that every device gives the same message the same id.
[[nodiscard]] std::string chat_message_hash(std::string_view chat_id, std::size_t position,
                                            const json::value& message);

// While the device server serves, asks each paired computer allowed to
// sync to fetch the changes now, without waiting for it. Takes the cfg lock.
void poke_computers(Sync& sync);

// What sync_chat_list keeps between saves: each chat's compact text as
// chats.json last held it, so that a save rebuilds only changed chats, and
// a hash of each chat the page sent that its save left as it was, so that
// a save compares only the chats that changed with the journal.
struct ChatListCache;
struct ChatListCacheDeleter {
    void operator()(ChatListCache* cache) const;
};
using ChatListCachePtr = std::unique_ptr<ChatListCache, ChatListCacheDeleter>;
[[nodiscard]] ChatListCachePtr make_chat_list_cache();

}  // namespace qv
