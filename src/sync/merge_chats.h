// The one way a page of changes from a paired computer enters this one:
// settings go into settings.json, folder records into the journal, files to
// apply_file_item, and chats and messages into the journal and then into
// chats.json, after which the windows are told with `synced`.
#pragma once

#include "sync/apply.h"
#include "util/text_keys.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class Sync;

struct AppliedPage {
    // Settings, folder records and files applied, plus every chat and
    // message change received.
    std::size_t applied = 0;
    FetchList fetch;
    // settings.json could not be written: the page's settings were not
    // adopted, so the round ends with this text in `err` and keeps its cursor
    // (the page comes again). Everything else of the page was applied.
    std::optional<std::string> error;
};

// What a round with one paired computer took in and has not written yet:
// the chats it changed, in the order first met, and chats.json as the round
// last read or wrote it, kept by id. A long round so reads and writes the
// chat list and the journal once per write, not once per page. Owned by
// the round and used by one thread at a time.
class ReceivedChats {
public:
    ReceivedChats();
    ~ReceivedChats();
    ReceivedChats(const ReceivedChats&) = delete;
    ReceivedChats& operator=(const ReceivedChats&) = delete;

    // Chats were taken into the journal since the last write.
    [[nodiscard]] bool pending() const { return !m_changed.empty(); }

private:
    friend AppliedPage apply_received_items(Sync& sync, std::vector<ReceivedChange>&& changes,
                                            std::string_view sender_name, ReceivedChats& chats);
    friend struct ChatListWrite;
    struct List;

    void changed(std::string chat_id);

    std::vector<std::string> m_changed;
    TextSet m_listed;  // the ids in m_changed
    std::unique_ptr<List> m_list;
};

// Applies one page, in the sender's order, to the journal in memory; the
// chats it changes wait in `chats` for write_received. The changes' items
// are moved into the journal. Takes save_lock, the index lock and the Store
// lock itself: the caller holds none of them. Blocking.
[[nodiscard]] AppliedPage apply_received_items(Sync& sync, std::vector<ReceivedChange>&& changes,
                                               std::string_view sender_name, ReceivedChats& chats);

// The same for one page alone, written at once.
[[nodiscard]] AppliedPage apply_received_items(Sync& sync, const std::vector<ReceivedChange>& changes,
                                               std::string_view sender_name);

struct ReceivedWrite {
    // The journal is on disk with everything taken in so far, so a cursor
    // past these pages may be kept.
    bool journal_saved = false;
};

// Writes what `chats` waits for, in the order a save of the chat list
// writes (the save mark, chats.json, then the journal), tells the windows
// with `synced`, and saves the journal even when no chat changed. A failed
// write is logged; the chats it could not write wait for the next one.
// Takes save_lock and the index lock itself. Blocking.
ReceivedWrite write_received(Sync& sync, ReceivedChats& chats);

}  // namespace qv
