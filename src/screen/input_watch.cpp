#include "screen/input_watch.h"

#include "screen/step_grammar.h"
#include "util/linux_words.h"
#include "util/bug.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

namespace qv {

namespace {

// The modifier a key name (an X keysym name such as Shift_L, Control_R,
// Alt_L, Meta_L or Super_L) stands for, or nothing for every other key.
std::optional<std::string_view> modifier_of(std::string_view key) {
    std::string name(key);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto has = [&name](std::string_view part) { return name.find(part) != std::string::npos; };
    // AltGr: the right Alt key of most layouts, though its name says shift.
    if (has("level3_shift")) return "option";
    if (has("shift")) return "shift";
    if (has("control")) return "control";
    if (has("alt") || has("option")) return "option";
    if (has("meta") || has("command") || has("super") || has("hyper")) return "cmd";
    return std::nullopt;
}

// A held "rightshift" excuses either Shift key, as a held "shift" does.
bool excused(std::string_view modifier, std::span<const std::string> held) {
    for (std::string_view name : held) {
        if (name.starts_with("right") && is_modifier_key(name.substr(5))) name.remove_prefix(5);
        if (name == modifier) return true;
    }
    return false;
}

bool away(const InputSample& sample, const RunControl& control) {
    return std::llabs(sample.x - control.expected_x.load()) > kPointerSlack ||
           std::llabs(sample.y - control.expected_y.load()) > kPointerSlack;
}

}  // namespace

InputSample input_sample_of(const KeyboardMouse& state, std::span<const std::string> held) {
    InputSample sample{.x = state.x, .y = state.y, .button = state.button};
    for (const std::string& key : state.keys_down) {
        if (key == "Escape") {
            sample.escape = true;
            continue;
        }
        const auto modifier = modifier_of(key);
        if (!modifier || !excused(*modifier, held)) sample.foreign_key = true;
    }
    return sample;
}

std::expected<InputSample, std::string> read_input_state(std::span<const std::string> held) {
    auto platform = input_platform();
    if (!platform)
        return std::unexpected(std::string(linux_words::kCannotReadInput));
    auto state = platform->read_keyboard_mouse();
    if (!state) return std::unexpected(std::move(state.error()));
    return input_sample_of(*state, held);
}

WatchVerdict watch_step(const InputSample& previous, const InputSample& sample,
                        std::chrono::steady_clock::time_point now, RunControl& control, WatchMemory& memory) {
    WatchVerdict verdict;
    const bool acting = control.acting;
    const bool busy = acting || control.asking || sample.run_busy;
    // The run's own keys are not the user's, but a long text is cut short by Esc twice.
    if (sample.escape && !previous.escape && (!acting || control.typing)) {
        if (memory.last_escape && now - *memory.last_escape <= kEscapeTwiceWithin) {
            memory.last_escape.reset();
            verdict.stop = true;
        } else {
            memory.last_escape = now;
        }
    }
    if (busy) memory.busy_at = now;
    if (!busy) {
        const bool moved = sample.x != previous.x || sample.y != previous.y;
        bool new_key = sample.foreign_key && (!previous.foreign_key || memory.key_settling);
        const bool settling = memory.busy_at && now - *memory.busy_at < kKeysSettle;
        memory.key_settling = settling && sample.foreign_key;
        if (settling) new_key = false;
        verdict.pause = (away(sample, control) && moved) || new_key || (sample.button && !previous.button);
    }
    if (verdict.stop) control.stop = true;
    if (verdict.pause) control.paused = true;
    // The run's own moves, and the user's to a confirmation, are not counted later.
    if (busy) {
        control.expected_x = sample.x;
        control.expected_y = sample.y;
    }
    return verdict;
}

void watch_user_input(std::shared_ptr<RunControl> control, std::shared_ptr<const std::atomic<bool>> finished,
                      std::function<void()> on_stop) {
    const auto give_up = [&] {
        control->stop = true;
        if (on_stop) on_stop();
    };
    // A run the user cannot take back must not go on.
    auto platform = input_platform();
    if (!platform || platform->unavailable()) return give_up();
    auto first = platform->read_keyboard_mouse();
    if (!first) return give_up();
    InputSample previous = input_sample_of(*first, {});
    control->expected_x = previous.x;
    control->expected_y = previous.y;
    WatchMemory memory;
    while (!*finished) {
        std::this_thread::sleep_for(kWatchEvery);
        const std::vector<std::string> held = control->held_keys_copy();
        // A line that ends between the read and the verdict leaves its own key in the sample.
        const bool busy_before = control->acting || control->asking;
        auto state = platform->read_keyboard_mouse();
        if (!state) return give_up();
        InputSample sample = input_sample_of(*state, held);
        sample.run_busy = busy_before;
        if (watch_step(previous, sample, std::chrono::steady_clock::now(), *control, memory).stop && on_stop) on_stop();
        previous = sample;
    }
}

bool escape_pair_step(EscapeMemory& memory, bool down, std::chrono::steady_clock::time_point now,
                      std::chrono::milliseconds pair) {
    const bool pressed = down && !memory.was_down;
    memory.was_down = down;
    if (!pressed) return false;
    const auto last = std::exchange(memory.last_press, now);
    if (!last || now - *last > pair) return false;
    memory.last_press.reset();
    return true;
}

EscapeWatch::EscapeWatch(EscapeWatchSetup setup) : m_setup(std::move(setup)) {
    m_thread = std::thread([this] {
        run_reporting_bugs("the Escape watch", [this] { run(); });
        m_watching = false;
    });
}

EscapeWatch::~EscapeWatch() { shut_down(); }

void EscapeWatch::changed() {
    {
        std::lock_guard guard(m_lock);
        m_poked = true;
    }
    m_wake.notify_all();
}

void EscapeWatch::shut_down() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool EscapeWatch::rest(std::chrono::milliseconds time) {
    std::unique_lock guard(m_lock);
    m_wake.wait_for(guard, time, [this] { return m_stopping || m_poked; });
    m_poked = false;
    return !m_stopping;
}

void EscapeWatch::run() {
    while (rest(std::chrono::milliseconds(0))) {
        if (!m_setup.wanted()) {
            m_watching = false;
            if (!rest(m_setup.idle_look)) return;
            continue;
        }
        // A key already down when the watch begins is no press.
        auto first = m_setup.escape_down();
        if (!first) {
            // Without a keyboard to read there is nothing to watch; asked again later.
            m_watching = false;
            if (!rest(m_setup.idle_look)) return;
            continue;
        }
        m_watching = true;
        EscapeMemory memory{.was_down = *first};
        while (rest(m_setup.every) && m_setup.wanted()) {
            const bool pressing_before = m_setup.run_pressing();
            auto down = m_setup.escape_down();
            if (!down) break;
            // The run's own Escape neither counts nor starts a pair.
            if (pressing_before || m_setup.run_pressing()) {
                memory.was_down = *down;
                continue;
            }
            if (escape_pair_step(memory, *down, std::chrono::steady_clock::now(), m_setup.pair)) m_setup.on_pair();
        }
    }
}

}  // namespace qv
