// The chat list devices are shown: one merged copy in memory, started from
// the stored list and changed by every party's deltas, never saved.
#pragma once

#include "answer/relay.h"

namespace qv {

// The first view made from the stored chat list (any value; not a list
// gives an empty view).
[[nodiscard]] DeviceChatView build_device_view(const json::value& stored);

// Merges one delta; `from_pc` only for the main window's own reports.
void apply_chat_delta(RemoteState& remote, const json::value& delta, bool from_pc);

// Merges a device's delta under the same lock as its check: Full access is
// switched on at the computer only, so a chat of the delta that asks for it
// where the view's record does not has the record's mode put back in
// `delta` itself (none for a chat the view lacks) before the merge. Answers
// the chats so put back, for the sender.
[[nodiscard]] json::array apply_device_delta(RemoteState& remote, json::value& delta);

// The view's chats in order and its `live`, copied under its lock, for "load".
struct DeviceViewCopy {
    json::array chats;
    json::value live;
};
[[nodiscard]] DeviceViewCopy device_view_for_load(RemoteState& remote);

// A copy of the view's record of one chat (building the view first when
// absent), or null when it has none.
[[nodiscard]] json::value device_view_chat(RemoteState& remote, std::string_view id);

// Forgets the view: the next use builds it again from the stored list.
void reset_device_view(RemoteState& remote);

}  // namespace qv
