// The one way a page of changes from a paired computer enters this one:
// settings go into settings.json, folder records into the journal, files to
// apply_file_item, and chats and messages into the journal and then into
// chats.json, after which the windows are told with `synced`.
#pragma once

#include "sync/apply.h"

#include <cstddef>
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

// Applies one page, in the sender's order. `sender_name` is the paired
// computer's name. Takes save_lock, the index lock and the Store lock
// itself: the caller holds none of them. Blocking.
[[nodiscard]] AppliedPage apply_received_items(Sync& sync, const std::vector<ReceivedChange>& changes,
                                               std::string_view sender_name);

}  // namespace qv
