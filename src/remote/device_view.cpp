#include "remote/device_view.h"

namespace qv {

DeviceChatView build_device_view(const json::value& stored) {
    (void)stored;
    return {};
}

void apply_chat_delta(RemoteState& remote, const json::value& delta, bool from_pc) {
    (void)remote;
    (void)delta;
    (void)from_pc;
}

DeviceViewCopy device_view_for_load(RemoteState& remote) {
    (void)remote;
    return {.chats = {}, .live = json::array()};
}

json::value device_view_chat(RemoteState& remote, std::string_view id) {
    (void)remote;
    (void)id;
    return nullptr;
}

void reset_device_view(RemoteState& remote) {
    std::lock_guard guard(remote.device_view_lock);
    remote.device_view.reset();
}

}  // namespace qv
