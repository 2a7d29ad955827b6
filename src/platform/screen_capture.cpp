#include "platform/screen_capture.h"

#include <mutex>

namespace qv {

namespace {
std::mutex platform_mutex;
std::shared_ptr<CapturePlatform> platform_slot;
}  // namespace

void set_capture_platform(std::shared_ptr<CapturePlatform> platform) {
    std::scoped_lock lock(platform_mutex);
    platform_slot = std::move(platform);
}

std::shared_ptr<CapturePlatform> capture_platform() {
    std::scoped_lock lock(platform_mutex);
    return platform_slot;
}

}  // namespace qv
