// The second voice: a local Kokoro child (the Python of a Kokoro environment
// in the home folder, running `kokoro_script`) kept running between lines,
// which speaks the persona's lines while it is ready.
//
// Lines to the helper: {"id": n, "text": text} (make this line's sound) and
// {"wake": true} (warm up, a line follows soon). Lines from it: {"ready":
// true} once loaded, {"id", "rate", "pcm", "words", "ms"} with Base64 of
// 16-bit little-endian mono samples and [UTF-16 index, ms] per word,
// {"id", "error"} for a line it could not speak, and {"error"} before it exits.
#pragma once

#include "platform/proc.h"
#include "util/json.h"
#include "util/runtime.h"
#include "voice/sound_playback.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

struct Speech;

// One line's answer, waited for on the speech worker's thread.
struct KokoroReplySlot {
    std::mutex lock;
    std::condition_variable wake;
    std::optional<json::value> value;
    bool closed = false;
};

struct KokoroWaiting {
    std::mutex lock;
    std::unordered_map<std::uint64_t, std::shared_ptr<KokoroReplySlot>> slots;
};

struct KokoroHelper {
    ChildRef child;  // the last reference's release kills its group
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<KokoroWaiting> waiting = std::make_shared<KokoroWaiting>();
    std::atomic<std::uint64_t> next_id = 1;
};

// Said ready and not ended.
[[nodiscard]] bool kokoro_usable(const KokoroHelper& helper);

// The environment's interpreter, when the environment holds one and the
// `kokoro` package: "Claude Projects/grulo-voice/.venv-ko" in the home
// folder (USERPROFILE), a Linux environment with bin/python3 and
// lib/python3.*/site-packages/kokoro.
[[nodiscard]] std::optional<std::filesystem::path> kokoro_paths();

// With `on`, makes sure a usable or loading helper is in the Speech's slot;
// without, empties the slot, which stops it. Failures only reach standard error.
[[nodiscard]] asio::awaitable<void> start_kokoro_helper(Runtime& runtime, std::shared_ptr<Speech> speech, bool on);

// The sound of one line, or none when the helper answered too late, ended,
// answered with an error, or sent no usable sound; a sound that fails
// check_sound (its rate as stated, not cut to 32 bits) is refused with
// check_sound's sentence on standard error.
[[nodiscard]] std::optional<Sound> kokoro_sound(KokoroHelper& helper, std::string_view text,
                                                std::chrono::steady_clock::duration wait);

// The Python program the helper runs.
[[nodiscard]] const std::string& kokoro_script();

inline constexpr std::string_view kKokoroVenv = "Claude Projects/grulo-voice/.venv-ko";

}  // namespace qv
