/*
 * Turns recorded samples into transcribed text and talk events, and sorts final pieces into stop,
 * no, yes, screen or other. Three coroutines are tied together by the utterance number `seg`: live
 * looks send passing text, a pause piece stores its transcription in the PauseSlot ahead of time,
 * and the final segment can take that result instead of transcribing again. The slot is touched
 * here only under its lock, which is never held across a wait. A result whose number no longer
 * matches is dropped.
 */
#include "voice/heard_speech.h"

#include "util/json_member.h"
#include "util/text.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>

namespace qv {

namespace {

// words_of drops these before any matching, so a phrase in the lists below that contained one
// could not match as a whole.
constexpr std::array<std::string_view, 12> kFillers = {"um",  "uh",  "oh",  "so",  "uhh",  "umm",
                                                       "hmm", "hey", "now", "just", "well", "please"};

// Entries in the phrase lists are compared with the output of words_of, so they must be lower
// case, without punctuation other than inner apostrophes, and with single spaces.
constexpr std::array<std::string_view, 10> kStopPhrases = {
    "stop",        "cancel",    "stop it", "stop that", "cancel that",
    "cancel it",   "stop stop", "okay stop", "ok stop", "stop talking"};

constexpr std::array<std::string_view, 20> kNoPhrases = {
    "no",           "nope",           "nah",           "don't",          "dont",
    "do not",       "don't allow",    "dont allow",    "do not allow",   "don't allow it",
    "dont allow it", "do not allow it", "don't do it", "don't do that", "do not do it",
    "skip",         "skip it",        "deny",          "no thanks",      "no thank you"};

constexpr std::array<std::string_view, 18> kYesPhrases = {
    "yes",  "yeah",    "yep",      "yup",  "yah",       "ya",        "allow", "allow it",  "go ahead",
    "do it", "sure",   "approve",  "approved", "okay", "ok", "go for it", "yes do it", "yes go ahead"};

// Letters and digits of every script, as the words of a sentence are made of.
bool is_word_character(char32_t c) {
    if (c == U'\'') return true;
    const auto point = static_cast<UChar32>(c);
    // Digits do not have the alphabetic property, so they need the type test that follows.
    if (u_hasBinaryProperty(point, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(point);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Lower-cases, splits at everything that is not a word character and leaves out fillers: "Um,
// go-ahead!" gives "go" and "ahead", which then match "go ahead".
std::vector<std::string> words_of(std::string_view heard) {
    const std::string lower = to_lower(heard);
    std::vector<std::string> words;
    std::string word;
    auto finish = [&] {
        // Apostrophes at the ends are quote marks and are cut off; those inside, as in "don't",
        // stay. A word of nothing but apostrophes disappears. The filler test comes after the cut,
        // so a quoted filler is dropped too.
        const auto first = word.find_first_not_of('\'');
        if (first != std::string::npos) {
            const auto last = word.find_last_not_of('\'');
            std::string kept = word.substr(first, last - first + 1);
            if (!is_filler(kept)) words.push_back(std::move(kept));
        }
        word.clear();
    };
    std::string_view rest = lower;
    while (!rest.empty()) {
        const Utf8Step step = decode_utf8(rest);
        rest.remove_prefix(step.length);
        char32_t c = step.code_point;
        // The typographic apostrophe becomes the plain one used in the phrase lists, so both
        // spellings of "don't" match.
        if (c == U'\u2019') c = U'\'';
        if (step.valid && is_word_character(c)) {
            append_utf8(word, c);
        } else {
            finish();
        }
    }
    // The last word has no separator behind it to finish it.
    finish();
    return words;
}

bool in_list(std::string_view phrase, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), phrase) != list.end();
}

std::string joined(std::span<const std::string> words) {
    return join_texts(std::vector<std::string>(words.begin(), words.end()), " ");
}

}  // namespace

bool is_filler(std::string_view word) { return std::find(kFillers.begin(), kFillers.end(), word) != kFillers.end(); }

// Accepts one listed phrase or two in a row from the same list: "yes sure" splits into "yes" and
// "sure". Three are too many unless two of them form an entry, so "yes yes yes" fails, while "stop
// stop stop" passes as "stop" and "stop stop". `phrase` must be `words` joined by single spaces.
bool matches_phrase(std::string_view phrase, std::span<const std::string> words, std::span<const std::string_view> list) {
    if (in_list(phrase, list)) return true;
    // Starts at 1 and ends before the size, so neither half is empty.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (in_list(joined(words.first(i)), list) && in_list(joined(words.subspan(i)), list)) return true;
    }
    return false;
}

// The whole utterance has to match, not just a part: "don't stop the build" is "other". Text with
// nothing left after the fillers are dropped is "other" as well.
std::string_view intent_of(std::string_view heard) {
    const std::vector<std::string> words = words_of(heard);
    if (words.empty()) return "other";
    const std::string phrase = joined(words);
    if (matches_phrase(phrase, words, kStopPhrases)) return "stop";
    if (matches_phrase(phrase, words, kNoPhrases)) return "no";
    if (matches_phrase(phrase, words, kYesPhrases)) return "yes";
    return "other";
}

namespace {

// How often a final piece looks whether its early result has come.
constexpr auto kEarlyResultPoll = std::chrono::milliseconds(5);

using Transcription = std::expected<HeardPiece, std::string>;

// The early result of this utterance: taken from the slot once it is done,
// waited for while it is under way; none when the slot was cleared or went
// to a later utterance.
asio::awaitable<std::optional<Transcription>> early_result(PauseSlot& slot, std::uint64_t seg) {
    for (;;) {
        {
            std::lock_guard guard(slot.lock);
            // Checked again on every round, because the slot can be cleared or pass to another
            // utterance while this one waits.
            if (slot.state == PauseSlot::State::Cleared || slot.seg != seg) co_return std::nullopt;
            if (slot.state == PauseSlot::State::Done) {
                slot.state = PauseSlot::State::Waiting;
                std::optional<PauseResult> result = std::exchange(slot.result, std::nullopt);
                if (result) co_return std::move(result->heard);
                co_return std::nullopt;
            }
        }
        // Reached only after the inner block has released the lock, so the pause piece can store
        // its result while this coroutine sleeps.
        asio::steady_timer timer(co_await asio::this_coro::executor, kEarlyResultPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::uint64_t whole_ms(auto duration) {
    // Cuts off fractions, so 1999 microseconds is 1; a negative duration gives 0 instead of
    // wrapping to a huge unsigned number.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool screen_matched(const json::value& answer) { return json_true(answer, "matched"); }

}  // namespace

asio::awaitable<void> transcribe_live_look(std::vector<std::int16_t> samples, std::uint64_t seg,
                                           std::shared_ptr<Voice> voice, std::shared_ptr<TalkContext> context,
                                           std::shared_ptr<std::atomic<std::uint64_t>> utterance,
                                           std::shared_ptr<std::atomic<bool>> look_busy) {
    auto transcribing = whisper_transcribe_segment(*voice, std::move(samples), true);
    const Transcription heard = co_await std::move(transcribing);
    // A look that comes after its utterance was finished would follow the final words.
    if (heard && !heard->text.empty() && utterance->load() == seg)
        send_talk_event(*context, json::object{{"live", heard->text}});
    // Runs whether or not anything was sent; an early return above for a failed or outdated look
    // would leave the flag set.
    look_busy->store(false);
}

asio::awaitable<void> transcribe_pause_piece(std::vector<std::int16_t> samples, std::uint64_t seg,
                                             std::shared_ptr<Voice> voice, std::shared_ptr<PauseSlot> slot) {
    auto transcribing = whisper_transcribe_segment(*voice, std::move(samples), false);
    Transcription heard = co_await std::move(transcribing);
    std::lock_guard guard(slot->lock);
    // Tested after the transcription, since the slot may have moved on meanwhile; storing anyway
    // would overwrite the state of a later utterance.
    if (slot->state == PauseSlot::State::Cleared || slot->seg != seg) co_return;
    // A failed transcription is Done too, with its error inside, so a final segment polling in
    // early_result stops waiting either way.
    slot->state = PauseSlot::State::Done;
    slot->result = PauseResult{.heard = std::move(heard)};
}

asio::awaitable<void> handle_heard_segment(std::vector<std::int16_t> samples, std::uint64_t seg, bool reuse,
                                           std::chrono::steady_clock::time_point spoke_at,
                                           std::shared_ptr<Voice> voice, std::shared_ptr<TalkContext> context,
                                           std::shared_ptr<PauseSlot> slot, std::shared_ptr<PaneHolder> pane,
                                           std::shared_ptr<const HeardSpeechHooks> hooks) {
    std::optional<Transcription> heard;
    if (reuse) {
        auto waiting = early_result(*slot, seg);
        heard = co_await std::move(waiting);
    }
    // Empty when no reuse was asked for or the slot had nothing for this utterance. An early
    // result that holds an error is not empty: it is reported below, not tried again. The samples
    // are moved only here, so they are still whole when the early result falls through.
    if (!heard) {
        auto transcribing = whisper_transcribe_segment(*voice, std::move(samples), false);
        heard = co_await std::move(transcribing);
    }
    // Read after the transcription, so the pane is the one current when the words are ready, not
    // when they were spoken.
    const std::string pane_id = current_pane(*pane);
    // The outer optional is filled by now; this tests the expected inside it. Each way out from
    // here sends one event with the state "listening".
    if (!*heard) {
        send_talk_event(*context, json::object{{"state", "listening"}, {"problem", heard->error()}});
        co_return;
    }
    const HeardPiece& piece = **heard;
    if (piece.text.empty()) {
        send_talk_event(*context, json::object{{"state", "listening"}});
        co_return;
    }
    if (hooks->screen_on && hooks->run_screen_command && hooks->screen_on(pane_id)) {
        // The closure holds its own copies of the pane and text and a share of the hooks, so it
        // relies on nothing in this coroutine's frame.
        auto run = [hooks, pane_id, text = piece.text] { return hooks->run_screen_command(pane_id, text); };
        const json::value answer = co_await voice->runtime.run_blocking(std::move(run));
        // Words the screen does not match go on to the ordinary event below.
        if (screen_matched(answer)) {
            send_talk_event(*context, json::object{{"said", piece.text}, {"intent", "screen"}, {"state", "listening"}});
            co_return;
        }
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // "ms" is measured with the steady clock, so a change of the system time cannot distort it,
    // and it includes any wait for an early result and any screen attempt. "at" is wall-clock
    // milliseconds since 1970.
    send_talk_event(*context, json::object{{"said", piece.text},
                                           {"intent", intent_of(piece.text)},
                                           {"ms", whole_ms(std::chrono::steady_clock::now() - spoke_at)},
                                           {"whisperMs", piece.ms},
                                           {"at", whole_ms(since_epoch)},
                                           {"state", "listening"}});
}

HeardSpeechTasks heard_speech_tasks(HeardSpeechHooks hooks) {
    // One constant copy of the hooks serves every segment.
    auto shared = std::make_shared<const HeardSpeechHooks>(std::move(hooks));
    return HeardSpeechTasks{
        .transcribe_live_look = transcribe_live_look,
        .transcribe_pause_piece = transcribe_pause_piece,
        .handle_heard_segment =
            [shared](std::vector<std::int16_t> samples, std::uint64_t seg, bool reuse,
                     std::chrono::steady_clock::time_point spoke_at, std::shared_ptr<Voice> voice,
                     std::shared_ptr<TalkContext> context, std::shared_ptr<PauseSlot> slot,
                     std::shared_ptr<PaneHolder> pane) {
                // The lambda is not a coroutine itself: it hands `shared` by value to one, whose
                // frame keeps the hooks alive even if the lambda is destroyed before the task
                // finishes.
                return handle_heard_segment(std::move(samples), seg, reuse, spoke_at, std::move(voice),
                                            std::move(context), std::move(slot), std::move(pane), shared);
            },
    };
}

}  // namespace qv
