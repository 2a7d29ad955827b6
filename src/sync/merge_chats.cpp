#include "sync/merge_chats.h"

#include "sync/sync.h"

namespace qv {

AppliedPage apply_received_items(Sync& sync, const std::vector<ReceivedChange>& changes, std::string_view sender_name) {
    (void)sync;
    (void)changes;
    (void)sender_name;
    return {};
}

}  // namespace qv
