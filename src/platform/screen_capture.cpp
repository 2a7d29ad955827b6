/*
 * Two independent atomic slots hold the process-wide platform and cover, so threads can replace or
 * read either without a lock.
 */
#include "platform/screen_capture.h"

#include <atomic>

namespace qv {

namespace {
std::atomic<std::shared_ptr<CapturePlatform>> platform_slot;
std::atomic<std::shared_ptr<const CaptureCover>> cover_slot;
}  // namespace

void set_capture_platform(std::shared_ptr<CapturePlatform> platform) {
    platform_slot.store(std::move(platform));
}

std::shared_ptr<CapturePlatform> capture_platform() {
    return platform_slot.load();
}

void set_capture_cover(CaptureCover cover) {
    // An empty cover becomes null, so run_covered never calls an empty function.
    cover_slot.store(cover ? std::make_shared<const CaptureCover>(std::move(cover)) : nullptr);
}

void run_covered(const std::function<void()>& grab) {
    // The local pointer keeps the cover alive through the call even if another replaces it.
    if (auto cover = cover_slot.load()) (*cover)(grab);
    else grab();
}

}  // namespace qv
