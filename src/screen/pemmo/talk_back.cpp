#include "screen/pemmo/talk_back.h"

#include "screen/pemmo/private_text.h"
#include "screen/input_watch.h"
#include "screen/pane_screen.h"
#include "screen/screen_input.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/text.h"
#include "voice/kokoro_helper.h"
#include "voice/listen_mode.h"
#include "voice/speakable_text.h"
#include "voice/voice_thread.h"
#include "voice/whisper_helper.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrivateAnswer = "I found it. It looks private, so I only wrote it in the chat.";
constexpr std::string_view kRestInChat = "The rest is in the chat.";
constexpr std::size_t kProgressWords = 18;
constexpr std::size_t kAnswerWords = 70;

class SpeechTalkQueue final : public TalkQueue {
public:
    SpeechTalkQueue(std::shared_ptr<Speech> speech, Runtime& runtime) :
        m_speech(std::move(speech)), m_runtime(runtime) {}

    void queue(std::string_view line, TalkKind kind) override {
        queue_speech(m_speech, line, kind == TalkKind::Progress ? PersonaLine::Progress : PersonaLine::Answer);
    }
    void hush() override { hush_speech(*m_speech); }
    void start_worker() override { ensure_speech_worker(m_speech); }
    void stop_worker() override { stop_speech_worker(m_speech); }
    void want_kokoro(bool wanted) override {
        m_runtime.spawn("second voice", start_kokoro_helper(m_runtime, m_speech, wanted));
    }
    bool kokoro_ready() override {
        std::lock_guard guard(m_speech->kokoro_lock);
        return m_speech->kokoro && kokoro_usable(*m_speech->kokoro);
    }
    void set_captions(CaptionSink sink) override { set_caption_sink(*m_speech, std::move(sink)); }

private:
    std::shared_ptr<Speech> m_speech;
    Runtime& m_runtime;
};

std::mutex s_program_lock;
std::weak_ptr<TalkState> s_program;

// Under the talk lock.
bool quiet_now(const TalkState& state) {
    return state.user_speaking || (state.quiet_until && *state.quiet_until > Clock::now());
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t from = 0, at = 0;
    while (at < text.size()) {
        const Utf8Step step = decode_utf8(text.substr(at));
        if (step.valid && is_unicode_whitespace(step.code_point)) {
            if (at > from) words.push_back(text.substr(from, at - from));
            from = at + step.length;
        }
        at += step.length;
    }
    if (at > from) words.push_back(text.substr(from, at - from));
    return words;
}

std::string joined_words(const std::vector<std::string_view>& words, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < words.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += words[i];
    }
    return out;
}

// Runs `body` on a thread of talk-back's own, kept in `slot` until it is
// joined; false when talk-back is ending or the system gave no thread.
// Under `threads_lock`.
bool start_thread(TalkState& state, std::thread& slot, const char* what, std::function<void()> body) {
    if (state.threads_stopping) return false;
    // A thread that ended on its own is joined before its slot is used again.
    if (slot.joinable()) slot.join();
    try {
        slot = start_voice_thread(std::string("talk-back ") + what, std::move(body));
        return true;
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "talk-back: the %s did not start: %s\n", what, error.what());
        return false;
    }
}

// Holds each waiting entry until its next look, then speaks it once talk-back
// is no longer quiet, drops it when the generation moved or its looks ran out.
void run_waiting_lines(TalkState& state) {
    const TalkLimits& limits = state.setup.limits;
    std::unique_lock guard(state.threads_lock);
    while (!state.threads_stopping) {
        if (state.waiting.empty()) {
            state.waiting_changed.wait(guard);
            continue;
        }
        auto next = std::ranges::min_element(state.waiting, {}, &WaitingLines::next_look)->next_look;
        if (Clock::now() < next) {
            state.waiting_changed.wait_until(guard, next);
            continue;
        }
        std::vector<WaitingLines> due, later;
        for (auto& entry : state.waiting) (entry.next_look <= Clock::now() ? due : later).push_back(std::move(entry));
        state.waiting = std::move(later);
        guard.unlock();
        std::vector<WaitingLines> again;
        for (auto& entry : due) {
            ++entry.looks;
            bool moved = false, quiet = false;
            {
                std::lock_guard talk(state.lock);
                moved = state.generation != entry.generation;
                quiet = quiet_now(state);
            }
            if (moved) continue;
            if (!quiet) {
                speak_talk_lines(state, entry.lines, entry.kind);
                continue;
            }
            entry.next_look += limits.defer_every;
            if (entry.looks < limits.defer_looks) again.push_back(std::move(entry));
        }
        guard.lock();
        state.waiting.insert(state.waiting.begin(), std::make_move_iterator(again.begin()),
                             std::make_move_iterator(again.end()));
    }
}

void wait_to_talk(TalkState& state, std::vector<std::string> lines, std::uint64_t generation, TalkKind kind) {
    {
        std::lock_guard guard(state.threads_lock);
        if (!state.waiting_thread.joinable() &&
            !start_thread(state, state.waiting_thread, "waiting lines", [&state] { run_waiting_lines(state); }))
            return;
        state.waiting.push_back(WaitingLines{.lines = std::move(lines),
                                             .generation = generation,
                                             .kind = kind,
                                             .looks = 0,
                                             .next_look = Clock::now() + state.setup.limits.defer_every});
    }
    state.waiting_changed.notify_all();
}

void start_escape_watch(TalkState& state) {
    std::lock_guard guard(state.threads_lock);
    if (!start_thread(state, state.escape_thread, "Escape watch", [&state] { run_escape_watch(state); }))
        state.escape_watch_running.store(false);
}

void tell_bar(const TalkState& state) {
    if (state.setup.bar.push_bar_state) state.setup.bar.push_bar_state();
}

}  // namespace

std::shared_ptr<TalkQueue> speech_talk_queue(std::shared_ptr<Speech> speech, Runtime& runtime) {
    return std::make_shared<SpeechTalkQueue>(std::move(speech), runtime);
}

std::shared_ptr<TalkState> make_talk_state(TalkSetup setup) {
    auto state = std::make_shared<TalkState>(std::move(setup));
    const std::weak_ptr<TalkState> weak = state;
    const auto captions_of = [weak](bool audible) {
        return [weak, audible](const SpeechReport& report) {
            if (auto shared = weak.lock()) show_caption(shared, report, audible);
        };
    };
    if (state->setup.audible) state->setup.audible->set_captions(captions_of(true));
    if (state->setup.silent) state->setup.silent->set_captions(captions_of(false));
    return state;
}

std::shared_ptr<TalkState> start_talk_back(AppContext& app, StoreRef store, const std::shared_ptr<Mode>& mode,
                                           Voice& voice, TalkBarHooks bar) {
    const std::shared_ptr<Speech>& speech = mode->speech;
    auto silent = std::make_shared<Speech>(true);
    auto state = make_talk_state(TalkSetup{
        .audible = speech_talk_queue(speech, app.runtime()),
        .silent = speech_talk_queue(std::move(silent), app.runtime()),
        .emit =
            [&app](std::string_view window, std::string_view event, const json::value& payload) {
                if (window.empty()) app.shell().emit(event, payload);
                else app.shell().emit_to(window, event, payload);
            },
        .store = std::move(store),
        .kokoro_installed = [] { return kokoro_paths().has_value(); },
        .any_screen_on = [] { return any_pane_screen_on(); },
        // The bar's own listening serves the empty pane.
        .chat_listening =
            [weak_mode = std::weak_ptr<Mode>(mode)] {
                auto shared = weak_mode.lock();
                if (!shared) return false;
                std::shared_ptr<PaneHolder> holder;
                {
                    std::lock_guard guard(shared->run_lock);
                    if (shared->run) holder = shared->run->pane;
                }
                return holder && !current_pane(*holder).empty();
            },
        .escape_down = []() -> std::expected<bool, std::string> {
            auto sample = read_input_state({});
            if (!sample) return std::unexpected(std::move(sample.error()));
            return sample->escape;
        },
        .bar = std::move(bar),
    });
    load_talk_settings(*state);
    const std::weak_ptr<TalkState> weak = state;
    speech->talkback_speaks_pane = [weak](std::string_view pane) {
        auto shared = weak.lock();
        return shared && talkback_speaks_pane(*shared, pane);
    };
    voice.quiet_talkback = [weak](std::uint64_t ms) {
        if (auto shared = weak.lock()) talkback_quiet_for(*shared, ms);
    };
    set_program_talk_state(state);
    return state;
}

void set_program_talk_state(const std::shared_ptr<TalkState>& state) {
    std::lock_guard guard(s_program_lock);
    s_program = state;
}

std::shared_ptr<TalkState> program_talk_state() {
    std::lock_guard guard(s_program_lock);
    return s_program.lock();
}

void load_talk_settings(TalkState& state) {
    std::optional<json::value> stored;
    if (state.setup.store) stored = read_setting(*state.setup.store, "pemmo_talk");
    const json::value settings = std::move(stored).value_or(nullptr);
    std::lock_guard guard(state.lock);
    state.talk = json_true(settings, "talk");
    state.captions = json_true(settings, "captions");
    state.kokoro = json_text_or_empty(settings, "voice") == "kokoro";
}

std::expected<json::object, std::string> set_talk_settings(TalkState& state, const TalkChange& change) {
    const bool installed = state.setup.kokoro_installed && state.setup.kokoro_installed();
    bool talk = false, captions = false, kokoro = false;
    {
        std::lock_guard guard(state.lock);
        if (change.talk) state.talk = *change.talk;
        if (change.captions) state.captions = *change.captions;
        if (change.voice) state.kokoro = *change.voice == "kokoro" && installed;
        talk = state.talk;
        captions = state.captions;
        kokoro = state.kokoro;
    }
    if (change.talk || change.captions == false) cut_talk(state);
    if (state.setup.store) {
        auto saved = update_store_file(*state.setup.store, "settings", [&](json::object& settings) {
            settings["pemmo_talk"] =
                json::object{{"talk", talk}, {"captions", captions}, {"voice", kokoro ? "kokoro" : "windows"}};
        });
        if (!saved) return std::unexpected(std::move(saved.error()));
    }
    refresh_talk_voice(state);
    tell_bar(state);
    if (state.setup.bar.send_bubbles) state.setup.bar.send_bubbles();
    if (state.setup.bar.update_windows) state.setup.bar.update_windows();
    json::object answer = talk_settings_answer(state);
    if (state.setup.emit) state.setup.emit("", "pemmo-talk", answer);
    return answer;
}

json::object talk_settings_answer(TalkState& state) {
    const bool installed = state.setup.kokoro_installed && state.setup.kokoro_installed();
    std::lock_guard guard(state.lock);
    return json::object{{"talk", state.talk},
                        {"captions", state.captions},
                        {"voice", state.kokoro && installed ? "kokoro" : "windows"},
                        {"second", installed},
                        {"speaking", state.speaking},
                        {"caption", state.last_caption}};
}

json::object talk_get_answer(TalkState& state) {
    json::object answer = talk_settings_answer(state);
    answer["ready"] = state.setup.audible && state.setup.audible->kokoro_ready();
    return answer;
}

bool talk_on(TalkState& state) {
    std::lock_guard guard(state.lock);
    return state.talk;
}

bool talk_or_captions_on(TalkState& state) {
    std::lock_guard guard(state.lock);
    return state.talk || state.captions;
}

bool talk_speaking(TalkState& state) {
    std::lock_guard guard(state.lock);
    return state.speaking;
}

bool talkback_speaks_pane(TalkState& state, std::string_view pane) {
    std::lock_guard guard(state.lock);
    return state.talk && state.pane == pane;
}

void talkback_begin(TalkState& state, std::string_view pane) {
    bool talk = false, captions = false;
    {
        std::lock_guard guard(state.lock);
        state.pane = std::string(pane);
        state.quiet_until.reset();
        state.last_talk_key.clear();
        state.caption_key.clear();
        state.typed_secrets.clear();
        state.clicked_secret = false;
        talk = state.talk;
        captions = state.captions;
    }
    if (talk || captions) cut_talk(state);
    if (talk && state.setup.audible) state.setup.audible->start_worker();
    refresh_talk_voice(state);
}

void talkback_forget(TalkState& state, std::string_view pane) {
    std::lock_guard guard(state.lock);
    if (state.pane == pane) state.pane.reset();
}

void talkback_quiet_for(TalkState& state, std::uint64_t ms) {
    bool hush = false;
    {
        std::lock_guard guard(state.lock);
        const bool was_quiet = quiet_now(state);
        if (ms == 0) {
            state.quiet_until.reset();
            return;
        }
        state.quiet_until = Clock::now() + std::chrono::milliseconds(ms);
        hush = !(was_quiet && !state.speaking);
    }
    if (hush) hush_talk(state);
}

std::vector<std::string> talk_lines(std::string_view spoken, TalkKind kind) {
    const std::vector<std::string> sentences = split_sentences(spoken, true).sentences;
    std::vector<std::string> lines;
    if (sentences.empty()) return lines;
    if (kind == TalkKind::Progress) {
        const std::string all = join_texts(sentences, " ");
        if (count_words(all) <= kProgressWords) lines.push_back(all);
        else if (count_words(sentences.front()) <= kProgressWords) lines.push_back(sentences.front());
        else lines.push_back(joined_words(words_of(sentences.front()), kProgressWords));
        return lines;
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const std::size_t words = count_words(sentences[i]);
        if (i > 0 && total + words > kAnswerWords) {
            lines.emplace_back(kRestInChat);
            break;
        }
        total += words;
        lines.push_back(sentences[i]);
    }
    return lines;
}

void speak_pemmo_answer(const std::shared_ptr<TalkState>& state, std::string_view pane, std::string_view text,
                        TalkKind kind) {
    std::vector<std::string> secrets;
    {
        std::lock_guard guard(state->lock);
        if (state->pane != pane || !(state->talk || state->captions)) return;
        secrets = state->typed_secrets;
    }
    const std::string spoken = spoken_text(text, true);
    std::vector<std::string> lines;
    if (looks_private(spoken, secrets) || looks_private(text, secrets)) {
        if (kind == TalkKind::Progress) return;
        lines.emplace_back(kPrivateAnswer);
    } else {
        lines = talk_lines(spoken, kind);
    }
    const std::string key = word_key(join_texts(lines, " "));
    bool defer = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(state->lock);
        if (key.empty()) return;
        if (key == (kind == TalkKind::Progress ? state->last_talk_key : state->caption_key)) return;
        defer = quiet_now(*state);
        if (defer && kind == TalkKind::Progress) return;
        state->last_talk_key = key;
        generation = state->generation;
    }
    if (!defer) return speak_talk_lines(*state, lines, kind);
    wait_to_talk(*state, std::move(lines), generation, kind);
}

void speak_unless_chat_listens(const std::shared_ptr<TalkState>& state, std::string_view pane, std::string_view text) {
    if (state->setup.chat_listening && state->setup.chat_listening()) return;
    speak_pemmo_answer(state, pane, text, TalkKind::Answer);
}

void cut_talk(TalkState& state) {
    {
        std::lock_guard guard(state.lock);
        ++state.generation;
    }
    hush_talk(state);
}

void hush_talk(TalkState& state) {
    if (state.setup.audible) state.setup.audible->hush();
    if (state.setup.silent) state.setup.silent->hush();
}

void speak_talk_lines(TalkState& state, const std::vector<std::string>& lines, TalkKind kind) {
    bool talk = false;
    {
        std::lock_guard guard(state.lock);
        talk = state.talk;
    }
    const std::shared_ptr<TalkQueue>& queue = talk ? state.setup.audible : state.setup.silent;
    if (!queue) return;
    for (const std::string& line : lines) queue->queue(line, kind);
}

void set_user_speaking(TalkState& state, bool speaking) {
    bool began = false;
    {
        std::lock_guard guard(state.lock);
        began = speaking && !state.user_speaking;
        state.user_speaking = speaking;
    }
    if (began) hush_talk(state);
}

void note_user_words(TalkState& state) {
    std::lock_guard guard(state.lock);
    ++state.generation;
}

void show_caption(const std::shared_ptr<TalkState>& state, const SpeechReport& report, bool audible) {
    json::object caption;
    bool watch = false;
    {
        std::lock_guard guard(state->lock);
        if (const auto* started = std::get_if<SpeechStarted>(&report)) {
            state->caption_key = word_key(started->text);
            state->speaking = audible;
            json::array words;
            for (const auto& [word, ms] : started->words) words.push_back(json::array{json::value(word), ms});
            caption = json::object{{"id", started->id}, {"text", started->text}, {"words", std::move(words)},
                                   {"ms", started->ms}};
            watch = audible && !screen_test_run() && !state->escape_watch_running.exchange(true);
        } else {
            const auto& ended = std::get<SpeechEnded>(report);
            state->speaking = false;
            caption = json::object{{"id", ended.id}, {"end", true}, {"cut", ended.cut}};
        }
        state->last_caption = caption;
    }
    if (watch) start_escape_watch(*state);
    if (state->setup.emit) state->setup.emit("pemmobubble", "caption", caption);
    tell_bar(*state);
}

void refresh_talk_voice(TalkState& state) {
    bool talk = false, kokoro = false;
    {
        std::lock_guard guard(state.lock);
        talk = state.talk;
        kokoro = state.kokoro;
    }
    const bool wanted = talk && kokoro && state.setup.any_screen_on && state.setup.any_screen_on();
    if (!state.setup.audible) return;
    if (wanted) state.setup.audible->start_worker();
    state.setup.audible->want_kokoro(wanted);
}

std::string word_key(std::string_view text) {
    const std::string lower = to_lower(text);
    std::string key;
    for (std::size_t at = 0; at < lower.size();) {
        const Utf8Step step = decode_utf8(std::string_view(lower).substr(at));
        const auto point = static_cast<UChar32>(step.code_point);
        if (step.valid && (u_hasBinaryProperty(point, UCHAR_ALPHABETIC) ||
                           u_getIntPropertyValue(point, UCHAR_NUMERIC_TYPE) != U_NT_NONE))
            key.append(lower, at, step.length);
        at += step.length;
    }
    return key;
}

void run_escape_watch(TalkState& state) {
    const TalkLimits& limits = state.setup.limits;
    const auto& read = state.setup.escape_down;
    // Without a keyboard to read there is nothing to watch.
    auto first = read ? read() : std::expected<bool, std::string>(std::unexpected("no keyboard"));
    if (!first) {
        state.escape_watch_running.store(false);
        return;
    }
    const auto rest = [&state, &limits] {
        std::unique_lock guard(state.threads_lock);
        return !state.waiting_changed.wait_for(guard, limits.escape_every, [&state] { return state.threads_stopping; });
    };
    EscapeMemory memory{.was_down = *first};
    unsigned silent_reads = 0;
    while (rest()) {
        auto down = read();
        if (!down) break;
        if (escape_pair_step(memory, *down, Clock::now(), limits.escape_pair)) cut_talk(state);
        silent_reads = talk_speaking(state) ? 0 : silent_reads + 1;
        if (silent_reads < limits.escape_quiet_reads) continue;
        state.escape_watch_running.store(false);
        // A line that began just now found the watch still running: it goes on for that line.
        if (!talk_speaking(state) || state.escape_watch_running.exchange(true)) return;
        silent_reads = 0;
    }
    state.escape_watch_running.store(false);
}

TalkState::~TalkState() { shut_down_talk_back(*this); }

void shut_down_talk_back(TalkState& state) {
    {
        std::lock_guard guard(state.threads_lock);
        state.threads_stopping = true;
        state.waiting.clear();
    }
    state.waiting_changed.notify_all();
    for (std::thread* thread : {&state.escape_thread, &state.waiting_thread})
        if (thread->joinable()) thread->join();
    // The audible queue is voice mode's own speech, which voice mode ends.
    if (state.setup.silent) state.setup.silent->stop_worker();
}

}  // namespace qv
