/*
 * Holds one process-wide platform in an atomic shared pointer; a caller's copy outlives a later
 * replacement.
 */
#include "platform/input_backend.h"

#include <atomic>

namespace qv {

namespace {
std::atomic<std::shared_ptr<InputPlatform>> platform_slot;
}  // namespace

void set_input_platform(std::shared_ptr<InputPlatform> platform) {
    platform_slot.store(std::move(platform));
}

std::shared_ptr<InputPlatform> input_platform() {
    return platform_slot.load();
}

}  // namespace qv
