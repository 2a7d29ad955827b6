// What voice mode does with the pieces of heard speech that the listen loop
// hands out: their words from the Whisper helper, told to the page as "talk"
// events, a sentence run as a spoken screen command, and the words of a
// finished utterance reduced to a simple intent the page can act on without
// a model.
//
// The tasks may overlap each other and the next utterance; they meet the
// loop only through the pause slot's lock, the utterance counter, the
// live-look flag and the pane holder's lock, each held only to read or
// write. An answer that comes after voice mode was switched off is still
// sent.
#pragma once

#include "util/json.h"
#include "voice/listen_mode.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What heard speech asks of the screen assistant; empty parts count as a
// switch that is off and a sentence that is no screen command.
struct HeardSpeechHooks {
    std::function<bool(std::string_view pane)> screen_on;
    // Runs the sentence as an instant screen command of the pane, when it is
    // one; blocks, so it runs in the pool for blocking work. Only an object
    // whose `matched` is true means it was one.
    std::function<json::value(std::string_view pane, std::string_view sentence)> run_screen_command;
};

// A live look: {"live": text} while the utterance `seg` is still the one
// being heard; clears `look_busy` in every case.
[[nodiscard]] asio::awaitable<void> transcribe_live_look(std::vector<std::int16_t> samples, std::uint64_t seg,
                                                         std::shared_ptr<Voice> voice,
                                                         std::shared_ptr<TalkContext> context,
                                                         std::shared_ptr<std::atomic<std::uint64_t>> utterance,
                                                         std::shared_ptr<std::atomic<bool>> look_busy);

// An early piece after a short pause: its result waits in the slot for the
// final piece, unless the slot was cleared or taken by a later utterance.
[[nodiscard]] asio::awaitable<void> transcribe_pause_piece(std::vector<std::int16_t> samples, std::uint64_t seg,
                                                           std::shared_ptr<Voice> voice,
                                                           std::shared_ptr<PauseSlot> slot);

// The final piece of an utterance: with `reuse`, the early result of the
// same sound (waited for while it is under way); then one event: a problem,
// nothing heard, a screen command, or what was said with its intent.
[[nodiscard]] asio::awaitable<void> handle_heard_segment(std::vector<std::int16_t> samples, std::uint64_t seg,
                                                         bool reuse, std::chrono::steady_clock::time_point spoke_at,
                                                         std::shared_ptr<Voice> voice,
                                                         std::shared_ptr<TalkContext> context,
                                                         std::shared_ptr<PauseSlot> slot,
                                                         std::shared_ptr<PaneHolder> pane,
                                                         std::shared_ptr<const HeardSpeechHooks> hooks);

// The three tasks as the listen loop starts them.
[[nodiscard]] HeardSpeechTasks heard_speech_tasks(HeardSpeechHooks hooks);

// "stop", "no", "yes" or "other". Case, punctuation and the filler words
// ("um", "well", "please"...) do not count; two phrases of one kind in a row
// ("okay, yes") count as that kind, two of different kinds ("no stop") as other.
[[nodiscard]] std::string_view intent_of(std::string_view heard);

// One of the filler words, compared byte for byte (so lower case only).
[[nodiscard]] bool is_filler(std::string_view word);

// The joined phrase is an entry of the list, or its words split once into two
// entries of the same list.
[[nodiscard]] bool matches_phrase(std::string_view phrase, std::span<const std::string> words,
                                  std::span<const std::string_view> list);

}  // namespace qv
