#include "platform/input_backend.h"

#include <mutex>

namespace qv {

namespace {
std::mutex platform_mutex;
std::shared_ptr<InputPlatform> platform_slot;
}  // namespace

void set_input_platform(std::shared_ptr<InputPlatform> platform) {
    std::scoped_lock lock(platform_mutex);
    platform_slot = std::move(platform);
}

std::shared_ptr<InputPlatform> input_platform() {
    std::scoped_lock lock(platform_mutex);
    return platform_slot;
}

}  // namespace qv
