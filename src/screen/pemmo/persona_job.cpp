/*
 * Carries out one task on a pane's screen, step by step: take a picture, ask the model for the
 * next command, run it, and repeat until the model is done, something ends the job or the steps
 * are used up. run_pemmo_job takes the slot, opens the tool session and fills the Running record
 * that the other functions share. Within a step the model call and the run of its first streamed
 * command go side by side, and handle_answer turns both into an end or another round. Stops and
 * mode changes are found by comparing with values kept from the start.
 */
#include "screen/pemmo/persona_job.h"

#include "agents/engine_state.h"
#include "answer/engine_dispatch.h"
#include "platform/temp_folder.h"
#include "screen/pane_screen.h"
#include "screen/pemmo/answer_reading.h"
#include "screen/pemmo/pemmo_models.h"
#include "screen/pemmo/step_picture.h"
#include "screen/pemmo/talk_back.h"
#include "screen/screen_report.h"
#include "screen/screen_step.h"
#include "screen/screen_stop.h"
#include "screen/screen_tools.h"
#include "screen/step_grammar.h"
#include "tools/approval.h"
#include "tools/files_state.h"
#include "tools/pictures.h"
#include "tools/sessions.h"
#include "util/oneshot.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/text.h"
#include "voice/kokoro_helper.h"
#include "voice/speech_queue.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace qv {

namespace {

using asio::experimental::awaitable_operators::operator||;
using asio::experimental::awaitable_operators::operator&&;

constexpr std::size_t kProseChars = 1500;
constexpr std::size_t kGuideLines = 6;

// Talk-back's side of the job; a job without it says nothing.
bool talk_is_on(const PemmoJob& job) { return job.talk && talk_on(*job.talk); }
bool talk_or_captions_are_on(const PemmoJob& job) { return job.talk && talk_or_captions_on(*job.talk); }
// Gives an empty callback when the job has no talk-back, so the answer watch then has nobody to
// tell.
SayCallback first_action_words(const PemmoJob& job, bool acts) {
    if (!job.talk) return nullptr;
    return describe_first_action(job.talk, job.pane, job.task, acts);
}

// What the job keeps for its whole run.
struct Running {
    PemmoJob job;
    std::shared_ptr<FilesState> files;
    std::shared_ptr<EngineState> engines;
    // Names the helper's run. The call is started and stopped under this same key, so the two must
    // not drift apart.
    std::string run_key;
    // The whole job goes by this mode. A later change is never adopted; it ends the job through
    // switch_or_mode_end.
    ScreenMode mode_at_start = ScreenMode::DryRun;
    CancelToken token;
    // `screen_stop_count` as the job began: a change is Esc twice or the bar's Stop.
    std::uint64_t stop_count = 0;
    // One numbered entry for each screen run. The list goes back to the model as "Done so far" and
    // to the caller with the outcome.
    std::vector<std::string> steps;
    std::vector<std::string> reports;

    void tell(json::object news) const {
        if (job.news) job.news(std::move(news));
    }
};

// Copies the steps and reports gathered so far, so they must be recorded before this is called.
// `finished` is true only for a `done` answer or Guide's completed round.
PemmoDone done_with(const Running& run, std::string chat_text, std::string speech_text, bool finished) {
    return PemmoDone{.chat_text = std::move(chat_text),
                     .speech_text = std::move(speech_text),
                     .steps = run.steps,
                     .reports = run.reports,
                     .finished = finished};
}

// The chat text when the switch went off or the mode changed since the start.
std::optional<std::string> switch_or_mode_end(const Running& run) {
    // The switch is looked at before the mode, so a pane that is off reports that even if its mode
    // changed too. Drive to DryRun has its own text; any other change, such as Guide to Drive,
    // gets the general one.
    if (!pane_screen_on(run.job.pane)) return std::string(kSwitchedOffText);
    const ScreenMode now = pane_screen_mode(run.job.pane);
    if (now == run.mode_at_start) return std::nullopt;
    if (run.mode_at_start == ScreenMode::Drive && now == ScreenMode::DryRun) return std::string(kBackToDryRunText);
    return std::string(kModeChangedText);
}

// The chat text once all screen work was stopped since the start.
std::optional<std::string> stopped_all(const Running& run) {
    // A count is compared rather than a flag, so a stop made between two checks is still noticed
    // at the next one.
    if (screen_stop_count().value() == run.stop_count) return std::nullopt;
    return std::string(pane_screen_mode(run.job.pane) == ScreenMode::DryRun ? kBackToDryRunText : kYouStoppedText);
}

// The chat text of an end that the user made outside the chat: the switch,
// the mode, or a stop of all screen work.
std::optional<std::string> ended_outside(const Running& run) {
    // The mode is asked first because it has the more exact text. The count then catches a stop
    // that left the mode as it was, for instance in a job that began as a dry run.
    if (auto ended = switch_or_mode_end(run)) return ended;
    return stopped_all(run);
}

// Readies the voice before the step's line is spoken.
void wake_voice(const Running& run) {
    const std::shared_ptr<Speech>& speech = run.job.speech;
    if (!speech || !talk_is_on(run.job)) return;
    warm_speakers(speech);
    std::shared_ptr<KokoroHelper> kokoro;
    {
        // The lock covers only the copy of the pointer. The copy keeps the helper alive while the
        // line is written to it with the lock free.
        std::lock_guard guard(speech->kokoro_lock);
        kokoro = speech->kokoro;
    }
    // A voice that takes no more lines has ended, which the spoken line itself finds out.
    if (kokoro && kokoro_usable(*kokoro)) (void)kokoro->child->send_line(write_json(json::object{{"wake", true}}));
}

constexpr std::string_view kSpokenRule =
    "\nYour words are spoken to the user: plain words, done at most 40 words, and never a password, key or code. "
    "When only the user can go on, such as a sign-in, reply done \"I need you to ...\".";

// Builds the complete prompt anew for each step: the task, the rules of the mode, the earlier
// chat, the steps so far and a note on the picture.
std::string step_message(const Running& run, bool first_step, const StepPicture& picture) {
    // The run key is made from the pane alone, so a later job on the same pane uses it again. The
    // opening words of step 0 tell the model to set aside what it saw before.
    std::string message = std::string(first_step ? "NEW TASK, forget any earlier screen. " : "") + "Task: " + run.job.task;
    const bool spoken = talk_or_captions_are_on(run.job);
    switch (run.mode_at_start) {
    case ScreenMode::DryRun:
        message += "\nDry run: nothing really happens, so the screen stays the same. Give the next line as if the ones "
                   "before it worked.";
        if (spoken)
            message += std::string("\nAfter the command add a second line: say \"...\", one short plain sentence, at "
                                   "most 15 words, with what you would do, like \"I would open Settings\", or what you "
                                   "found. No second line after done.") +
                       std::string(kSpokenRule);
        break;
    case ScreenMode::Guide:
        // The say line is asked for even when nothing is spoken, because guide_words makes the
        // chat's answer from it.
        message += "\nGuide mode: you may not act. Reply with two lines: point X Y \"what it is\" and say \"what to do "
                   "there\".";
        if (spoken) message += kSpokenRule;
        break;
    case ScreenMode::Drive:
        if (spoken)
            message += std::string("\nAfter the command add a second line: say \"...\", one short plain sentence in "
                                   "the first person, at most 15 words, with what you are doing, like \"Opening "
                                   "Settings\", or what you found, like \"The file is 3 GB\". No second line after "
                                   "done.") +
                       std::string(kSpokenRule);
        break;
    }
    if (!run.job.earlier.empty()) message += "\nEarlier in this chat:\n" + run.job.earlier;
    if (!run.steps.empty()) message += "\nDone so far:\n" + join_texts(run.steps, "\n");
    // No picture is sent in this case, so the sentence stands in for it. A cropped picture needs
    // its offset instead: with the corner at X 300 Y 200, a button at 50 40 inside the crop must
    // be named as 350 240.
    if (picture.kind == StepPicture::Kind::NoChange)
        message += "\nThe screen looks the same as before.";
    else if (picture.cropped)
        message += "\nOnly the part that changed is shown: its top left corner is at X " + std::to_string(picture.left) +
                   " Y " + std::to_string(picture.top) + " of the full picture. X Y in your command are for the full "
                   "picture.";
    return message;
}

// The look of one step in the chat, with the picture when it could be saved.
asio::awaitable<void> tell_look(const Running& run, const StepPicture& picture) {
    json::object step{{"id", next_step_id(*run.files)}, {"kind", "look"}};
    if (picture.kind == StepPicture::Kind::NoChange) {
        step["text"] = "the screen: no change";
        step["done"] = true;
    } else {
        step["text"] = "the screen";
        step["done"] = true;
        // The picture's bytes are captured by reference. That holds because the save is awaited
        // here, before run_steps moves the same bytes out for the model.
        auto save = [files = run.files, &jpeg = picture.jpeg] { return save_picture_file(*files, jpeg); };
        auto saved = co_await run.files->runtime.run_blocking(std::move(save));
        // A failed save only leaves the picture off the chat's step; the job goes on, and the
        // model still gets the bytes.
        if (saved) step["pics"] = json::array{json::object{{"name", "The screen"}, {"path", saved->path}}};
    }
    run.tell(json::object{{"step", std::move(step)}});
}

// What the screen helper gives: the whole answer, or its error.
using HelperResult = std::expected<std::string, std::string>;

// The kind stays Error unless stopped_call made the failure, so a timeout or a helper error is
// told apart from a stop.
struct CallFailure {
    std::string text;
    PemmoFailure kind = PemmoFailure::Error;
};
using CallResult = std::expected<std::string, CallFailure>;

CallFailure stopped_call() { return CallFailure{.text = std::string(kPersonaStoppedText), .kind = PemmoFailure::Stopped}; }

// Ends with the watcher's failure once the switch or the mode changed, all
// screen work was stopped, the chat's Stop came or the time ran out.
asio::awaitable<CallFailure> watch_call(const Running& run, std::chrono::steady_clock::time_point started) {
    const PemmoTimings& timings = run.job.timings;
    while (true) {
        // The time is counted from the start of this one call, so each step has the full limit
        // again.
        const auto spent = std::chrono::steady_clock::now() - started;
        if (spent >= timings.limit) co_return CallFailure{.text = run.job.model.name + " took too long"};
        // The last sleep is cut to what is left: with a limit of 10 seconds and a check every 4,
        // the sleeps are 4, 4 and 2 seconds, and the timeout is not noticed late.
        const auto pause = std::min<std::chrono::steady_clock::duration>(timings.check_every, timings.limit - spent);
        auto sleeping = sleep_for(pause);
        auto stopping = run.token.wait();
        // The chat's Stop wakes this at once through the token. The switch, the mode and the stop
        // count have no such signal and are found only when the sleep ends.
        co_await (std::move(sleeping) || std::move(stopping));
        // Both causes give the same failure here. handle_answer later tells them apart and picks
        // the text for an end made outside the chat.
        if (run.token.is_cancelled() || ended_outside(run)) co_return stopped_call();
    }
}

// The model call raced against the watcher; the whole answer or the error.
asio::awaitable<CallResult> call_model(const Running& run, std::shared_ptr<AnswerWatch> watch,
                                       OneshotReceiver<HelperResult> finished) {
    const auto started = std::chrono::steady_clock::now();
    auto receiving = finished.receive();
    auto watching = watch_call(run, started);
    // Whichever side finishes first wins and the other is cancelled; index 0 is the helper's
    // result, index 1 the watcher's failure.
    auto first = co_await (std::move(receiving) || std::move(watching));
    if (first.index() == 0) {
        std::optional<HelperResult> result = std::move(std::get<0>(first));
        // The watch is closed even when the call failed, because that lets go of the early sender.
        // run_early waits at its other end and ask_model waits for both, so a sender kept open
        // would hold up the step.
        WatchedAnswer answer = watch->close();
        // No result at all means that the sender went away without sending, so the spawned call
        // ended without an answer or an error.
        if (!result) co_return std::unexpected(CallFailure{.text = std::string(kFailedInsideText)});
        if (!*result) co_return std::unexpected(CallFailure{.text = std::move(result->error())});
        co_return std::move(answer.text);
    }
    CallFailure why = std::move(std::get<1>(first));
    // Dropped before the helper is told to stop, so that words still streaming in can neither be
    // spoken nor start a command.
    watch->drop();
    stop_screen_helper(*run.engines, run.run_key);
    // The first wait lost the race, so the same channel is waited on again. Whatever arrives now
    // is thrown away, and the watcher's reason is what gets returned.
    auto winding_down = finished.receive();
    auto grace = sleep_for(run.job.timings.grace);
    // The helper was told to stop; this only gives it a bounded while to do so.
    (void)co_await (std::move(winding_down) || std::move(grace));
    co_return std::unexpected(std::move(why));
}

struct EarlyRun {
    std::string line;
    ScreenDoResult result;
};

// Runs the answer's first command line as soon as it has streamed in.
asio::awaitable<std::optional<EarlyRun>> run_early(const Running& run, OneshotReceiver<std::string> early) {
    auto receiving = early.receive();
    std::optional<std::string> line = co_await std::move(receiving);
    // In these cases nothing runs early and handle_answer works from the whole answer. A `done`
    // line is no screen action, and Guide needs all of its lines rather than the first alone.
    if (!line || done_text(*line) || run.token.is_cancelled() || run.mode_at_start == ScreenMode::Guide)
        co_return std::nullopt;
    auto running = screen_do_for_persona(run.files, run.job.pane, *line, run.job.task);
    ScreenDoResult result = co_await std::move(running);
    co_return EarlyRun{.line = std::move(*line), .result = std::move(result)};
}

// Both parts can be set, and `early` may hold a command that ran although the call failed
// afterwards.
struct StepAnswer {
    CallResult call;
    std::optional<EarlyRun> early;
};

asio::awaitable<StepAnswer> ask_model(const Running& run, std::string message, std::optional<std::string> jpeg) {
    auto [early_sender, early_receiver] = make_oneshot<std::string>();
    auto [done_sender, done_receiver] = make_oneshot<HelperResult>();
    // Stays empty in Guide mode, where the words to speak come from guide_words once the round has
    // run.
    SayCallback on_say;
    if (run.mode_at_start != ScreenMode::Guide)
        on_say = first_action_words(run.job, run.mode_at_start == ScreenMode::Drive);
    auto watch =
        std::make_shared<AnswerWatch>(std::move(early_sender), std::move(on_say), std::chrono::steady_clock::now());
    ScreenHelperStep step{.app = run.job.app,
                          .pick = helper_pick(run.job.model),
                          .task = std::move(message),
                          .screenshot = std::move(jpeg),
                          .sink = helper_answer_watch(watch),
                          .pane = run.run_key};
    // The step and the sender are passed as arguments, not captured: a coroutine's frame keeps its
    // parameters, while the captures would be gone with the temporary lambda.
    run.files->runtime.spawn("persona model call",
                             [](ScreenHelperStep step, OneshotSender<HelperResult> done) -> asio::awaitable<void> {
                                 auto asking = ask_screen_helper(std::move(step));
                                 done.send(co_await std::move(asking));
                             }(std::move(step), std::move(done_sender)));
    auto calling = call_model(run, watch, std::move(done_receiver));
    auto early = run_early(run, std::move(early_receiver));
    // Waits for both sides, so the step ends only when the answer is complete and the early
    // command has finished running.
    auto [call, ran] = co_await (std::move(calling) && std::move(early));
    co_return StepAnswer{.call = std::move(call), .early = std::move(ran)};
}

// "  (text)" after the first report line's arrow, for the end words that say a line went wrong.
std::string step_suffix(const std::optional<std::string>& end, std::string_view report) {
    constexpr std::array<std::string_view, 4> kWrong = {"bad", "ours", "guide", "failed"};
    // Any other end word, or none, adds nothing to the step's text.
    if (!end || std::find(kWrong.begin(), kWrong.end(), *end) == kWrong.end()) return {};
    constexpr std::string_view kArrow = "  ->  ";
    // Looks for the first line that has an arrow and keeps what follows it: `click 2000 10 "OK"
    // ->  off the screen` becomes "  (off the screen)". Lines without an arrow are passed over,
    // and a report with none gives an empty suffix.
    while (!report.empty()) {
        const std::size_t end_of_line = report.find('\n');
        const std::string_view line = report.substr(0, end_of_line);
        if (const std::size_t at = line.find(kArrow); at != std::string_view::npos)
            return "  (" + std::string(line.substr(at + kArrow.size())) + ")";
        if (end_of_line == std::string_view::npos) break;
        report.remove_prefix(end_of_line + 1);
    }
    return {};
}

struct EndTexts {
    std::string_view word, chat, spoken;
};

// The end words that finish the job, with the text for the chat and for the voice. The words in
// step_suffix's kWrong are not among them, so after those the job goes on and the model can read
// in "Done so far" what went wrong.
constexpr std::array<EndTexts, 5> kEndWords = {{
    {"paused", "You used the mouse or keyboard, so Pemmo paused. Tell it when it may go on.",
     "You used the mouse or keyboard, so I paused. Tell me when I may go on."},
    {"denied", "Quorvane's safety rules do not allow that step, so Pemmo stopped.",
     "The safety rules do not allow that step, so I stopped."},
    {"not allowed", "You did not allow Pemmo to use your mouse and keyboard. Nothing was done.", "Okay. I did nothing."},
    {"stopped", kBackToDryRunText, ""},
    {"refused", "You said no, so Pemmo stopped there.", "Okay, I stopped there."},
}};

// Guide's one round: the texts of its say and note lines.
std::string guide_words(std::string_view lines) {
    // Lines that do not parse and commands other than say and note are left out.
    std::vector<std::string> words;
    for (const ParsedLine& parsed : parse_action_lines(lines, std::nullopt)) {
        if (!parsed.action) continue;
        std::string text;
        if (const auto* say = std::get_if<screen_act::Say>(&*parsed.action)) text = say->text;
        else if (const auto* note = std::get_if<screen_act::Note>(&*parsed.action)) text = note->text;
        else continue;
        text = std::string(trim_unicode_whitespace(text));
        // Closes each text so that the joined words read as sentences: "Open Settings" and "Pick a
        // network!" become "Open Settings. Pick a network!".
        if (!text.ends_with('.') && !text.ends_with('!') && !text.ends_with(':') && !text.ends_with('?')) text += '.';
        words.push_back(std::move(text));
    }
    return join_texts(words, " ");
}

// "Pemmo's step 2, click 2000 10 "OK", was not understood: ...", a paragraph of the chat's answer.
std::string wrong_step_text(int step, const WrongLine& wrong) {
    // Steps are counted from 0 inside and from 1 for the reader, so index 1 is told as step 2. The
    // blank line at the end sets the text apart as a paragraph.
    std::string text = "Pemmo's step " + std::to_string(step + 1) + ", " + wrong.line + ", " + wrong.why;
    if (!text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text += '.';
    return text + "\n\n";
}

// After a screen run of the step: the job's end, or none to go on.
std::optional<PemmoOutcome> after_run(Running& run, int step, const std::string& lines, ScreenDoResult ran) {
    // The chat's Stop comes before everything else, so a run it interrupted is returned as a
    // stopped failure and not recorded as a step.
    if (run.token.is_cancelled())
        return PemmoFailed{.error = std::string(kPersonaStoppedText), .started = true, .kind = PemmoFailure::Stopped};
    if (!ran) return PemmoFailed{.error = std::move(ran.error()), .started = true};
    // Recorded before the ends below are looked at, since done_with copies the lists. The first
    // step may read `1. click 410 220 "Save"`, with a suffix if it went wrong.
    run.steps.push_back(std::to_string(step + 1) + ". " + lines + step_suffix(ran->end, ran->text));
    run.reports.push_back(ran->text);
    // Whether the job goes on or ends here, the chat reads why the step did not work.
    if (ran->wrong) run.tell(json::object{{"text", wrong_step_text(step, *ran->wrong)}});
    if (ran->end)
        for (const EndTexts& end : kEndWords)
            if (*ran->end == end.word) return done_with(run, std::string(end.chat), std::string(end.spoken), false);
    // Comes after the end words, whose texts say more exactly what happened. A changed switch or
    // mode is left to the check at the top of the next step.
    if (auto stopped = stopped_all(run)) return done_with(run, std::move(*stopped), "", false);
    // Guide is over after one round that ran without an end word. With a word such as "bad" the
    // model gets another step to do better.
    if (run.mode_at_start == ScreenMode::Guide && !ran->end) {
        std::string words = guide_words(lines);
        return done_with(run, words, words, true);
    }
    return std::nullopt;
}

// The lines the answer asks to run: Guide's points, at most six, or the one line.
std::string lines_to_run(const Running& run, const std::string& answer, const std::string& line) {
    // Outside Guide only the first command runs, whatever else the answer holds; the next one is
    // chosen from a new look at the screen.
    if (run.mode_at_start != ScreenMode::Guide) return line;
    std::vector<std::string> lines;
    for (auto& one : command_lines(answer)) {
        if (done_text(one)) continue;
        // The limit counts lines, not points: a point and its say line use two, so six lines hold
        // three such pairs.
        if (lines.size() == kGuideLines) break;
        lines.push_back(std::move(one));
    }
    return join_texts(lines, "\n");
}

// What the step's answer means: the job's end, or none to go on.
asio::awaitable<std::optional<PemmoOutcome>> handle_answer(Running& run, int step, StepAnswer answer) {
    const bool first_step = step == 0;
    if (!answer.early && !answer.call) {
        // Nothing ran and the call failed. If the user ended the job outside the chat, this is an
        // ordinary end with its own text; the chat's Stop stays a failure of the kind Stopped.
        if (!run.token.is_cancelled())
            if (auto ended = ended_outside(run)) co_return done_with(run, std::move(*ended), "", false);
        CallFailure& failure = answer.call.error();
        co_return PemmoFailed{.error = std::move(failure.text), .started = !first_step, .kind = failure.kind};
    }
    if (answer.early) {
        // A command has already run, so `started` is true even on the first step. One failed call
        // still goes on to after_run: when the job was ended outside the chat and its Stop was not
        // used, the command that ran is recorded first.
        if (!answer.call && (run.token.is_cancelled() || !ended_outside(run))) {
            CallFailure& failure = answer.call.error();
            co_return PemmoFailed{.error = std::move(failure.text), .started = true, .kind = failure.kind};
        }
        co_return after_run(run, step, answer.early->line, std::move(answer.early->result));
    }

    // The call holds a value from here on: a failed one has returned above, with or without an
    // early command.
    const std::string& text = *answer.call;
    auto line = first_command_line(text, true);
    // Without a command the answer is taken as prose for the user, cut to kProseChars, and the job
    // ends as not finished.
    if (!line) {
        const std::string_view trimmed = trim_unicode_whitespace(text);
        std::string words = trimmed.empty() ? std::string(kNoStepText) : std::string(first_chars(trimmed, kProseChars));
        co_return done_with(run, words, words, false);
    }
    if (auto done = done_text(*line)) {
        std::string chat = done->empty() ? std::string("Done.") : *done;
        std::string spoken = chat;
        if (run.mode_at_start == ScreenMode::DryRun && !run.steps.empty()) {
            const bool ends_a_sentence = spoken.ends_with('.') || spoken.ends_with('!') || spoken.ends_with('?');
            spoken += ends_a_sentence ? std::string(kDryRunSpokenSuffix) : "." + std::string(kDryRunSpokenSuffix);
        }
        co_return done_with(run, std::move(chat), std::move(spoken), true);
    }
    // Reached when no command ran early, which is how each Guide round arrives here.
    const std::string lines = lines_to_run(run, text, *line);
    auto running = screen_do_for_persona(run.files, run.job.pane, lines, run.job.task);
    ScreenDoResult ran = co_await std::move(running);
    co_return after_run(run, step, lines, std::move(ran));
}

asio::awaitable<PemmoOutcome> run_steps(Running& run) {
    for (int step = 0; step < kPemmoSteps; ++step) {
        const bool first_step = step == 0;
        // Checked before each picture, so a stop or a mode change during the last step ends the
        // job before the screen is looked at again.
        if (auto ended = ended_outside(run)) co_return done_with(run, std::move(*ended), "", false);
        run.tell(json::object{{"status", "Pemmo is looking at the screen"}});
        // Woken this early so that the voice can get ready while the picture is taken and the
        // model thinks.
        wake_voice(run);

        auto look = [pane = run.job.pane, first_step] { return take_step_picture(pane, first_step); };
        auto looking = run.files->runtime.settle_blocking("persona step picture", std::move(look));
        auto looked = co_await std::move(looking);
        if (!looked) co_return PemmoFailed{.error = std::move(looked.error()), .started = !first_step};
        StepPicture picture = std::move(*looked);
        if (picture.kind == StepPicture::Kind::Failed)
            co_return PemmoFailed{.error = std::move(picture.failure), .started = !first_step};

        auto telling = tell_look(run, picture);
        co_await std::move(telling);
        run.tell(json::object{{"status", "Pemmo is choosing the next step with " + run.job.model.name}});
        std::string message = step_message(run, first_step, picture);
        std::optional<std::string> jpeg;
        // The bytes are moved out only now, after tell_look has saved them. With no change the
        // model gets no picture, and the message says so.
        if (picture.kind == StepPicture::Kind::Picture) jpeg = std::move(picture.jpeg);
        auto asking = ask_model(run, std::move(message), std::move(jpeg));
        StepAnswer answer = co_await std::move(asking);
        auto handling = handle_answer(run, step, std::move(answer));
        if (auto ended = co_await std::move(handling)) co_return std::move(*ended);
    }
    co_return done_with(run, std::string(kUsedAllStepsChat), std::string(kUsedAllStepsSpoken), false);
}

bool pane_is_answering(FilesState& files, std::string_view pane) {
    std::lock_guard guard(files.live_lock);
    return files.live.find(pane) != files.live.end();
}

struct BarHook {
    std::mutex lock;
    std::function<void(std::string_view, bool)> hears;
};

// Made on first use and shared by the whole program; C++ makes this first use thread-safe.
BarHook& bar_hook() {
    static BarHook hook;
    return hook;
}

}  // namespace

asio::awaitable<PemmoOutcome> run_pemmo_job(PemmoJob job) {
    if (!job.app || !job.app->files_state || !job.app->engine_state)
        co_return PemmoFailed{.error = std::string(kFailedInsideText), .started = true};
    // Declared before the session guard, so it is destroyed after it; locals go in reverse order,
    // and moving this down would free the slot too early.
    auto permit = try_take_screen_job_slot();
    if (!permit) co_return PemmoFailed{.error = std::string(kScreenJobBusyText), .started = true};
    // Esc twice stops the job from here on, between its steps too.
    const PersonaJobMark running_mark;
    // Read before the folder and the session are set up, so a stop during that time already counts
    // at the first check.
    const std::uint64_t stop_count = screen_stop_count().value();
    std::shared_ptr<FilesState> files = job.app->files_state;
    if (pane_is_answering(*files, job.pane))
        co_return PemmoFailed{.error = std::string(kStillAnsweringJobText), .started = true};
    // Only a job that holds the slot takes the voice: a refused one leaves the running job's alone.
    if (job.talk) talkback_begin(*job.talk, job.pane);
    auto folder = chat_work_folder();
    if (!folder) co_return PemmoFailed{.error = std::move(folder.error()), .started = true};

    // The job is moved in here, so everything below must go through run.job; the parameter no
    // longer holds its values.
    Running run{.job = std::move(job), .files = files};
    run.engines = run.job.app->engine_state;
    auto live = open_tool_session(*files, run.job.pane, folder->string(), run.job.news);
    // The session ends before the slot is free again.
    ScopeGuard close_session([files, pane = run.job.pane] { stop_pane_tools(*files, pane); });
    // The session's own stop token, through which a stop of this pane's session reaches the
    // watcher and the steps.
    run.token = live->stop;
    run.stop_count = stop_count;
    run.mode_at_start = pane_screen_mode(run.job.pane);
    run.run_key = "run-" + run.job.pane;
    // Clears what is kept for this pane from before, so the first step does not build on an
    // earlier job's frames.
    step_frames().forget(run.job.pane);

    // run_steps holds `run` by reference. Awaiting it here keeps the record, the session and the
    // permit alive until the last step is over.
    auto running = run_steps(run);
    co_return co_await std::move(running);
}

// Wraps each value as {pane, news}, so that one sink can serve several panes and still tell them
// apart. An empty sink drops the news.
NewsSink pane_news_forward(std::string pane, NewsSink sink) {
    return [pane = std::move(pane), sink = std::move(sink)](json::value news) {
        if (sink) sink(json::object{{"pane", pane}, {"news", std::move(news)}});
    };
}

void bar_pane_busy(std::string_view pane, bool busy) {
    std::function<void(std::string_view, bool)> hears;
    {
        // The hook is copied under the lock and called after it is released, so it may itself call
        // set_bar_pane_busy without a deadlock.
        std::lock_guard guard(bar_hook().lock);
        hears = bar_hook().hears;
    }
    if (hears) hears(pane, busy);
}

// An empty function turns the hook off. A call that copied the old one just before may still run
// it after this returns.
void set_bar_pane_busy(std::function<void(std::string_view pane, bool busy)> hook) {
    std::lock_guard guard(bar_hook().lock);
    bar_hook().hears = std::move(hook);
}

}  // namespace qv
