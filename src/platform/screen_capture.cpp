#include "platform/screen_capture.h"

#include <atomic>

namespace qv {

namespace {
std::atomic<std::shared_ptr<CapturePlatform>> platform_slot;
}  // namespace

void set_capture_platform(std::shared_ptr<CapturePlatform> platform) {
    platform_slot.store(std::move(platform));
}

std::shared_ptr<CapturePlatform> capture_platform() {
    return platform_slot.load();
}

}  // namespace qv
