// The Whisper helper: one Python child, shared by voice typing and voice
// mode, that turns speech into text on this computer. The program and the
// helper speak JSON lines; `whisper_script` is what the child runs.
//
// Lines to the helper: {"clear": n} (a new voice-typing turn n, 1 or more),
// {"audio": base64} (a chunk of the turn), {"end": true} (finish the turn),
// {"seg": n, "pcm": base64, "live": bool} (one piece of voice mode). Sound is
// 16-bit little-endian mono at 16,000 samples a second. Lines from it:
// {"ready": true, "card": bool} once the model is loaded, {"turn", "done",
// "live"} and {"turn", "done", "live": "", "finished": true} for a turn,
// {"seg", "text", "ms"} or {"seg", "skipped": true} for a piece, and
// {"error": text} just before it exits.
#pragma once

#include "platform/proc.h"
#include "util/async_mutex.h"
#include "util/json.h"
#include "util/oneshot.h"
#include "util/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

// Takes one of the helper's lines; called from any thread.
using VoiceSink = std::function<void(json::value)>;

// A sink behind its own mutex, held while the sink runs: a sink must not
// touch its own slot.
struct VoiceSinkSlot {
    std::mutex lock;
    VoiceSink sink;
};

// A piece's answer line, or why the helper's answer could not be taken.
using PieceAnswer = std::expected<json::value, std::string>;

// The pieces waiting for their text, by piece number.
struct WaitingPieces {
    std::mutex lock;
    std::unordered_map<std::uint64_t, OneshotSender<PieceAnswer>> slots;
};

// No line of the helper is this long (a turn's settled words of hours of
// talk are not); a longer one is not read, and the piece it answers fails.
inline constexpr std::size_t kMaxWhisperLineBytes = 256 * 1024;
inline constexpr std::string_view kWhisperLongAnswerText = "Whisper's answer was over 256 KB, so it was not taken";
inline constexpr std::string_view kWhisperNotTextText = "Whisper's answer was not UTF-8 text";
inline constexpr std::string_view kWhisperUnreadableText = "Whisper's answer could not be read";

// The running helper: its group is killed when the last reference goes.
using WhisperHelper = ChildRef;

struct WhisperLimits {
    // How long a piece waits for its text.
    std::chrono::steady_clock::duration answer_wait = std::chrono::seconds(90);
    // How long the helper outlives its last use.
    std::chrono::steady_clock::duration idle_wait = std::chrono::seconds(600);
    // How long one interpreter may take to say whether it has Whisper; one
    // that hangs is killed and passed over.
    std::chrono::steady_clock::duration check_wait = std::chrono::seconds(10);
    // Tried before the python3 of every PATH entry.
    std::vector<std::filesystem::path> fixed_pythons = {
        "/opt/homebrew/bin/python3", "/usr/local/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/Current/bin/python3"};
};

// Speech recognition and voice typing, one per program.
struct Voice {
    explicit Voice(Runtime& runtime_, WhisperLimits limits_ = {}) : runtime(runtime_), limits(std::move(limits_)) {}
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    Runtime& runtime;
    const WhisperLimits limits;
    // The helper's reader holds these four for as long as its output lasts.
    std::shared_ptr<VoiceSinkSlot> typing_sink = std::make_shared<VoiceSinkSlot>();
    std::shared_ptr<VoiceSinkSlot> listen_sink = std::make_shared<VoiceSinkSlot>();
    std::shared_ptr<WaitingPieces> waiting = std::make_shared<WaitingPieces>();
    std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
    // Held for a whole start, the interpreter search included, so that
    // starts at the same moment share one child.
    AsyncMutex starting;
    std::mutex helper_lock;
    WhisperHelper helper;
    // The latest voice-typing turn; the first is 1.
    std::atomic<std::uint64_t> turn = 0;
    // The last piece number handed out.
    std::atomic<std::uint64_t> next_seg = 0;
    // Voice mode is using the helper.
    std::atomic<bool> listening = false;
    // The interpreter that last passed the check; a failed search is not kept.
    std::mutex python_lock;
    std::optional<std::filesystem::path> python;
    // Keeps the screen assistant's spoken talk-back quiet for that many
    // milliseconds (0 ends the quiet at once); empty until that assistant exists.
    std::function<void(std::uint64_t ms)> quiet_talkback;
};

// The running helper, or a new one. Fails with "Voice needs Whisper, and it
// was not found on this computer", the system's text when the working folder
// cannot be made, or "The tool did not start: {}".
[[nodiscard]] asio::awaitable<std::expected<WhisperHelper, std::string>> start_whisper_helper(Voice& voice);

// The helper in the slot has said it is ready and has not ended.
[[nodiscard]] bool whisper_ready(Voice& voice);

// The helper in the slot, if any (ended or not).
[[nodiscard]] WhisperHelper current_whisper_helper(Voice& voice);

struct HeardPiece {
    std::string text;
    std::uint64_t ms = 0;  // the time the helper spent on it
};

// The text of one piece of speech (16 kHz mono samples); `live` for an early
// look while the speaker still talks. Fails with the start's texts, "Whisper
// closed", "Whisper took too long", "skipped" for a live look that a newer
// one replaced, or, at once, the texts above for an answer that cannot be taken.
[[nodiscard]] asio::awaitable<std::expected<HeardPiece, std::string>> whisper_transcribe_segment(
    Voice& voice, std::vector<std::int16_t> samples, bool live);

// Lets go of the helper; its group is killed once nobody holds it.
void stop_whisper_helper(Voice& voice);

// Stops the helper after the idle wait, unless a new turn began or voice
// mode uses it by then.
void stop_whisper_when_idle(const std::shared_ptr<Voice>& voice);

// Replaces voice mode's sink; none empties it.
void set_listen_sink(Voice& voice, VoiceSink sink);

// One compact line to the helper; dropped once its input has closed.
void send_line(const WhisperHelper& helper, const json::value& value);

// The Python program the helper runs.
[[nodiscard]] const std::string& whisper_script();

// Whether an interpreter has a `whisper` package (a one-file module of that
// name, such as Debian's database library, does not count).
inline constexpr std::string_view kWhisperCheck =
    "import importlib.util,sys; s=importlib.util.find_spec('whisper'); "
    "sys.exit(0 if s and s.submodule_search_locations is not None else 1)";

}  // namespace qv
