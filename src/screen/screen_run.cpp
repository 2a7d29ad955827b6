/*
 * Runs an agent's command lines for one pane and turns the result into report text, pictures and a
 * summary. The lines are parsed against the size of the pane's picture, then go to a recording
 * input or, in Drive, to the real one while a second thread watches the user's input. When the
 * runner asks about a line, the run's thread blocks on a future while a coroutine on the run time
 * waits for the card. The stop count taken before the run travels into that wait, so a Stop raised
 * since then ends it.
 */
#include "screen/screen_run.h"

#include "platform/headless/recording_input.h"
#include "screen/bar/bar_state.h"
#include "screen/bar/bar_steps.h"
#include "screen/input_watch.h"
#include "screen/pane_screen.h"
#include "screen/screen_input.h"
#include "screen/screen_stop.h"
#include "screen/step_grammar.h"
#include "tools/approval.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/uuid.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <utility>

namespace qv {

namespace {

struct Paint {
    std::uint8_t r = 250, g = 204, b = 21, a = 255;
};

std::int64_t clamped(std::int64_t value, std::int64_t low, std::int64_t high) {
    return std::max(low, std::min(value, high));
}

// The step card's states go to the chat like the file tools' cards.
void tell(const LiveAnswer& live, json::object news) {
    if (live.tell) live.tell(std::move(news));
}

}  // namespace

std::string too_many_lines_text(std::size_t count) {
    return "That is " + std::to_string(count) + " lines. Send at most " + std::to_string(kMostScreenLines) +
           ", then look again.";
}

std::optional<std::string> guide_crop_png(const RgbaImage& picture, std::int32_t x, std::int32_t y) {
    const std::uint32_t cw = std::min(picture.width, kGuideCropWidth);
    const std::uint32_t ch = std::min(picture.height, kGuideCropHeight);
    // The crop is centred on the point and then pushed back inside the picture. On a 1920 by 1080
    // picture with x = 1900 and y = 100, x0 is 1660 cut to 1440 and y0 is -50 raised to 0, so the
    // mark sits at column 460, row 100 of the crop. Signed 64-bit values keep the negative step
    // from wrapping.
    const std::int64_t x0 = clamped(std::int64_t(x) - cw / 2, 0, std::int64_t(picture.width) - cw);
    const std::int64_t y0 = clamped(std::int64_t(y) - ch / 2, 0, std::int64_t(picture.height) - ch);
    // A buffer shorter than four bytes per pixel would make the row copies below read past its
    // end.
    if (picture.pixels.size() < std::size_t(picture.width) * picture.height * 4) return std::nullopt;
    RgbaImage crop{.width = cw, .height = ch, .pixels = std::vector<std::uint8_t>(std::size_t(cw) * ch * 4)};
    const Paint paint;
    for (std::uint32_t row = 0; row < ch; ++row) {
        const std::size_t from = ((std::size_t(y0) + row) * picture.width + std::size_t(x0)) * 4;
        std::copy_n(picture.pixels.begin() + std::ptrdiff_t(from), std::size_t(cw) * 4,
                    crop.pixels.begin() + std::ptrdiff_t(std::size_t(row) * cw * 4));
        for (std::uint32_t col = 0; col < cw; ++col) {
            // Distances are measured in picture coordinates, so the mark stays on the point even
            // when the crop was pushed back from an edge. A point far outside paints nothing: x =
            // 3000 on a width of 1920 leaves dx at -1081 or less.
            const std::int64_t dx = x0 + col - x, dy = y0 + row - y;
            // A dot and a ring: d <= 3 or 20 <= d <= 25, compared squared.
            const std::int64_t d2 = dx * dx + dy * dy;
            // For example (3, 0) gives 9 and belongs to the dot, (4, 0) gives 16 and is skipped,
            // and (12, 16) with 400 and (15, 20) with 625 are the two edges of the ring.
            if (d2 > 9 && (d2 < 400 || d2 > 625)) continue;
            std::uint8_t* pixel = &crop.pixels[(std::size_t(row) * cw + col) * 4];
            pixel[0] = paint.r, pixel[1] = paint.g, pixel[2] = paint.b, pixel[3] = paint.a;
        }
    }
    auto png = encode_png(crop);
    if (!png) return std::nullopt;
    return std::move(*png);
}

std::vector<GuidePicture> guide_pictures(const RgbaImage& picture, std::span<const ParsedLine> lines) {
    std::vector<GuidePicture> pictures;
    for (const auto& line : lines) {
        const auto* point = line.action ? std::get_if<screen_act::Point>(&*line.action) : nullptr;
        if (!point) continue;
        auto png = guide_crop_png(picture, point->x, point->y);
        // A failed crop drops only its own picture, so the list can be shorter than the number of
        // point lines.
        if (!png) continue;
        pictures.push_back({.label = point->label.empty() ? std::string("Here") : point->label, .png = std::move(*png)});
    }
    return pictures;
}

bool any_line_acts(std::span<const ParsedLine> lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const ParsedLine& line) { return line.action && !quiet_action(*line.action); });
}

bool lines_act(std::string_view pane, std::string_view lines) {
    std::optional<PictureSize> size;
    if (auto geometry = pane_picture_geometry(pane))
        size = PictureSize{.width = geometry->width, .height = geometry->height};
    return any_line_acts(parse_action_lines(lines, size));
}

asio::awaitable<CardWaitEnd> wait_screen_card(std::shared_ptr<FilesState> files, std::shared_ptr<LiveAnswer> live,
                                              CancelToken call_stop, ScreenCard card, std::uint64_t stop_count_before) {
    StopSignals signals(*live, call_stop);
    // A global Stop ends the wait as the chat's stop does, also one that came before it.
    const std::size_t listening = screen_stop_count().on_raise([token = signals.both] { token.cancel(); });
    ScopeGuard forget([listening] { screen_stop_count().forget(listening); });
    // The count is compared only after the listener is in place: a Stop before that shows up here,
    // a later one reaches the listener. In the other order a Stop between the two steps would be
    // lost.
    if (screen_stop_count().value() != stop_count_before) signals.both.cancel();
    auto waiting = wait_for_card(*files, live, signals.both, card.id, card.news(CardState::Waiting), false);
    const bool yes = co_await std::move(waiting);
    co_return CardWaitEnd{.answer = yes ? std::optional(CardAnswer::Yes) : std::nullopt,
                          .stop_count_before = stop_count_before,
                          .stop_count_after = screen_stop_count().value()};
}

unsigned long keyboard_before_card() {
    auto platform = input_platform();
    return platform && !screen_test_run() ? platform->keyboard_window() : 0;
}

void give_keyboard_back(unsigned long window) {
    if (!window) return;
    if (auto platform = input_platform()) platform->return_keyboard(window);
}

bool ask_user_ok(const AskContext& context, std::string_view line, std::string_view reason) {
    if (context.report) context.report->on_question(line, reason);
    ScreenCard card = step_card(new_uuid(), line, reason, context.goal);
    // Read before the card is sent out, because a click on the card moves the keyboard to another
    // window.
    const unsigned long keyboard = keyboard_before_card();
    speak_unless_mic_busy(context.pane, kStepCardSpoken);
    auto promise = std::make_shared<std::promise<CardWaitEnd>>();
    auto future = promise->get_future();
    context.files->runtime.spawn("screen step card", [promise, context, card]() -> asio::awaitable<void> {
        try {
            auto waiting = wait_screen_card(context.files, context.live, context.call_stop, card, context.stop_count);
            promise->set_value(co_await std::move(waiting));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    CardWaitEnd end{.answer = std::nullopt, .stop_count_before = context.stop_count, .stop_count_after = 0};
    try {
        end = future.get();
    } catch (const std::future_error& error) {
        // The run time ended the wait unfinished: the program is ending, which is no yes.
        if (error.code() != std::future_errc::broken_promise) {
            context.files->runtime.report_failure("screen step card", std::current_exception());
            if (context.wait_failed) *context.wait_failed = true;
        }
        end.stop_count_after = screen_stop_count().value();
    } catch (...) {
        // The failure is logged and also flagged, because the runner only gets a yes or a no;
        // screen_do_lines reads the flag after the run and returns an error.
        context.files->runtime.report_failure("screen step card", std::current_exception());
        if (context.wait_failed) *context.wait_failed = true;
        end.stop_count_after = screen_stop_count().value();
    }
    const StepCardDecision decision = decide_step_card(end);
    tell(*context.live, card.news(decision.state));
    // The click on Allow took the keyboard into Quorvane's window.
    if (decision.yes) give_keyboard_back(keyboard);
    return decision.yes;
}

void report_step_outcome(StepReport& report, std::string_view text, const LineOutcome& outcome) {
    report.on_line(text, outcome);
}

std::expected<ScreenRunOutcome, std::string> screen_do_lines(const ScreenRunInput& input) {
    const ScreenMode mode = pane_screen_mode(input.pane);
    const auto geometry = pane_picture_geometry(input.pane);
    if (!geometry) return std::unexpected(std::string(kLookFirstText));
    const std::vector<ParsedLine> lines =
        parse_action_lines(input.lines, PictureSize{.width = geometry->width, .height = geometry->height});
    if (lines.empty()) return std::unexpected(std::string(kNoLinesText));
    if (lines.size() > kMostScreenLines) return std::unexpected(too_many_lines_text(lines.size()));
    bar_run_starts(input.pane, mode, *geometry, lines, input.goal);

    const RunSetup setup{.goal = input.goal, .geometry = *geometry, .control = input.control, .mode = mode};
    StepReport report(input.step_id, input.live->tell, input.goal, [pane = input.pane] { bar_step_reported(pane); });
    const OnLine on_line = [&report](std::string_view text, const LineOutcome& outcome) {
        report_step_outcome(report, text, outcome);
    };
    std::atomic<bool> wait_failed = false;
    // Holds pointers to report and wait_failed, which live on this frame, so neither this context
    // nor the callbacks built on it may be kept beyond this call.
    const AskContext ask{.files = input.files,
                         .live = input.live,
                         .pane = input.pane,
                         .goal = input.goal,
                         .call_stop = input.call_stop,
                         .stop_count = input.stop_count,
                         .report = &report,
                         .wait_failed = &wait_failed};
    const AskUser ask_user = [&ask](std::string_view line, std::string_view reason) {
        return ask_user_ok(ask, line, reason);
    };

    RunReport ran;
    std::vector<GuidePicture> pictures;
    if (mode != ScreenMode::Drive) {
        // Outside Drive the same runner works on a recording input, so the report comes from the
        // same code without real_screen_input being opened.
        RecordingInput recording(std::nullopt, false);
        ran = run_action_lines(setup, lines, recording, ask_user, on_line);
        // Only Guide gets pictures, drawn on the pane's stored shot; without a shot the list stays
        // empty.
        if (mode == ScreenMode::Guide)
            if (auto entry = pane_screen_entry(input.pane); entry && entry->shot)
                pictures = guide_pictures(entry->shot->pixels, lines);
    } else {
        // Lines that only point or speak use neither the mouse nor the keyboard.
        if (!pane_drive_ok(input.pane) && any_line_acts(lines))
            return std::unexpected(std::string(kDriveNotApprovedText));
        auto real = real_screen_input();
        if (!real) return std::unexpected(std::move(real.error()));
        // Registered only after the refusals above, so none of them leaves a control behind in the
        // list that a global Stop walks through.
        screen_runs().add(input.control);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread watch(watch_user_input, input.control, finished, [] { stop_all_screen_work(); });
        {
            // The guard also runs on an exception, since destroying a thread that is still
            // joinable ends the program. The flag is set before the join, because the watcher is
            // to learn from it that the run is over.
            ScopeGuard end_watch([&] {
                *finished = true;
                watch.join();
                screen_runs().remove(input.control);
            });
            ran = run_action_lines(setup, lines, **real, ask_user, on_line);
        }
        // Placed after the inner block, so the watcher is joined and this run is off the list by
        // now. The stop of this one run becomes the global Stop and reaches other runs and waiting
        // cards as well.
        if (ran.stop == StopReason::Stopped) stop_all_screen_work();
        // The next look hands out a picture even if the screen looks the same.
        blank_pane_fingerprint(input.pane);
    }

    // The keys are let go by now; the user reads that the step failed, not that they said no.
    if (wait_failed) return std::unexpected(std::string(kFailedInsideText));
    const std::set<std::size_t> password_lines = report.password_lines();
    const ReportFacts facts{.goal = input.goal, .password_lines = &password_lines};
    ScreenRunOutcome outcome{.report = screen_report_text(ran, mode, facts),
                             .stop = std::nullopt,
                             .pictures = std::move(pictures),
                             .summary = summarize_run(ran, mode, facts)};
    if (ran.stop) outcome.stop = std::string(stop_reason_code(*ran.stop));
    return outcome;
}

}  // namespace qv
