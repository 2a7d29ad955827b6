// The sound devices through PortAudio's ALSA host (Debian's PortAudio has no
// PulseAudio host; ALSA's pulse plugin reaches a sound server as the device
// "default"). Streams are float, at most two channels, at the device's
// default rate and its default high latency; PortAudio converts.
#pragma once

#include "platform/audio_devices.h"

#include <memory>

namespace qv {

[[nodiscard]] std::shared_ptr<AudioDevices> make_portaudio_devices();

}  // namespace qv
