/*
 * Keeps one shared state that decides which pane the bar serves, and turns it into the bar and
 * overlay windows and the events their pages draw. Switch changes, busy marks, runs, voice events
 * and drags change m_state under m_lock, and most then push the state or the bubbles. Window
 * making and placing is queued with later and reads the state afresh when it runs. Locks nest in
 * one order: m_placement, then m_lock, then m_jobs_lock. Methods ending in _locked expect m_lock
 * held, except place_locked, which expects m_placement.
 */
#include "screen/bar/bar_state.h"

#include "screen/pane_screen.h"
#include "screen/pemmo/talk_back.h"
#include "screen/screen_report.h"
#include "util/json_member.h"
#include "util/text.h"
#include "util/bug.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace qv {

namespace {

std::mutex s_program_lock;
// Weak, so this registration does not keep the bar alive; program_bar hands out a shared pointer,
// which holds the bar for the length of one call.
std::weak_ptr<PersonaBar> s_program;

void remove_pane(std::vector<std::string>& panes, std::string_view pane) {
    std::erase_if(panes, [&](const std::string& p) { return p == pane; });
}

// The low bound wins when the range is empty, where std::clamp would be undefined.
std::int64_t clamped(std::int64_t value, std::int64_t low, std::int64_t high) {
    return std::max(low, std::min(value, high));
}

// The saved centre of the bar along its screen, 0.5 when absent or malformed.
double saved_bar_fraction(const StoreRef& store) {
    double fraction = 0.5;
    if (store)
        if (auto setting = read_setting(*store, "pemmobar"); setting && setting->is_object())
            if (const json::value* x = setting->get_object().if_contains("x"); x && x->is_number()) {
                // Integers count as numbers here too. A finite value outside the range is kept and
                // clamped below, so a saved 1.7 becomes 1.0.
                const double value = x->to_number<double>();
                if (std::isfinite(value)) fraction = value;
            }
    return std::clamp(fraction, 0.0, 1.0);
}

// An error, a non-finite scale, zero or a negative scale all become 1.0, so the sizes computed
// from it stay usable.
double usable_scale(const std::expected<double, std::string>& scale) {
    return scale && std::isfinite(*scale) && *scale > 0 ? *scale : 1.0;
}

}  // namespace

// Shared by the state and the bubbles event, so both pages get bubbles of the same shape.
json::object bubble_json(const Bubble& bubble) {
    return json::object{{"id", bubble.id}, {"n", bubble.n},     {"text", bubble.text},
                        {"x", bubble.x},   {"y", bubble.y},     {"dot", bubble.dot}};
}

// Splits after the first whole UTF-8 character, not the first byte, so a multi-byte letter such as
// É reaches to_lower in one piece.
std::string lower_first(std::string_view text) {
    if (text.empty()) return {};
    const Utf8Step first = decode_utf8(text);
    return to_lower(text.substr(0, first.length)) + std::string(text.substr(first.length));
}

PersonaBar::PersonaBar(BarSetup setup) : m_setup(std::move(setup)) {
    // Started in the body, when the members the thread uses are already built. With a later hook
    // in the setup there is no thread, and the hook decides when jobs run.
    if (!m_setup.later) m_jobs_thread = std::thread([this] { run_jobs(); });
}

// A bar already shut down passes through again without harm to the thread, which is no longer
// joinable after its join.
PersonaBar::~PersonaBar() { shut_down(); }

void PersonaBar::shut_down() {
    // Ends the window layer's waits before the join: a job waiting for the main thread would
    // otherwise hold up a shut-down that runs on that thread.
    if (m_setup.windows) m_setup.windows->stop_waiting();
    {
        std::lock_guard guard(m_jobs_lock);
        // Set under the lock, so run_jobs cannot check the flag, miss the notify and then sleep
        // for good. Jobs not yet started are dropped; one already running is waited for by the
        // join.
        m_jobs_stopping = true;
        m_jobs.clear();
    }
    m_jobs_changed.notify_all();
    if (!m_jobs_thread.joinable()) return;
    // Jobs hold no reference to the bar, so only a bug ends it from one of them; the
    // thread would then go on over freed state.
    if (m_jobs_thread.get_id() == std::this_thread::get_id()) {
        std::fputs("Quorvane bug: the persona bar was ended from its own job thread\n", stderr);
        std::abort();
    }
    m_jobs_thread.join();
}

// Safe to call with m_lock held as far as lock order goes, since only m_jobs_lock is taken. The
// jobs themselves take m_lock, so a later hook must not run them before returning. After shut-down
// has begun, new jobs are dropped.
void PersonaBar::later(std::chrono::milliseconds delay, std::function<void()> job) {
    if (m_setup.later) return m_setup.later(delay, std::move(job));
    {
        std::lock_guard guard(m_jobs_lock);
        if (m_jobs_stopping) return;
        m_jobs.push_back({.due = std::chrono::steady_clock::now() + delay, .run = std::move(job)});
    }
    // Wakes the thread even if it sleeps towards a later job: a job due at once must not wait
    // behind one due in some seconds.
    m_jobs_changed.notify_all();
}

void PersonaBar::run_jobs() {
    std::unique_lock guard(m_jobs_lock);
    for (;;) {
        if (m_jobs_stopping) return;
        if (m_jobs.empty()) {
            m_jobs_changed.wait(guard);
            continue;
        }
        // Of jobs due at the same moment min_element gives the first in the list, which is the one
        // queued first.
        auto next = std::min_element(m_jobs.begin(), m_jobs.end(),
                                     [](const Job& a, const Job& b) { return a.due < b.due; });
        if (next->due > std::chrono::steady_clock::now()) {
            // Goes round the loop after waking, because the cause may be shut-down, a newly queued
            // earlier job or a spurious wake-up.
            m_jobs_changed.wait_until(guard, next->due);
            continue;
        }
        // The job is moved out and erased before the unlock, since other threads may change the
        // list while it runs. The unlock also lets the job call later itself.
        std::function<void()> job = std::move(next->run);
        m_jobs.erase(next);
        guard.unlock();
        run_reporting_bugs("a job of the persona bar", job);
        guard.lock();
    }
}

bool PersonaBar::talk_or_captions() { return m_setup.talk && talk_or_captions_on(*m_setup.talk); }

// Which pane the bar serves.

void PersonaBar::screen_changed(std::string_view pane) {
    // Read without making an entry: a dropped pane stays dropped.
    const bool on = pane_screen_on(pane);
    const ScreenMode mode = pane_screen_mode(pane);
    // A pane in dry run is on but not acting: it cannot make the bar serve it here, yet it counts
    // in on_panes, which can call for the overlay.
    const bool acting = on && mode != ScreenMode::DryRun;
    {
        std::lock_guard guard(m_lock);
        // Removing before adding keeps each pane in the list once and moves it to the back, where
        // pick_pane_locked looks for the latest one.
        remove_pane(m_state.acting_panes, pane);
        if (acting) m_state.acting_panes.emplace_back(pane);
        remove_pane(m_state.on_panes, pane);
        if (on) m_state.on_panes.emplace_back(pane);
        if (!on && m_state.typed_pane == pane) m_state.typed_pane.reset();
        pick_pane_locked();
    }
    // The overlay may now be wanted for captions.
    if (talk_or_captions()) {
        update_windows();
        refresh_talk_voice(*m_setup.talk);
    }
}

// Chooses the served pane: the last acting pane, else the typed one, else none. With A typed and B
// then C acting, C is served; when both stop acting, A is served again. An unchanged choice still
// pushes the state, as the pane's mode may have changed.
void PersonaBar::pick_pane_locked() {
    std::optional<std::string> target = m_state.typed_pane;
    if (!m_state.acting_panes.empty()) target = m_state.acting_panes.back();
    if (target == m_state.pane) return push_state_locked();
    const bool before = m_state.pane.has_value();
    m_state.pane = std::move(target);
    // What was shown belonged to the former pane, so none of it carries over to the new one.
    m_state.doing.reset();
    m_state.paused = false;
    m_state.steps.clear();
    m_state.bubbles.clear();
    send_bubbles_locked();
    const bool now = m_state.pane.has_value();
    // The windows depend on whether a pane is served, not on which, so going from one pane to
    // another leaves them standing.
    if (before != now) {
        // With no pane left, the bar's own listening ends. A chat's listening, where mic is set
        // but mine is not, goes on. The stop is queued because m_lock is held here.
        if (!now && m_state.mine) {
            m_state.mic = false;
            m_state.mine = false;
            if (m_setup.stop_listening) later(std::chrono::milliseconds(0), m_setup.stop_listening);
        }
        update_windows();
    }
    push_state_locked();
}

void PersonaBar::recheck_switches() {
    // Loops over a copy, because screen_changed edits acting_panes and must be called without
    // m_lock.
    for (const std::string& pane : acting_panes()) screen_changed(pane);
}

std::vector<std::string> PersonaBar::acting_panes() {
    std::lock_guard guard(m_lock);
    return m_state.acting_panes;
}

void PersonaBar::send_switches(const std::vector<std::string>& panes) {
    if (!m_setup.emit) return;
    json::array list;
    for (const std::string& pane : panes)
        list.push_back(json::object{{"pane", pane}, {"settings", screen_state_answer(pane)}});
    m_setup.emit("", "pemmobar-screen", json::object{{"panes", std::move(list)}});
}

// Puts guiding panes back to dry run, drops the typed pane and tells the pages the new settings.
// The lists are copied first, as the steps below empty them and the pages must still hear about
// those panes.
void PersonaBar::stop() {
    std::vector<std::string> acting;
    std::optional<std::string> typed;
    {
        std::lock_guard guard(m_lock);
        acting = m_state.acting_panes;
        typed = m_state.typed_pane;
    }
    for (const std::string& pane : acting)
        // The state it answers is for a page; the switch is set all the same.
        if (pane_screen_mode(pane) == ScreenMode::Guide) (void)set_pane_screen(pane, true, ScreenMode::DryRun);
    {
        std::lock_guard guard(m_lock);
        m_state.typed_pane.reset();
    }
    recheck_switches();
    {
        // The recheck picks a pane only if some pane was acting. This pick makes the dropped typed
        // pane count when none was.
        std::lock_guard guard(m_lock);
        pick_pane_locked();
    }
    std::vector<std::string> panes = std::move(acting);
    if (typed) panes.push_back(std::move(*typed));
    send_switches(panes);
}

// Busy panes.

void PersonaBar::pane_busy(std::string_view pane, bool busy) {
    std::lock_guard guard(m_lock);
    // Makes any waiting linger job out of date. If it was queued at generation 5 and another pane
    // turns busy, the count is 6, the old job does nothing, and the check below queues a new one.
    ++m_state.generation;
    if (busy) m_state.busy.emplace(pane);
    else if (auto found = m_state.busy.find(pane); found != m_state.busy.end()) m_state.busy.erase(found);
    if (m_state.pane == pane) {
        m_state.doing.reset();
        if (busy) {
            m_state.paused = false;
            // Bubble numbers start again at 1 with each answer of the served pane, while bubble
            // ids go on counting.
            m_state.bubble_number = 0;
            m_state.steps.clear();
            m_state.bubbles.clear();
            send_bubbles_locked();
        }
    }
    // The served pane's last bubbles and pause stay a while after its answer, then go: a busy change
    // of any pane meanwhile starts the while again, so they never outstay an answer for good.
    if (m_state.pane && !m_state.busy.contains(*m_state.pane) && (!m_state.bubbles.empty() || m_state.paused))
        later(kBubbleLinger, [this, generation = m_state.generation] {
            std::lock_guard inner(m_lock);
            if (m_state.generation != generation) return;
            // The state is pushed only if the pause was showing; the cleared bubbles go out on
            // their own event either way.
            const bool was_paused = std::exchange(m_state.paused, false);
            m_state.bubbles.clear();
            send_bubbles_locked();
            if (was_paused) push_state_locked();
        });
    push_state_locked();
}

// What the pages receive.

json::object PersonaBar::state_json() {
    std::lock_guard guard(m_lock);
    return state_json_locked();
}

json::object PersonaBar::state_json_locked() {
    json::object pill;
    const auto set_pill = [&pill](std::string_view state, std::string text) {
        pill = json::object{{"state", state}, {"text", std::move(text)}};
    };
    // The order is the priority, and one pill shows at a time. A pane that is busy while the
    // microphone is open reads Thinking, and Talking as soon as speech plays.
    if (m_state.paused) set_pill("paused", "Paused (you moved the mouse)");
    else if (m_setup.talk && talk_speaking(*m_setup.talk)) set_pill("talking", "Talking");
    else if (m_state.doing) set_pill("doing", "Doing: " + *m_state.doing);
    else if (m_state.pane && m_state.busy.contains(*m_state.pane)) set_pill("thinking", "Thinking");
    else if (m_state.mic) set_pill("listening", "Listening");
    else set_pill("", "");

    json::array bubbles;
    for (const Bubble& bubble : m_state.bubbles) bubbles.push_back(bubble_json(bubble));
    json::value rect = nullptr;
    if (m_state.rect) rect = json::array{m_state.rect->x, m_state.rect->y, m_state.rect->w, m_state.rect->h};
    json::value pane = nullptr, mode = nullptr;
    if (m_state.pane) {
        pane = json::string(*m_state.pane);
        mode = json::string(screen_mode_name(pane_screen_mode(*m_state.pane)));
    }
    return json::object{{"shown", m_state.pane.has_value()},
                        {"up", m_state.up},
                        {"pane", std::move(pane)},
                        {"mode", std::move(mode)},
                        {"mic", m_state.mic},
                        {"mine", m_state.mine},
                        {"pill", std::move(pill)},
                        {"bubbles", std::move(bubbles)},
                        {"rect", std::move(rect)},
                        {"talk", m_setup.talk ? json::value(talk_settings_answer(*m_setup.talk)) : json::value()}};
}

// Emits while m_lock is held, so the page gets states in the order they arose. The emit hook must
// therefore not call back into methods that take the lock.
void PersonaBar::push_state_locked() {
    if (m_setup.emit) m_setup.emit(kBarLabel, "pemmobar", state_json_locked());
}

void PersonaBar::send_bubbles_locked() {
    if (!m_setup.emit) return;
    json::array list;
    for (const Bubble& bubble : m_state.bubbles) list.push_back(bubble_json(bubble));
    const bool talk = m_setup.talk && talk_on(*m_setup.talk);
    m_setup.emit(kOverlayLabel, "bubbles", json::object{{"list", std::move(list)}, {"talk", talk}});
}

void PersonaBar::push_state() {
    std::lock_guard guard(m_lock);
    push_state_locked();
}

void PersonaBar::push_bubbles() {
    std::lock_guard guard(m_lock);
    send_bubbles_locked();
}

// Lets a caller keep both windows from being made, moved to their place or removed by run_windows
// and place_windows for as long as it holds the returned lock. A drag does not take it.
std::unique_lock<std::mutex> PersonaBar::hold_placement() { return std::unique_lock(m_placement); }

BarState PersonaBar::copy() {
    std::lock_guard guard(m_lock);
    return m_state;
}

// The windows.

void PersonaBar::update_windows() {
    // Queued so that callers may hold m_lock, which must not be held when m_placement is taken.
    // Several queued calls do no harm: each compares what is wanted at that time with what exists.
    later(std::chrono::milliseconds(0), [this] { run_windows(); });
}

void PersonaBar::run_windows() {
    if (!m_setup.windows) return;
    PersonaWindowLayer& windows = *m_setup.windows;
    std::lock_guard placement(m_placement);
    const bool talk_wanted = talk_or_captions();
    bool want_bar = false, want_overlay = false;
    {
        std::lock_guard guard(m_lock);
        want_bar = m_state.pane.has_value();
        // The overlay goes with the bar, and is also wanted without it when talk or captions are
        // on and some pane has its screen switch on.
        want_overlay = want_bar || (talk_wanted && !m_state.on_panes.empty());
    }
    std::vector<PersonaWindow> made_now;
    for (const auto& [window, wanted] : {std::pair{PersonaWindow::Bar, want_bar},
                                         std::pair{PersonaWindow::Overlay, want_overlay}}) {
        const bool exists = windows.exists(window);
        if (exists && !wanted) {
            windows.destroy(window);
            // Gives the window a bounded time to go. If it were still there at the end of this
            // run, exists would report the bar as up.
            for (int look = 0; look < kWindowGoneLooks && windows.exists(window); ++look)
                std::this_thread::sleep_for(kWindowGoneEvery);
        } else if (!exists && wanted) {
            if (auto made = windows.make(window); !made) {
                std::fprintf(stderr, "Pemmo's %s window did not open: %s\n",
                             std::string(persona_window_label(window)).c_str(), made.error().c_str());
                windows.destroy(window);
                // A window that failed to open stays out of made_now, so it is neither placed nor
                // shown; the other window still gets its turn.
                continue;
            }
            made_now.push_back(window);
        }
    }
    // Placed once for all the windows made, before they show.
    if (!made_now.empty()) place_locked();
    // In a test run the windows are made and placed but stay hidden.
    if (!m_setup.test_run)
        for (PersonaWindow window : made_now)
            if (auto shown = windows.show(window); !shown)
                std::fprintf(stderr, "Pemmo's %s window did not show: %s\n",
                             std::string(persona_window_label(window)).c_str(), shown.error().c_str());
    // Asked of the layer and not taken from want_bar, so a failed make is reported as not up.
    const bool up = windows.exists(PersonaWindow::Bar);
    std::lock_guard guard(m_lock);
    m_state.up = up;
    push_state_locked();
}

void PersonaBar::place_windows() {
    std::lock_guard placement(m_placement);
    place_locked();
}

// Needs m_placement held and m_lock free, since screen_rect and bar_fraction take m_lock
// themselves.
void PersonaBar::place_locked() {
    if (!m_setup.windows) return;
    PersonaWindowLayer& windows = *m_setup.windows;
    const BarScreenRect r = screen_rect();
    if (windows.exists(PersonaWindow::Bar)) {
        const double s = usable_scale(windows.scale(PersonaWindow::Bar));
        const double f = bar_fraction();
        const auto w = static_cast<std::int64_t>(std::trunc(s * kBarWidth));
        const std::int64_t centre = r.x + static_cast<std::int64_t>(std::trunc(f * r.w));
        // Centres the bar on the saved fraction but keeps it on the screen. On a screen 1920 wide
        // at 0 with a scaled width of 600, a fraction of 0.5 gives left 660; a fraction of 1 would
        // give 1620 and is held at 1320. A bar wider than the screen starts at the screen's left
        // edge.
        const std::int64_t left = clamped(centre - w / 2, r.x, std::max<std::int64_t>(r.x, r.x + std::int64_t(r.w) - w));
        const std::int64_t top = r.y + static_cast<std::int64_t>(std::trunc(s * kBarTopGap));
        // Only a window closed meanwhile cannot move, and it needs no place.
        (void)windows.move(PersonaWindow::Bar, static_cast<std::int32_t>(left), static_cast<std::int32_t>(top));
    }
    if (windows.exists(PersonaWindow::Overlay)) {
        // As for the bar: only a window closed meanwhile cannot move or change size.
        (void)windows.move(PersonaWindow::Overlay, r.x, r.y);
        // One pixel short of the screen's height.
        (void)windows.resize(PersonaWindow::Overlay, r.w, r.h > 0 ? r.h - 1 : 0);
    }
}

double PersonaBar::bar_fraction() {
    {
        std::lock_guard guard(m_lock);
        if (m_state.bar_fraction) return *m_state.bar_fraction;
    }
    // Read with the bar lock released: the store has its own lock.
    const double saved = saved_bar_fraction(m_setup.store);
    std::lock_guard guard(m_lock);
    // A drag may have stored a newer fraction while the store was read, so a value already there
    // is kept.
    if (!m_state.bar_fraction) m_state.bar_fraction = saved;
    return *m_state.bar_fraction;
}

// The first answer is cached, and run_starts replaces it when a run's picture shows another
// display. Without a window layer, or when it knows no screen, the fallback is used.
BarScreenRect PersonaBar::screen_rect() {
    {
        std::lock_guard guard(m_lock);
        if (m_state.rect) return *m_state.rect;
    }
    std::optional<BarScreenRect> found;
    if (m_setup.windows) {
        found = m_setup.windows->main_monitor();
        if (!found) found = m_setup.windows->main_display();
    }
    const BarScreenRect rect = found.value_or(kFallbackScreen);
    std::lock_guard guard(m_lock);
    m_state.rect = rect;
    return rect;
}

// Takes dx as the distance from where the drag began, not from the last step, and applies it to
// the frame kept at the start. With a start at 660 and scale 1.5, a dx of 100 puts the bar at 810
// and a following dx of 120 at 840.
std::expected<json::object, std::string> PersonaBar::drag(double dx, bool end) {
    if (!m_setup.windows) return std::unexpected(std::string(kPemmoNotRunningText));
    PersonaWindowLayer& windows = *m_setup.windows;
    const BarScreenRect r = screen_rect();
    bool dragging = false;
    {
        std::lock_guard guard(m_lock);
        dragging = m_state.dragging;
    }
    // The window is asked once per drag: each step would be trips to the main thread.
    if (!dragging) {
        auto scale = windows.scale(PersonaWindow::Bar);
        if (!scale) return std::unexpected(std::move(scale.error()));
        auto frame = windows.frame(PersonaWindow::Bar);
        if (!frame) return std::unexpected(std::move(frame.error()));
        std::lock_guard guard(m_lock);
        // Set only after both questions were answered, so a failed start leaves no half-begun drag
        // and the next step asks again.
        m_state.dragging = true;
        m_state.drag_scale = *scale;
        m_state.drag_start = *frame;
    }
    double scale = 1;
    WindowFrame frame;
    {
        std::lock_guard guard(m_lock);
        scale = m_state.drag_scale;
        frame = m_state.drag_start;
    }
    const double moved = dx * scale;
    const std::int64_t offset = std::isfinite(moved) ? static_cast<std::int64_t>(std::round(moved)) : 0;
    const std::int64_t w = frame.width;
    const std::int64_t left =
        clamped(frame.x + offset, r.x, std::max<std::int64_t>(r.x, r.x + std::int64_t(r.w) - w));
    // The bar moves only along the top edge; a bar closed meanwhile has nowhere to go.
    (void)windows.move(PersonaWindow::Bar, static_cast<std::int32_t>(left), frame.y);
    if (end) {
        {
            std::lock_guard guard(m_lock);
            // The next drag must read the window's frame and scale anew.
            m_state.dragging = false;
        }
        // Stores the bar's centre as a share of the screen, to three decimals. Left 810 with width
        // 600 on a 1920 screen gives 1110 / 1920 = 0.578125, kept as 0.578. The width is taken as
        // at least 1 to avoid dividing by zero.
        double f = static_cast<double>(left + w / 2 - r.x) / static_cast<double>(std::max<std::uint32_t>(r.w, 1));
        f = std::round(std::clamp(f, 0.0, 1.0) * 1000) / 1000;
        if (m_setup.store) {
            auto saved = update_store_file(*m_setup.store, "settings", [f](json::object& settings) {
                settings["pemmobar"] = json::object{{"x", std::isfinite(f) ? json::value(f) : json::value()}};
            });
            // On a failed save the fraction in memory keeps its old value, so it still agrees with
            // the store.
            if (!saved) return std::unexpected(std::move(saved.error()));
        }
        std::lock_guard guard(m_lock);
        m_state.bar_fraction = f;
    }
    return json::object{{"x", left}, {"y", frame.y}};
}

// Steps and bubbles.

Bubble PersonaBar::make_bubble_locked(const BarStep& step) {
    std::optional<BarPoint> point = m_state.last_point;
    bool dot = false;
    if (step.point) {
        m_state.last_point = step.point;
        point = step.point;
        dot = true;
    }
    Bubble bubble{.id = ++m_state.bubble_id, .n = ++m_state.bubble_number, .text = step.text.value_or("")};
    bubble.dot = dot;
    if (point) {
        // Points are in desktop coordinates and the overlay's corner is at the screen's corner, so
        // the screen's origin is taken off: on a screen starting at 1920, a point at 2000 becomes
        // 80.
        bubble.x = point->x - (m_state.rect ? m_state.rect->x : 0);
        bubble.y = point->y - (m_state.rect ? m_state.rect->y : 0);
    } else {
        bubble.x = m_state.rect ? static_cast<std::int32_t>(m_state.rect->w / 2) : 800;
        bubble.y = 140;
    }
    return bubble;
}

// Shows the first step with text from the cursor on, and returns false if there is none or it
// already shows. For steps with text, without, with text: the start shows the first, the first
// report moves past the silent one and shows the third, and the second report finds the third
// again and changes nothing.
bool PersonaBar::show_next_step_locked() {
    std::optional<std::size_t> found;
    for (std::size_t i = m_state.step_cursor; i < m_state.steps.size(); ++i)
        if (m_state.steps[i].text) {
            found = i;
            break;
        }
    if (!found || found == m_state.last_shown) return false;
    m_state.last_shown = found;
    const BarStep& step = m_state.steps[*found];
    m_state.doing = std::string(first_chars(*step.text, kDoingChars));
    m_state.bubbles = {make_bubble_locked(step)};
    return true;
}

void PersonaBar::run_starts(std::string_view pane, ScreenMode mode, const PictureGeometry& geometry,
                            std::vector<BarStep> steps) {
    std::lock_guard guard(m_lock);
    // A run of a pane the bar does not serve must not move the bar to that run's display.
    if (!m_state.pane || m_state.pane == pane) {
        const BarScreenRect display{.x = geometry.display.x, .y = geometry.display.y, .w = geometry.display.w,
                                 .h = geometry.display.h};
        if (m_state.rect != display) {
            m_state.rect = display;
            // Placing takes m_placement and then m_lock, so it cannot run here with m_lock held.
            if (m_setup.emit) later(std::chrono::milliseconds(0), [this] { place_windows(); });
        }
    }
    if (m_state.pane != pane) return;
    // Keeps a linger job from an earlier answer from clearing the bubbles of this run.
    ++m_state.generation;
    m_state.paused = false;
    m_state.steps = std::move(steps);
    m_state.step_cursor = 0;
    m_state.last_shown.reset();
    // When driving, one bubble shows at a time and step_reported moves on; in other modes all
    // steps with text show at once.
    m_state.one_by_one = mode == ScreenMode::Drive;
    if (m_state.one_by_one) {
        // Whether a step shows now is in the state pushed below.
        (void)show_next_step_locked();
    } else {
        m_state.bubbles.clear();
        for (const BarStep& step : m_state.steps)
            if (step.text) m_state.bubbles.push_back(make_bubble_locked(step));
    }
    push_state_locked();
    send_bubbles_locked();
}

// Counts reports and not step indexes, so each step must be reported once and in order, silent
// ones included.
void PersonaBar::step_reported(std::string_view pane) {
    std::lock_guard guard(m_lock);
    if (m_state.pane != pane || !m_state.one_by_one) return;
    ++m_state.step_cursor;
    if (!show_next_step_locked()) return;
    push_state_locked();
    send_bubbles_locked();
}

void PersonaBar::run_ends(std::string_view pane, bool paused) {
    std::vector<std::string> before;
    {
        std::lock_guard guard(m_lock);
        if (m_state.pane == pane) {
            m_state.doing.reset();
            m_state.paused = paused;
            push_state_locked();
        }
        before = m_state.acting_panes;
    }
    // A run can have put its chat back to Dry run.
    recheck_switches();
    // Sends the list from before the recheck, because a pane that stopped acting is missing from
    // the new list and its page is the one that must hear of it.
    if (acting_panes() != before) send_switches(before);
}

// Talk-back and the microphone.

void PersonaBar::speak_unless_mic_busy(std::string_view pane, std::string_view text) {
    bool mic = false, mine = false;
    {
        std::lock_guard guard(m_lock);
        mic = m_state.mic;
        mine = m_state.mine;
    }
    if (!m_setup.talk) return;
    if (mine) return speak_pemmo_answer(m_setup.talk, pane, text, TalkKind::Answer);
    if (mic) return;
    // No event told the bar yet: voice mode's own record still knows whether a chat listens.
    speak_unless_chat_listens(m_setup.talk, pane, text);
}

std::expected<std::string, std::string> PersonaBar::take_typed_pane() {
    std::lock_guard guard(m_lock);
    if (!m_state.pane) return std::unexpected(std::string(kPemmoNotRunningText));
    // Pins the served pane, so it stays served after it stops acting, until stop is called or its
    // screen switch goes off.
    m_state.typed_pane = m_state.pane;
    m_state.paused = false;
    push_state_locked();
    return *m_state.pane;
}

void PersonaBar::send_to_chat(std::string_view pane, std::string_view text) {
    if (m_setup.emit) m_setup.emit("", "pemmobar-send", json::object{{"pane", pane}, {"text", text}});
}

// The arguments are taken by value because they must outlive the suspensions. m_lock is held only
// in short blocks and never across a co_await.
boost::asio::awaitable<std::expected<void, std::string>> PersonaBar::mic(std::string window, bool on,
                                                                         std::optional<std::string> mic_name,
                                                                         BarListen listen) {
    std::string pane;
    bool mic = false, mine = false;
    {
        std::lock_guard guard(m_lock);
        if (!m_state.pane) co_return std::unexpected(std::string(kPemmoNotRunningText));
        pane = *m_state.pane;
        mic = m_state.mic;
        mine = m_state.mine;
    }
    if (on && mic && !mine) {
        // A chat's voice mode listens: it stops before the bar listens.
        ListenRequest stop_chat{.window = window, .pane = pane, .on = false, .mic = std::nullopt};
        auto stopping = listen(std::move(stop_chat));
        auto stopped = co_await std::move(stopping);
        if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    }
    {
        std::lock_guard guard(m_lock);
        // Set before listening starts, since talk_event passes on words only while mine is true
        // and the first events may come before the start returns.
        m_state.mine = on;
        if (on) m_state.paused = false;
    }
    ListenRequest request{.window = std::move(window), .pane = pane, .on = on, .mic = std::move(mic_name)};
    auto starting = listen(std::move(request));
    auto started = co_await std::move(starting);
    // A failed start takes both flags back. After a successful off, mic is left as it is, and the
    // event with state off clears it.
    if (!started || !on) {
        std::lock_guard guard(m_lock);
        m_state.mine = false;
        if (!started) m_state.mic = false;
        push_state_locked();
    }
    co_return started;
}

void PersonaBar::talk_event(const json::object& event, const std::function<void()>& bar_stop) {
    if (!m_setup.emit) return;
    const json::string* state = json_text(event, "state");
    const json::string* said = json_text(event, "said");
    const json::string* live = json_text(event, "live");
    const bool has_error = json_text(event, "error") != nullptr;
    if (m_setup.talk) {
        if (said) note_user_words(*m_setup.talk);
        // Stays empty for events with neither a state, an error nor a hush, such as plain level
        // events, so these do not change whether the user counts as speaking.
        std::optional<bool> speaking;
        if (json_true(event, "hushed") || (state && *state == "hearing")) speaking = true;
        else if (state || has_error) speaking = false;
        if (speaking) set_user_speaking(*m_setup.talk, *speaking);
    }

    std::unique_lock guard(m_lock);
    if (const json::value* level = json_member(event, "level"); level && level->is_number()) {
        // A level means a microphone is open, even if no state event said so yet. Levels come
        // often, so the full state is pushed only on the change.
        if (!m_state.mic) {
            m_state.mic = true;
            push_state_locked();
        }
        const double value = level->to_number<double>();
        // JSON has no infinity or NaN, so such a level goes out as null.
        m_setup.emit(kBarLabel, "pemmobar-level", std::isfinite(value) ? json::value(value) : json::value());
        return;
    }
    const bool was = m_state.mic;
    if (state) {
        m_state.mic = *state != "off";
        if (*state == "off") m_state.mine = false;
    }
    if (has_error) m_state.mic = m_state.mine = false;
    if (m_state.mic != was) push_state_locked();
    // From here on only the bar's own listening matters; words from a chat's voice mode are not
    // the bar's to pass on.
    if (!m_state.mine) return;
    const json::string* pane_value = json_text(event, "pane");
    std::optional<std::string> pane;
    if (pane_value) pane = std::string(*pane_value);
    // Words meant for a pane the bar no longer serves are dropped.
    if (pane != m_state.pane) return;
    if (live) m_setup.emit(kBarLabel, "pemmobar-words", json::object{{"live", *live}});
    if (!said || trim_unicode_whitespace(*said).empty()) return;
    m_setup.emit(kBarLabel, "pemmobar-words", json::object{{"said", *said}});
    const std::optional<std::string> served = m_state.pane;
    const std::string words(*said);
    const json::string* intent = json_text(event, "intent");
    const std::string intent_word = intent ? std::string(*intent) : std::string();
    // Released before the callback and the send, because stopping can lead back into methods that
    // take m_lock. The words and the pane were copied for this.
    guard.unlock();
    // A stop intent runs the stop and sends nothing. A screen intent is not sent to the chat from
    // here; any other words go to the pane served when the event came.
    if (intent_word == "stop") {
        if (bar_stop) bar_stop();
    } else if (intent_word != "screen" && served) {
        send_to_chat(*served, words);
    }
}

void set_program_bar(const std::shared_ptr<PersonaBar>& bar) {
    std::lock_guard guard(s_program_lock);
    s_program = bar;
}

std::shared_ptr<PersonaBar> program_bar() {
    std::lock_guard guard(s_program_lock);
    return s_program.lock();
}

void bar_step_reported(std::string_view pane) {
    if (auto bar = program_bar()) bar->step_reported(pane);
}

// Without a bar the returned lock owns no mutex, so callers can hold it either way.
std::unique_lock<std::mutex> hold_persona_placement() {
    // The bar lives as long as the program; the lock does not outlive it.
    if (auto bar = program_bar()) return bar->hold_placement();
    return {};
}

}  // namespace qv
