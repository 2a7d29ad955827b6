/*
 * Runs parsed lines one after another and builds a report with an entry for each, whether it ran
 * or not. An understood line goes to the handler of the run's mode. In Drive it passes the gate,
 * then the user's confirmation if the gate asks, then the input backend; a line that ends the run
 * marks the rest as not run. RunControl carries what other threads share: its flags are looked at
 * between steps and during waits, and its key list is guarded by its lock. Keys and buttons held
 * by a Drive run are listed once they are down, so the closing release_all knows what to let go
 * of.
 */
#include "screen/action_runner.h"

#include "screen/safety_gate.h"
#include "util/text.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <thread>

namespace qv {

namespace {

using Kind = LineOutcome::Kind;

// How much of one terminal line the run remembers.
constexpr std::size_t kTypedLineLimit = 16 * 1024;

constexpr std::string_view kGuideReason = "Guide mode points and explains, and never acts";
constexpr std::string_view kOwnWindow =
    "one of Quorvane's own windows is at that place, and only the user clicks in those. Use another window, or ask "
    "the user to move Quorvane away";
constexpr std::string_view kOwnKeyboard =
    "one of Quorvane's own windows has the keyboard, and only the user types in those. Open or click the window you "
    "mean first";

// How a performed action failed: the backend's sentence, one of our own
// windows in the way, or a wait that the user cut short.
struct ActionError {
    // Failed and Ours carry a text that ends up in the line's outcome. Stopped and Paused carry
    // none, because drive_line then marks the line as not run instead of giving it an outcome of
    // its own.
    enum class Kind { Failed, Ours, Stopped, Paused };
    Kind kind = Kind::Failed;
    std::string text;
};
using ActionResult = std::expected<void, ActionError>;

// Turns a backend result into an ActionResult. Despite the name, a success passes through as a
// success, so callers can wrap a call directly.
ActionResult failed(InputResult result) {
    if (result) return {};
    return std::unexpected(ActionError{.kind = ActionError::Kind::Failed, .text = std::move(result.error())});
}

ActionResult ours(std::string_view text) {
    return std::unexpected(ActionError{.kind = ActionError::Kind::Ours, .text = std::string(text)});
}

std::int32_t round_half_out(double value) { return static_cast<std::int32_t>(std::round(value)); }

void sleep_for(std::chrono::milliseconds gap) { std::this_thread::sleep_for(gap); }

// The monotonic clock does not jump when the wall clock is set, so a wait keeps its length.
timespec monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Both nanosecond parts are below one second, so a single carry is enough. For example, 10 s
// 900,000,000 ns plus 1250 ms gives 11 s 1,150,000,000 ns, which becomes 12 s 150,000,000 ns.
timespec add_ms(timespec at, std::uint64_t ms) {
    at.tv_sec += static_cast<time_t>(ms / 1000);
    at.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000L;
    if (at.tv_nsec >= 1'000'000'000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1'000'000'000L;
    }
    return at;
}

// Strict: two equal times are not before each other, so a deadline counts as reached at its exact
// instant.
bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Drops every equal entry, since a key held by two lines is listed twice and one release lets go
// of it.
void remove_all(std::vector<std::string>& keys, std::string_view key) {
    std::erase_if(keys, [key](const std::string& held) { return held == key; });
}

// A stronger verdict of a second look replaces a weaker one; the first
// reason wins between equals.
void add_verdict(GateOutcome& outcome, GateOutcome extra) {
    // Relies on the enumerators of GateOutcome::Kind being ordered from weakest to strongest;
    // reordering them would change which verdict wins.
    if (extra.kind > outcome.kind) outcome = std::move(extra);
}

// Serves one run: go() moves the report out at the end, so an object is not meant to be used
// twice.
class Run {
public:
    // Setup, input and both callbacks are kept by reference and must outlive the object. The
    // control pointer is dereferenced here, so it must not be null.
    Run(const RunSetup& setup, std::span<const ParsedLine> lines, ScreenInput& input, const AskUser& ask_user,
        const OnLine& on_line)
        : m_setup(setup), m_control(*setup.control), m_lines(lines), m_input(input), m_ask_user(ask_user),
          m_on_line(on_line) {}

    // Goes on until a line returns false. By then stop_at has added the entries for the remaining
    // lines, so the report matches the input in length and order either way.
    RunReport go() {
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            if (!line(i)) break;
        }
        // Not reported: the run's own outcome stands, and every release was already tried twice.
        if (m_setup.mode == ScreenMode::Drive) (void)release_all(m_control, m_input, m_held_buttons);
        return std::move(m_report);
    }

private:
    // False when the run stops here.
    bool line(std::size_t i) {
        // A line that could not be parsed ends a Drive run, as later lines may build on what it
        // should have done. Dry run and Guide report it and go on, so one pass can show several
        // bad lines.
        const ParsedLine& parsed = m_lines[i];
        if (parsed.bad()) {
            report(parsed.line, {.kind = Kind::NotUnderstood, .text = parsed.message});
            if (m_setup.mode != ScreenMode::Drive) return true;
            return stop_at(i + 1, StopReason::Bad);
        }
        const ScreenAction& action = *parsed.action;
        const std::string text = action_text(action);
        // Collected before the mode is looked at, so all three modes fill these fields. A later
        // done replaces an earlier one, while say and note texts pile up in order.
        if (const auto* say = std::get_if<screen_act::Say>(&action)) m_report.said.push_back(say->text);
        if (const auto* note = std::get_if<screen_act::Note>(&action)) m_report.notes.push_back(note->text);
        if (const auto* done = std::get_if<screen_act::Done>(&action)) m_report.done = done->text;

        switch (m_setup.mode) {
        case ScreenMode::DryRun: return dry_line(action, text);
        case ScreenMode::Guide: return guide_line(i, action, text);
        case ScreenMode::Drive: return drive_line(i, action, text);
        }
        return true;
    }

    // Asks the gate about the line's text, the goal and the simulated keys, without touching the
    // input backend. The questions drive_gate adds from what is on screen therefore do not appear
    // in a dry run.
    bool dry_line(const ScreenAction& action, const std::string& text) {
        const GateOutcome gate = gate_reason(action, m_setup.goal, m_dry_held);
        switch (gate.kind) {
        case GateOutcome::Kind::Run: report(text, {.kind = Kind::WouldRun}); break;
        case GateOutcome::Kind::Ask: report(text, {.kind = Kind::WouldAsk, .text = gate.reason}); break;
        case GateOutcome::Kind::Refuse: report(text, {.kind = Kind::WouldRefuse, .text = gate.reason}); break;
        }
        // Later lines are judged with the keys the earlier ones would hold.
        if (const auto* hold = std::get_if<screen_act::Hold>(&action)) m_dry_held.push_back(hold->key);
        // Mirrors what perform does to the real list, so a dry run and a Drive run show the gate
        // the same held keys after a release.
        if (const auto* release = std::get_if<screen_act::Release>(&action)) remove_all(m_dry_held, release->key);
        if (std::holds_alternative<screen_act::ReleaseAll>(action)) m_dry_held.clear();
        return true;
    }

    bool guide_line(std::size_t i, const ScreenAction& action, const std::string& text) {
        if (std::holds_alternative<screen_act::Point>(action)) {
            report(text, {.kind = Kind::Shown});
            return true;
        }
        // Guide really waits, so explanations keep their pace. When the wait is cut short, the
        // wait line itself is counted among those not run, hence i and not i + 1.
        if (const auto* wait = std::get_if<screen_act::Wait>(&action)) {
            if (auto reason = wait_or_stop(m_control, wait->ms)) return stop_at(i, *reason);
            report(text, {.kind = Kind::Performed});
            return true;
        }
        if (std::holds_alternative<screen_act::Say>(action) || std::holds_alternative<screen_act::Note>(action) ||
            std::holds_alternative<screen_act::Done>(action)) {
            report(text, {.kind = Kind::Performed});
            return true;
        }
        // What is left here would act. It gets its own outcome, and the lines after it are marked
        // as not run.
        report(text, {.kind = Kind::NotDone, .text = std::string(kGuideReason)});
        return stop_at(i + 1, StopReason::Guide);
    }

    // Stopped or Paused when the flags say the run must not go on.
    std::optional<StopReason> flagged() const {
        // Stop is looked at first, so it wins when several flags are set. A cancelled answer is
        // reported as a pause.
        if (m_control.stop) return StopReason::Stopped;
        if (m_control.paused || m_control.cancelled) return StopReason::Paused;
        return std::nullopt;
    }

    // Takes one line through flags, gate, question, flags again, action and gap. Where it ends the
    // run, stop_at gets i if the line has no outcome yet and i + 1 if it was already reported;
    // mixing these up would drop or double the line in the report.
    bool drive_line(std::size_t i, const ScreenAction& action, const std::string& text) {
        if (auto reason = flagged()) return stop_at(i, *reason);
        const GateOutcome gate = drive_gate(action);
        if (gate.kind == GateOutcome::Kind::Refuse) {
            report(text, {.kind = Kind::RefusedByRules, .text = gate.reason});
            return stop_at(i + 1, StopReason::Denied);
        }
        if (gate.kind == GateOutcome::Kind::Ask) {
            // Tells the other threads that the run is blocked on the user. It has to be cleared on
            // every path, so that happens right after the answer, before any return.
            m_control.asking = true;
            // Nobody to answer is a no.
            const bool yes = m_ask_user && m_ask_user(text, gate.reason);
            m_control.asking = false;
            // The user's own moves and clicks on the confirmation do not count.
            m_control.paused = false;
            // Looked at before the answer, so a stop during the question ends the run as stopped
            // and not as refused.
            if (m_control.stop) return stop_at(i, StopReason::Stopped);
            if (!yes) {
                report(text, {.kind = Kind::NotDone, .text = gate.reason});
                return stop_at(i + 1, StopReason::Refused);
            }
        }
        // The question may have been open for long, so the flags are read again just before
        // acting. This also catches a cancelled answer, which the reset above leaves in place.
        if (auto reason = flagged()) return stop_at(i, *reason);

        // Raised before the first input is sent and lowered after the settling pause, so events
        // that arrive slightly late still fall inside the action.
        m_control.acting = true;
        // Typing and scrolling take long enough for the user to press Esc twice meanwhile.
        const bool typing =
            std::holds_alternative<screen_act::Type>(action) || std::holds_alternative<screen_act::Scroll>(action);
        if (typing) m_control.typing = true;
        ActionResult done = perform(action);
        if (typing) {
            m_control.typing = false;
            // Esc twice cut the text short, whatever the backend made of it: the run stops as at a wait.
            if (m_control.stop) done = std::unexpected(ActionError{.kind = ActionError::Kind::Stopped});
        }
        // Runs after a success, while m_terminal still names the terminal the gate saw for this
        // line. A failed or stopped action leaves the remembered text as it was.
        if (done) note_terminal_line(action);
        if (m_control.step_gap_ms != 0) sleep_for(kSettleAfterAction);
        m_control.acting = false;

        // A stop or pause leaves the line without an outcome, so it is counted as not run. The
        // other two kinds are reported with their text first, and the run ends after the line.
        if (!done) {
            switch (done.error().kind) {
            case ActionError::Kind::Stopped: return stop_at(i, StopReason::Stopped);
            case ActionError::Kind::Paused: return stop_at(i, StopReason::Paused);
            case ActionError::Kind::Ours:
                report(text, {.kind = Kind::RefusedByRules, .text = done.error().text});
                return stop_at(i + 1, StopReason::Ours);
            case ActionError::Kind::Failed:
                report(text, {.kind = Kind::Failed, .text = done.error().text});
                return stop_at(i + 1, StopReason::Failed);
            }
        }
        report(text, {.kind = Kind::Performed});
        // The gap is a wait the user can interrupt. The line is already reported as performed, so
        // an interruption ends the run from the next line on.
        if (!quiet_action(action) && m_control.step_gap_ms != 0) {
            if (auto reason = wait_or_stop(m_control, m_control.step_gap_ms)) return stop_at(i + 1, *reason);
        }
        return true;
    }

    // The gate with the keys the run holds, and what the screen itself says:
    // the name of the element under a click, a password field under typing.
    // These looks only ever add a question.
    GateOutcome drive_gate(const ScreenAction& action) {
        // A copy, so the lock is not held during the gate and the backend calls below.
        const std::vector<std::string> held = m_control.held_keys_copy();
        // Cleared for each line, so an action that is neither type nor press finds no terminal in
        // note_terminal_line and changes nothing there.
        m_terminal.reset();
        if (std::holds_alternative<screen_act::Type>(action) || std::holds_alternative<screen_act::Press>(action))
            m_terminal = m_input.keyboard_terminal();
        // The typed view points into the map's own string, which stays put while the gate reads
        // it. Looking up a new terminal adds an empty entry, so its first line starts with nothing
        // typed.
        const GateContext context{.goal = m_setup.goal,
                                  .held = held,
                                  .terminal = m_terminal.has_value(),
                                  .typed = m_terminal ? std::string_view(m_typed[*m_terminal]) : std::string_view()};
        GateOutcome outcome = gate_reason(action, context);
        std::optional<std::pair<std::int32_t, std::int32_t>> point;
        // Uses the same mapping as perform, so the element looked up is at the point that will be
        // clicked. Holding a button has no coordinates of its own and takes the pointer's current
        // place.
        if (const auto* click = std::get_if<screen_act::Click>(&action))
            point = map_point(m_setup.geometry, click->x, click->y);
        else if (const auto* twice = std::get_if<screen_act::Double>(&action))
            point = map_point(m_setup.geometry, twice->x, twice->y);
        else if (std::holds_alternative<screen_act::HoldMouse>(action))
            point = m_input.cursor_position();
        // The line's own name for its target may differ from what is there, so the real element's
        // name is judged as a click too. The stronger of the two verdicts stands.
        if (point) {
            if (auto element = m_input.element_at(point->first, point->second); element && !element->name.empty()) {
                const ScreenAction named = screen_act::Click{.name = element->name, .x = 0, .y = 0};
                add_verdict(outcome, gate_reason(named, m_setup.goal, held));
            }
        }
        // Looked up when nothing stands against the line so far; an earlier question or refusal
        // keeps its own reason.
        if (std::holds_alternative<screen_act::Type>(action) && outcome.runs()) {
            if (auto field = m_input.focused_element(); field && field->password)
                outcome = GateOutcome{.kind = GateOutcome::Kind::Ask, .reason = std::string(kMayTypeSecret)};
        }
        // A terminal named by its menu entry alone.
        if (const auto* open = std::get_if<screen_act::Open>(&action); open && outcome.runs()) {
            if (m_input.opens_terminal(open->target))
                outcome = GateOutcome{.kind = GateOutcome::Kind::Ask, .reason = "it opens a terminal"};
        }
        return outcome;
    }

    // Keeps what the run typed into the terminal that has the keyboard since
    // its line last ended, for judging the key that ends it.
    void note_terminal_line(const ScreenAction& action) {
        if (!m_terminal) return;
        std::string& typed = m_typed[*m_terminal];
        const std::vector<std::string> held = m_control.held_keys_copy();
        if (const auto* press = std::get_if<screen_act::Press>(&action)) {
            // Held keys count as part of the chord, so a held modifier together with the pressed
            // key decides whether the line ended.
            std::vector<std::string> keys = press->keys;
            keys.insert(keys.end(), held.begin(), held.end());
            if (ends_terminal_line(keys)) typed.clear();
            return;
        }
        const auto* type = std::get_if<screen_act::Type>(&action);
        if (!type) return;
        if (holds_command_modifier(held)) {
            // Each character was a shortcut: only one that ended the line changes what is pending.
            for (std::string_view rest = type->text; !rest.empty();) {
                // Goes character by character, not byte by byte, so a multi-byte character is
                // judged as one key.
                const std::size_t length = decode_utf8(rest).length;
                std::vector<std::string> keys = held;
                keys.push_back(key_of_character(rest.substr(0, length)));
                rest.remove_prefix(length);
                if (ends_terminal_line(keys)) typed.clear();
            }
            return;
        }
        const std::string_view text = type->text;
        // What follows the last break is the pending line: "cd /tmp" and "ls" with a newline
        // between them leave "ls", and a text that ends in a break leaves nothing.
        const auto last_break = text.find_last_of("\n\r");
        if (last_break != std::string_view::npos) typed.assign(text.substr(last_break + 1));
        // Bounded: a command's name and flags stand at its start, so the start is kept.
        else if (typed.size() + text.size() <= kTypedLineLimit) typed.append(text);
    }

    // Stores the point the watch should expect, then moves there.
    InputResult move_to(std::pair<std::int32_t, std::int32_t> point) {
        // Stored before the move: in the other order, another thread could see the pointer arrive
        // while the old point was still expected.
        m_control.expected_x = point.first;
        m_control.expected_y = point.second;
        return m_input.move_mouse(point.first, point.second);
    }

    // Puts a key back on the held list, so the closing release_all tries it again.
    void release_failed(std::string_view key) {
        std::scoped_lock guard(m_control.lock);
        m_control.held_keys.emplace_back(key);
    }

    // Carries out the line through the first branch that matches its type. Failures come back as
    // an ActionError and are not reported here; drive_line does that.
    ActionResult perform(const ScreenAction& action) {
        namespace act = screen_act;
        const PictureGeometry& geometry = m_setup.geometry;
        if (const auto* move = std::get_if<act::Move>(&action))
            return failed(move_to(map_point(geometry, move->x, move->y)));
        if (const auto* click = std::get_if<act::Click>(&action))
            return click_at(map_point(geometry, click->x, click->y), click->button, click->count);
        if (const auto* twice = std::get_if<act::Double>(&action))
            return click_at(map_point(geometry, twice->x, twice->y), MouseButton::Left, 2);
        if (const auto* drag = std::get_if<act::Drag>(&action)) return drag_line(*drag);
        if (const auto* scroll = std::get_if<act::Scroll>(&action)) {
            // The pointer goes first, as the wheel acts where the pointer is. The stop flag is
            // handed on so that a long scroll can end between notches.
            if (auto moved = move_to(map_point(geometry, scroll->x, scroll->y)); !moved)
                return failed(std::move(moved));
            return failed(m_input.scroll_wheel(notches(scroll->dx), notches(scroll->dy), &m_control.stop));
        }
        if (const auto* type = std::get_if<act::Type>(&action)) {
            // Checked right before the keys go out, because the focus may have changed while a
            // question was open.
            if (m_input.is_own_app_focused()) return ours(kOwnKeyboard);
            return failed(m_input.type_text(type->text, &m_control.stop));
        }
        if (const auto* press = std::get_if<act::Press>(&action)) return press_keys(press->keys);
        if (const auto* hold = std::get_if<act::Hold>(&action)) {
            if (m_input.is_own_app_focused()) return ours(kOwnKeyboard);
            // Listed after the key is down, so a press that failed leaves nothing to release. The
            // lock is taken after the backend call and covers just the list.
            if (auto down = m_input.key_action(hold->key, true); !down) return failed(std::move(down));
            std::scoped_lock guard(m_control.lock);
            m_control.held_keys.push_back(hold->key);
            return {};
        }
        if (const auto* release = std::get_if<act::Release>(&action)) {
            // If the key will not come up, it stays on the list and release_all tries it again
            // later.
            if (auto up = m_input.key_action(release->key, false); !up) return failed(std::move(up));
            std::scoped_lock guard(m_control.lock);
            remove_all(m_control.held_keys, release->key);
            return {};
        }
        if (const auto* hold = std::get_if<act::HoldMouse>(&action)) {
            if (auto at = m_input.cursor_position(); at && m_input.is_own_window_at(at->first, at->second))
                return ours(kOwnWindow);
            if (auto down = m_input.mouse_button(hold->button, true); !down) return failed(std::move(down));
            // Buttons are kept in the run itself, not in RunControl, so this list needs no lock.
            m_held_buttons.push_back(hold->button);
            return {};
        }
        if (const auto* release = std::get_if<act::ReleaseMouse>(&action)) {
            if (auto up = m_input.mouse_button(release->button, false); !up) return failed(std::move(up));
            std::erase(m_held_buttons, release->button);
            return {};
        }
        if (std::holds_alternative<act::ReleaseAll>(action))
            return failed(release_all(m_control, m_input, m_held_buttons));
        if (const auto* wait = std::get_if<act::Wait>(&action)) {
            // The user's input during a wait pauses the run.
            m_control.acting = false;
            // wait_or_stop gives either Stopped or Paused, so whatever is not Stopped is a pause.
            if (auto reason = wait_or_stop(m_control, wait->ms)) {
                const auto kind =
                    *reason == StopReason::Stopped ? ActionError::Kind::Stopped : ActionError::Kind::Paused;
                return std::unexpected(ActionError{.kind = kind});
            }
            return {};
        }
        if (const auto* open = std::get_if<act::Open>(&action)) return failed(m_input.open_target(open->target));
        return {};  // point, say, note, done
    }

    // The place is tested after the move and before the press, so one of our own windows may get
    // the pointer over it but not the click.
    ActionResult click_at(std::pair<std::int32_t, std::int32_t> point, MouseButton button, std::uint8_t count) {
        if (auto moved = move_to(point); !moved) return failed(std::move(moved));
        if (m_input.is_own_window_at(point.first, point.second)) return ours(kOwnWindow);
        return failed(m_input.click_button(button, count));
    }

    ActionResult drag_line(const screen_act::Drag& drag) {
        const PictureGeometry& geometry = m_setup.geometry;
        const auto start = map_point(geometry, drag.x1, drag.y1);
        const auto end = map_point(geometry, drag.x2, drag.y2);
        // Both ends are tested before the button goes down, so a refused drag leaves no button
        // pressed.
        if (auto moved = move_to(start); !moved) return failed(std::move(moved));
        if (m_input.is_own_window_at(start.first, start.second) || m_input.is_own_window_at(end.first, end.second))
            return ours(kOwnWindow);
        if (auto down = m_input.mouse_button(MouseButton::Left, true); !down) return failed(std::move(down));
        // Listed while the button is down: if a later move or the release fails, the early return
        // leaves it for release_all.
        m_held_buttons.push_back(MouseButton::Left);
        // Widened to 64 bits, since the difference of two 32-bit values, and its product with the
        // step, may not fit in 32.
        const std::int64_t dx = std::int64_t{drag.x2} - drag.x1, dy = std::int64_t{drag.y2} - drag.y1;
        // Moves in steps so that programs see a path and not a jump. From x 10 to 30 the steps are
        // 12, 15, 17, 20, 22, 25, 27 and 30.
        for (int step = 1; step <= kDragSteps; ++step) {
            // Truncated eighths of the picture distance: the last step lands on the end.
            const auto x = static_cast<std::int32_t>(drag.x1 + step * dx / kDragSteps);
            const auto y = static_cast<std::int32_t>(drag.y1 + step * dy / kDragSteps);
            if (auto moved = move_to(map_point(geometry, x, y)); !moved) return failed(std::move(moved));
            if (m_control.step_gap_ms != 0) sleep_for(kDragStepGap);
        }
        if (auto up = m_input.mouse_button(MouseButton::Left, false); !up) return failed(std::move(up));
        // Takes off just the entry added above, which is still the last one; buttons held by
        // earlier lines stay listed.
        m_held_buttons.pop_back();
        return {};
    }

    ActionResult press_keys(const std::vector<std::string>& keys) {
        if (m_input.is_own_app_focused()) return ours(kOwnKeyboard);
        std::size_t down = 0;
        InputResult result;
        // Counts the keys that went down and stops at the first failure. With three keys where the
        // third fails, it ends at 2, and the loop below lets go of the second and then the first.
        for (; down < keys.size(); ++down) {
            result = m_input.key_action(keys[down], true);
            if (!result) break;
        }
        // Up in reverse order; a key that will not come up is left to release_all.
        for (std::size_t k = down; k-- > 0;) {
            if (!m_input.key_action(keys[k], false)) release_failed(keys[k]);
        }
        // Carries the failed press, if there was one. A key that would not come up does not make
        // the line fail; it is handed on through release_failed.
        return failed(std::move(result));
    }

    void report(std::string text, LineOutcome outcome) {
        // Called before the text and outcome are moved into the report; afterwards both would be
        // moved-from.
        if (m_on_line) m_on_line(text, outcome);
        m_report.lines.push_back(LineReport{.text = std::move(text), .outcome = std::move(outcome)});
    }

    // The lines from `first` on are not run; the run ends with `reason`.
    bool stop_at(std::size_t first, StopReason reason) {
        // Goes straight to the report without the callback, so listeners do not hear of lines that
        // were not run. If the last line ended the run, the loop adds nothing, but the reason is
        // still set.
        for (std::size_t k = first; k < m_lines.size(); ++k)
            m_report.lines.push_back(LineReport{.text = m_lines[k].line, .outcome = {.kind = Kind::NotRun}});
        m_report.stop = reason;
        return false;
    }

    const RunSetup& m_setup;
    RunControl& m_control;
    std::span<const ParsedLine> m_lines;
    ScreenInput& m_input;
    const AskUser& m_ask_user;
    const OnLine& m_on_line;
    RunReport m_report;
    std::vector<MouseButton> m_held_buttons;  // the run's own, last taken last
    std::vector<std::string> m_dry_held;      // keys earlier lines of a dry run would hold
    std::optional<std::uint64_t> m_terminal;  // the terminal that had the keyboard at this line's gate
    std::map<std::uint64_t, std::string> m_typed;  // by terminal: typed since its line last ended
};

}  // namespace

bool quiet_action(const ScreenAction& action) {
    return std::holds_alternative<screen_act::Point>(action) || std::holds_alternative<screen_act::Say>(action) ||
           std::holds_alternative<screen_act::Note>(action) || std::holds_alternative<screen_act::Done>(action) ||
           std::holds_alternative<screen_act::Wait>(action);
}

std::string_view screen_mode_word(ScreenMode mode) {
    switch (mode) {
    case ScreenMode::DryRun: return "dry";
    case ScreenMode::Guide: return "guide";
    case ScreenMode::Drive: return "drive";
    }
    // Reached when the value is none of the named modes; it then reads as the mode that does not
    // act.
    return "dry";
}

// The match is exact, so "Drive" with a capital gives a dry run.
ScreenMode screen_mode_of(std::string_view word) {
    if (word == "guide") return ScreenMode::Guide;
    if (word == "drive") return ScreenMode::Drive;
    return ScreenMode::DryRun;
}

std::string_view stop_reason_code(StopReason reason) {
    switch (reason) {
    case StopReason::Bad: return "bad";
    case StopReason::Denied: return "denied";
    case StopReason::Refused: return "refused";
    case StopReason::Stopped: return "stopped";
    case StopReason::Paused: return "paused";
    case StopReason::Guide: return "guide";
    case StopReason::Failed: return "failed";
    case StopReason::Ours: return "ours";
    }
    return "failed";
}

std::vector<std::string> RunControl::held_keys_copy() {
    // Copying under the lock lets callers use the keys afterwards without holding it.
    std::scoped_lock guard(lock);
    return held_keys;
}

RunReport run_action_lines(const RunSetup& setup, std::span<const ParsedLine> lines, ScreenInput& input,
                           const AskUser& ask_user, const OnLine& on_line) {
    return Run(setup, lines, input, ask_user, on_line).go();
}

std::optional<StopReason> wait_or_stop(const RunControl& control, std::uint64_t ms) {
    // Fixed once at the start, so time lost between naps does not lengthen the wait.
    const timespec deadline = add_ms(monotonic_now(), ms);
    const auto check_ns = std::chrono::nanoseconds(kWaitCheckEvery).count();
    for (;;) {
        // The flags come before the clock, so even a wait of 0 ms reports a stop that is already
        // set.
        if (control.stop) return StopReason::Stopped;
        if (control.paused || control.cancelled) return StopReason::Paused;
        const timespec now = monotonic_now();
        if (!before(now, deadline)) return std::nullopt;
        const std::int64_t left = std::int64_t{deadline.tv_sec - now.tv_sec} * 1'000'000'000 +
                                  (deadline.tv_nsec - now.tv_nsec);
        // The last nap is cut to what is left. With a check every 15 ms, a wait of 40 ms naps for
        // about 15, 15 and 10.
        const std::int64_t nap = std::min<std::int64_t>(left, check_ns);
        // An absolute wake time with the carry worked out: 3 s 995,000,000 ns plus a nap of 15 ms
        // becomes 4 s 10,000,000 ns.
        const timespec until = {.tv_sec = now.tv_sec + static_cast<time_t>((now.tv_nsec + nap) / 1'000'000'000),
                                .tv_nsec = static_cast<long>((now.tv_nsec + nap) % 1'000'000'000)};
        // A signal only cuts the nap short; sleeping on to the same instant keeps the time left.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
    }
}

InputResult release_all(RunControl& control, ScreenInput& input, std::vector<MouseButton>& held_buttons) {
    // Marks the releases as the run's own input while they are sent.
    control.acting = true;
    InputResult result;
    {
        // Held throughout, so the watch never sees a half-emptied list.
        std::scoped_lock guard(control.lock);
        // Emptied up front, so a key that fails twice is reported but no longer listed. The mutex
        // is not recursive, so nothing called in this block may take it again, held_keys_copy
        // included.
        std::vector<std::string> keys = std::exchange(control.held_keys, {});
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            // A second try that works leaves no trace in the result; one that fails replaces any
            // earlier failure, and the loop goes on to the other keys.
            if (input.key_action(*key, false)) continue;
            if (auto again = input.key_action(*key, false); !again) result = std::move(again);
        }
    }
    // Buttons follow the keys and need no lock, since the list belongs to the caller.
    std::vector<MouseButton> buttons = std::exchange(held_buttons, {});
    for (auto button = buttons.rbegin(); button != buttons.rend(); ++button) {
        if (input.mouse_button(*button, false)) continue;
        if (auto again = input.mouse_button(*button, false); !again) result = std::move(again);
    }
    control.acting = false;
    return result;
}

std::pair<std::int32_t, std::int32_t> map_point(const PictureGeometry& geometry, std::int32_t x, std::int32_t y) {
    // At least 1, so a picture without a size does not lead to a division by zero.
    const double across = static_cast<double>(std::max<std::uint32_t>(geometry.width, 1));
    const double down = static_cast<double>(std::max<std::uint32_t>(geometry.height, 1));
    // Scales within the display, rounds, then adds the display's origin. With a picture 1280 wide
    // on a display 1920 wide at x 100, pixel 101 gives 151.5, rounds to 152 and lands at 252.
    return {geometry.display.x + round_half_out(x * static_cast<double>(geometry.display.w) / across),
            geometry.display.y + round_half_out(y * static_cast<double>(geometry.display.h) / down)};
}

std::int32_t notches(std::int32_t amount) {
    // 300 is 2.5 notches and becomes 3, while 20000 would be 167 and is held at 100.
    const std::int32_t n = std::clamp(round_half_out(amount / 120.0), -kMaxScrollNotches, kMaxScrollNotches);
    // Amounts that round to nothing still scroll: 40 gives 1 and -40 gives -1. An amount of
    // exactly 0 stays 0.
    if (n == 0 && amount != 0) return amount < 0 ? -1 : 1;
    return n;
}

}  // namespace qv
