/*
 * Holds the process's one sound-device object in an atomic shared pointer, so a caller's copy
 * outlives a swap, and names sample formats.
 */
#include "platform/audio_devices.h"

#include <array>
#include <atomic>

namespace qv {

namespace {
std::atomic<std::shared_ptr<AudioDevices>> devices_slot;

// Indexed by enum value: F32 is 10, the eleventh name.
constexpr std::array<std::string_view, 15> kFormatNames = {
    "I8", "I16", "I24", "I32", "I64", "U8", "U16", "U24", "U32", "U64", "F32", "F64", "DsdU8", "DsdU16", "DsdU32",
};
}  // namespace

std::string_view sample_format_name(SampleFormat format) {
    return kFormatNames.at(static_cast<std::size_t>(format));
}

void set_audio_devices(std::shared_ptr<AudioDevices> devices) {
    devices_slot.store(std::move(devices));
}

std::shared_ptr<AudioDevices> audio_devices() {
    return devices_slot.load();
}

}  // namespace qv
