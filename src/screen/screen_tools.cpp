/*
 * Gives an agent a picture of the screen and carries out the lines it writes for the screen. The
 * tool server's call and the persona's call both build a ScreenDoCall and meet in screen_do_task.
 * That task may first wait for the Drive card, then opens a step in the chat, runs the lines on
 * the blocking pool, stores the pictures and closes the step under the same id. Meanwhile
 * pause_on_cancel watches the cancel tokens and reaches the runner through the flags of a shared
 * RunControl. hand_screen_to_tools puts the entry points into the hooks slot of FilesState.
 */
#include "screen/screen_tools.h"

#include "screen/bar/bar_steps.h"
#include "screen/pane_screen.h"
#include "screen/screen_cards.h"
#include "screen/screen_run.h"
#include "screen/screen_stop.h"
#include "tools/approval.h"
#include "tools/dispatch.h"
#include "tools/pictures.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/text.h"
#include "util/uuid.h"

#include <utility>

namespace qv {

namespace {

// The pane's live answer, whatever folder it works in.
std::shared_ptr<LiveAnswer> live_of(FilesState& files, std::string_view pane) {
    // The lock covers just the look-up; the returned shared_ptr keeps the answer alive if its
    // entry leaves the map afterwards. A pane without an entry gives a null pointer, which callers
    // must test.
    std::lock_guard guard(files.live_lock);
    auto found = files.live.find(pane);
    return found == files.live.end() ? nullptr : found->second;
}

// The callback may be unset, in which case the news is dropped.
void tell(const LiveAnswer& live, json::object news) {
    if (live.tell) live.tell(std::move(news));
}

// When not granted, screen_do_task hands `answer` back to its caller in place of a run.
struct DriveApproval {
    bool granted = false;
    ScreenDoAnswer answer;  // when not granted
};

// The Drive card, once per stay of the chat in Drive.
asio::awaitable<DriveApproval> drive_approval(const ScreenDoCall& call) {
    ScreenCard card = drive_card(new_uuid(), call.lines, call.goal);
    auto read_keyboard = [] { return keyboard_before_card(); };
    // Noted before the card goes up, because a click on the card can move the keyboard elsewhere.
    const unsigned long keyboard = co_await call.files->runtime.run_blocking(std::move(read_keyboard));
    speak_unless_mic_busy(call.pane, kDriveCardSpoken);
    // Read before the wait begins, as the baseline against which the wait can notice a new stop.
    const std::uint64_t before = screen_stop_count().value();
    auto waiting = wait_screen_card(call.files, call.live, call.call_stop, card, before);
    const CardWaitEnd end = co_await std::move(waiting);
    const DriveCardDecision decision = decide_drive_card(end, pane_screen_mode(call.pane) == ScreenMode::Drive);
    // Refused unless the chat is still in Drive: leaving Drive while the card waited takes the yes back.
    if (decision.set_drive_ok) (void)set_pane_drive_ok(call.pane, true);
    // The card gets its final state whether the answer was yes or no.
    tell(*call.live, card.news(decision.state));
    if (decision.granted) {
        // The first line goes where the keyboard was before the click on Allow.
        auto back = [keyboard] { give_keyboard_back(keyboard); };
        co_await call.files->runtime.run_blocking(std::move(back));
        co_return DriveApproval{.granted = true, .answer = {}};
    }
    // A decision that carries no answer of its own becomes an empty one.
    co_return DriveApproval{.granted = false, .answer = decision.answer.value_or(ScreenDoAnswer{})};
}

// Wraps the fields as a step under the given id: id "7" with {"done": true} gives {"step": {"id":
// "7", "done": true}}. A field named "id" would overwrite the id.
json::object screen_step(std::string_view id, json::object fields) {
    json::object step{{"id", id}};
    for (auto& field : fields) step[field.key()] = std::move(field.value());
    return json::object{{"step", std::move(step)}};
}

}  // namespace

ContentResult look_at_screen_task(FilesState& files, std::string_view pane, const json::value& arguments) {
    auto live = live_of(files, pane);
    // A pane with no live answer and one whose answer was stopped are refused with the same
    // sentence.
    if (!live || live->stop.is_cancelled()) return std::unexpected(std::string(kScreenClosedText));
    const std::string id = next_step_id(files);
    const bool force = json_true(arguments, "again");
    PaneShot shot = take_pane_screenshot(pane, force);
    switch (shot.kind) {
    case PaneShot::Kind::NoChange:
        // The chat still gets a finished step, while the agent gets text without a second copy of
        // the picture.
        tell(*live, screen_step(id, {{"kind", "look"}, {"text", "the screen: no change"}, {"done", true}}));
        return json::array{text_item("The screen has not changed since your last look. Use the picture you already have.")};
    case PaneShot::Kind::Failed: return std::unexpected(std::move(shot.failure));
    case PaneShot::Kind::Picture: break;
    }
    // Saved before the chat is told, since the step names the file by its path. If saving fails,
    // the agent gets the error and no picture.
    auto saved = save_picture_file(files, shot.jpeg);
    if (!saved) return std::unexpected(std::move(saved.error()));
    json::object news = screen_step(
        id, {{"kind", "look"},
             {"text", "the screen"},
             {"done", true},
             {"pics", json::array{json::object{{"name", "The screen"}, {"path", saved->path}}}}});
    // The step is taken out of its wrapper so that it can travel in one message with the status.
    tell(*live, json::object{{"status", "Looking at the screen"}, {"step", std::move(news["step"])}});
    // The size is spelled out because the agent's coordinates in screen_do are pixels of this
    // picture.
    const std::string text = "The screen, " + std::to_string(shot.width) + " x " + std::to_string(shot.height) +
                             " pixels. Mode: " + std::string(screen_mode_name(pane_screen_mode(pane))) +
                             ". Use these pixels in screen_do.";
    return json::array{text_item(text), image_item(shot.jpeg, "image/jpeg")};
}

// A child of `run_over` is cancelled with it, and two callbacks forward the other tokens to that
// child, so a single wait covers all three.
asio::awaitable<void> pause_on_cancel(std::shared_ptr<RunControl> control, CancelToken live_stop,
                                      CancelToken call_stop, CancelToken run_over) {
    // Flags set on a finished run have no effect, so the wait ends with the run.
    CancelToken any = run_over.child();
    const std::size_t from_live = live_stop.on_cancel([any] { any.cancel(); });
    const std::size_t from_call = call_stop.on_cancel([any] { any.cancel(); });
    // The live token can outlast this run, so without removal the callbacks of finished runs would
    // pile up on it.
    ScopeGuard forget([&] {
        live_stop.remove_on_cancel(from_live);
        call_stop.remove_on_cancel(from_call);
    });
    co_await any.wait();
    // The wait does not say which token fired, so the tokens themselves are asked. If neither stop
    // was cancelled, the run simply ended.
    if (!live_stop.is_cancelled() && !call_stop.is_cancelled()) co_return;
    // Because `paused` is set here too, screen_do_task checks both tokens again before it treats
    // the flag as the user's own pause.
    control->paused = true;
    control->cancelled = true;
}

// The call is taken by value, so the coroutine owns its strings and pointers across each
// suspension, and the `files` reference stays valid. A refusal at the card is returned as an
// ordinary answer; an error means that the run itself failed.
asio::awaitable<ScreenDoResult> screen_do_task(ScreenDoCall call) {
    FilesState& files = *call.files;
    const ScreenMode mode = pane_screen_mode(call.pane);
    // The card is asked for the first line that uses the mouse or keyboard, not for pointing.
    if (mode == ScreenMode::Drive && !pane_drive_ok(call.pane) && lines_act(call.pane, call.lines)) {
        auto asking = drive_approval(call);
        DriveApproval approval = co_await std::move(asking);
        if (!approval.granted) co_return std::move(approval.answer);
    }

    // Taken after the card, so a refused call opens no step.
    const std::string id = next_step_id(files);
    // The replacement for an empty goal is for the chat; the runner gets the goal as it was given.
    const std::string goal = call.goal.empty() ? std::string("screen steps") : call.goal;
    tell(*call.live,
         json::object{{"status", mode == ScreenMode::Drive ? "Using the screen" : "Planning on the screen"},
                      {"step", json::object{{"id", id},
                                            {"kind", "screen"},
                                            {"text", std::string(screen_mode_name(mode)) + ": " + goal}}}});

    auto control = std::make_shared<RunControl>();
    // The mode is read again because waiting for the card may have taken a while. Drive leaves 90
    // ms between steps, the other modes none.
    control->step_gap_ms = pane_screen_mode(call.pane) == ScreenMode::Drive ? 90 : 0;
    CancelToken run_over;
    // Releases the pause task on early exits such as an exception; the normal path does so right
    // after the run.
    ScopeGuard end_pause([run_over] { run_over.cancel(); });
    // Runs beside the lines and is not awaited. It holds its own copies of the tokens and the
    // pointer, so it does not depend on this frame.
    files.runtime.spawn("screen pause", pause_on_cancel(control, call.live->stop, call.call_stop, run_over));

    ScreenRunInput input{.pane = call.pane,
                         .step_id = id,
                         .lines = call.lines,
                         .goal = call.goal,
                         .live = call.live,
                         .files = call.files,
                         .call_stop = call.call_stop,
                         .control = control,
                         .stop_count = screen_stop_count().value()};
    auto work = [input = std::move(input)] { return screen_do_lines(input); };
    auto running = files.runtime.settle_blocking("screen_do", std::move(work));
    auto ran = co_await std::move(running);
    run_over.cancel();
    // A pause of the user's own shows on the bar; a stop or a cancelled answer does not.
    bar_run_ends(call.pane, control->paused && !control->stop && !call.live->stop.is_cancelled() &&
                                !call.call_stop.is_cancelled());
    // A failed run must close its step too, or the step would stay open in the chat. The error is
    // copied into the news before it is moved out.
    if (!ran) {
        tell(*call.live, screen_step(id, {{"done", true}, {"text", "Screen: " + ran.error()}}));
        co_return std::unexpected(std::move(ran.error()));
    }

    json::array pics;
    if (!ran->pictures.empty()) {
        // Capturing by reference works because this frame stays suspended until the pool has
        // finished.
        auto store = [&files, &pictures = ran->pictures] {
            json::array stored;
            // A picture that cannot be saved is left out, and the others are still listed.
            for (const auto& picture : pictures)
                if (auto saved = save_picture_file(files, picture.png))
                    stored.push_back(json::object{{"name", picture.label}, {"path", saved->path}});
            return stored;
        };
        pics = co_await files.runtime.run_blocking(std::move(store));
    }
    json::object done{{"done", true}};
    if (!pics.empty()) done["pics"] = std::move(pics);
    // A step of lines that were all refused, misread or failed is not counted as done.
    if (!ran->summary.did) done["failed"] = true;
    tell(*call.live, screen_step(id, std::move(done)));
    co_return ScreenDoAnswer{.text = std::move(ran->report),
                             .end = std::move(ran->stop),
                             .did = ran->summary.did,
                             .wrong = std::move(ran->summary.wrong)};
}

// The flag in ToolAnswer is true for an error sentence and false for a report. A refusal at the
// Drive card counts as a report.
asio::awaitable<ToolAnswer> screen_do_tool_call(std::shared_ptr<FilesState> files, std::string pane,
                                                std::shared_ptr<LiveAnswer> live, CancelToken call_stop,
                                                json::value arguments) {
    const json::string* lines = json_text(arguments, "lines");
    // Trimming serves just this test; the lines go on as they were written.
    if (!lines || trim_unicode_whitespace(*lines).empty()) co_return ToolAnswer{true, std::string(kGiveLinesText)};
    if (!live) co_return ToolAnswer{true, std::string(kToolsClosedText)};
    const std::string_view given = json_text_or_empty(arguments, "goal");
    // The goal is trimmed before it is cut, so leading blanks do not use up any of the 200
    // characters.
    ScreenDoCall call{.lines = std::string(*lines),
                      .goal = std::string(first_chars(trim_unicode_whitespace(given), kGoalChars)),
                      .files = std::move(files),
                      .pane = std::move(pane),
                      .live = std::move(live),
                      .call_stop = std::move(call_stop)};
    auto running = screen_do_task(std::move(call));
    ScreenDoResult result = co_await std::move(running);
    if (!result) co_return ToolAnswer{true, std::move(result.error())};
    co_return ToolAnswer{false, std::move(result->text)};
}

// Looks up the live answer itself and returns the full result, where the tool server's call passes
// on just the text.
asio::awaitable<ScreenDoResult> screen_do_for_persona(std::shared_ptr<FilesState> files, std::string pane,
                                                      std::string lines, std::string goal) {
    auto live = live_of(*files, pane);
    if (!live) co_return std::unexpected(std::string(kPersonaStoppedText));
    // Nothing cancels the call's own stop; the chat's stop still ends the run.
    ScreenDoCall call{.lines = std::move(lines),
                      .goal = std::string(first_chars(trim_unicode_whitespace(goal), kGoalChars)),
                      .files = std::move(files),
                      .pane = std::move(pane),
                      .live = std::move(live),
                      .call_stop = CancelToken()};
    auto running = screen_do_task(std::move(call));
    co_return co_await std::move(running);
}

void hand_screen_to_tools(FilesState& files) {
    // Handed over once at start-up; a second hand-over would only repeat the first.
    (void)files.screen.set(ScreenHooks{
        .screen_on = [](std::string_view pane) { return pane_screen_on(pane); },
        .look_at_screen = [](const json::value& arguments, FilesState& state,
                             const ToolSession& session) { return look_at_screen_task(state, session.pane, arguments); },
        .screen_do = [](std::shared_ptr<FilesState> state, std::string pane, std::shared_ptr<LiveAnswer> live,
                        CancelToken call_stop, json::value arguments) {
            // The coroutine body starts after this lambda has returned, so the values must be
            // moved into its own parameters.
            return screen_do_tool_call(std::move(state), std::move(pane), std::move(live), std::move(call_stop),
                                       std::move(arguments));
        },
        .screenshot = [](std::string_view pane) -> std::expected<std::string, std::string> {
            // Forced, so that a caller gets a picture even when the screen has not changed.
            PaneShot shot = take_pane_screenshot(pane, true);
            if (shot.kind == PaneShot::Kind::Picture) return std::move(shot.jpeg);
            return std::unexpected(std::move(shot.failure));
        },
    });
}

}  // namespace qv
