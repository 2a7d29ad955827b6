/*
 * Runs a named command from the folder's command book, one at a time per folder. run_named_command
 * takes the folder lock, looks the command up and runs it at once if its stored approval matches
 * its present fingerprint. Otherwise the approval mode, the reviewer or the user's card decides,
 * and the command is looked up and compared again before it may start. The card's news tells how
 * the decision went, while the run itself is reported as step news by run_and_report. The lock is
 * held through all of this, so a card left waiting also holds up later commands in the same
 * folder.
 */
#include "tools/command_runner.h"

#include "platform/proc.h"
#include "tools/approval.h"
#include "tools/change_tools.h"
#include "tools/diff.h"
#include "tools/review_rules.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/text.h"
#include "util/uuid.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <variant>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoCommand = "There is no command with that name. Only the user can add one.";
constexpr std::string_view kStopped = kStoppedNothingWritten;
constexpr std::string_view kRefusedByUser = "The user refused this command. It did not run. Do not try it another way.";
constexpr std::string_view kStale = "The command changed while the user was deciding, so it did not run. Call it again.";
constexpr std::string_view kChangedSinceAllowed =
    "(This command, or a script it runs, changed since the user last allowed it.)";

// A limit in steady clock ticks; zero means that the normal limit applies.
std::atomic<std::int64_t> s_time_limit_for_tests{0};

// A plain answer without a run, and an error answer.
CommandReport plain(std::string_view text) {
    return CommandReport{.end = CommandEnd::NotRun, .answer = ToolAnswer{false, std::string(text)}};
}
CommandReport failure(std::string text) {
    return CommandReport{.end = CommandEnd::Failed, .answer = ToolAnswer{true, std::move(text)}};
}
CommandReport refused_by_user() {
    return CommandReport{.end = CommandEnd::Refused, .answer = ToolAnswer{false, std::string(kRefusedByUser)}};
}

std::shared_ptr<const CommandBook> command_book_of(const std::shared_ptr<FilesState>& files) {
    return files->command_book.get();
}

// Shares the map of the file change locks but leaves the pane part of the key empty, so runs from
// different panes in one folder wait for each other.
std::shared_ptr<ChangeLock> folder_lock_of(FilesState& files, const std::string& folder) {
    std::lock_guard guard(files.change_locks_lock);
    auto& slot = files.change_locks[{std::string(), folder}];
    if (!slot) slot = std::make_shared<ChangeLock>();
    return slot;
}

// Waits for the folder's lock or a stop. The lock is taken by a task of its
// own, so that a stop in the very moment the lock is handed over cannot lose
// it: a lock that arrives for a caller who gave up is given straight back.
struct LockHandoff {
    // Guards the two flags below, of which at most one becomes true: whichever side gets here
    // first settles who has to release the lock.
    std::mutex mutex;
    bool abandoned = false;
    bool acquired = false;
    // Used as a one-time signal that the locking task has finished, not as a request to stop.
    CancelToken ready;
};

// True means that the caller owns the lock and must unlock it; false means that it has nothing to
// release. If the stop wins, `abandoned` is set and the task unlocks as soon as its turn comes. If
// the lock and a stop arrive together, the result can still be true, so the caller has to check
// the stop again.
asio::awaitable<bool> take_folder_lock(Runtime& runtime, std::shared_ptr<ChangeLock> lock, const CancelToken& stop) {
    auto handoff = std::make_shared<LockHandoff>();
    runtime.spawn("folder lock", [lock, handoff]() -> asio::awaitable<void> {
        co_await lock->lock();
        bool give_back = false;
        {
            std::lock_guard guard(handoff->mutex);
            give_back = handoff->abandoned;
            handoff->acquired = !give_back;
        }
        if (give_back) lock->unlock();
        handoff->ready.cancel();
    });
    auto ready = handoff->ready.wait();
    (void)co_await race_cancel(stop, std::move(ready));  // `acquired` below tells which came first
    std::lock_guard guard(handoff->mutex);
    if (handoff->acquired) co_return true;
    handoff->abandoned = true;
    co_return false;
}

// The run card: its id, name and `again` are fixed when it is made.
struct RunCard {
    std::string id;
    std::string name;
    // True when the command has a stored approval that was not enough to run it without a new
    // decision.
    bool again = false;

    json::object news(std::string_view state, json::value diff = nullptr, json::value who = nullptr) const {
        json::object card{{"id", id},
                          {"file", name},
                          {"act", change_act_text(ChangeAct::Run)},
                          {"state", state},
                          {"again", again},
                          {"diff", std::move(diff)},
                          {"who", std::move(who)}};
        return json::object{{"change", std::move(card)}};
    }
    void send(const NewsSink& tell, std::string_view state, json::value diff = nullptr, json::value who = nullptr) const {
        if (tell) tell(news(state, std::move(diff), std::move(who)));
    }
};

// The call's context through the decision.
struct Deciding {
    // These are references into run_named_command's frame, which awaits the whole decision;
    // nothing may keep a Deciding beyond that.
    FilesState& files;
    LiveAnswer& live;
    const std::shared_ptr<LiveAnswer>& shared_live;
    const CommandRun& run;
    const NamedCommand& command;
    const RunCard& card;
    const StopSignals& stop;
};

struct Allowed {
    // Set only by a yes on the card. That is the one kind of approval that gets stored; one from
    // the reviewer or from full access holds for this run alone.
    bool by_card = false;
    json::value who;  // the done card's `who`
};
using Decision = std::variant<Allowed, CommandReport>;

// True only for a yes on the waiting card. "all" on a command's card is a
// yes for this command alone: the allow-all flag is for file changes.
asio::awaitable<bool> wait_for_user(const Deciding& d, json::value who) {
    // The command text takes the place of the card's diff, so the user sees what would run.
    json::object news = d.card.news("waiting", context_rows(d.command.run), std::move(who));
    co_return co_await wait_for_card(d.files, d.shared_live, d.stop.both, d.card.id, std::move(news), false);
}

// A yes sends no news yet, because the command still has to pass the second look-up. Anything else
// closes the card as refused.
asio::awaitable<Decision> decide_on_card(const Deciding& d, json::value who) {
    const bool yes = co_await wait_for_user(d, std::move(who));
    if (yes) co_return Allowed{true, nullptr};
    d.card.send(d.live.tell, "refused");
    co_return refused_by_user();
}

// The approval gate's decision for a command that is not already allowed.
// The allow-all flag of the answer does not apply to commands.
asio::awaitable<Decision> decide(const Deciding& d) {
    std::string review_text = d.command.run;
    // The added line goes to the rule check and the reviewer; the card still shows the bare
    // command text.
    if (d.command.ok) review_text = std::string(kChangedSinceAllowed) + "\n" + review_text;
    const ReviewAction action{review_text, ChangeAct::Run, d.command.name};
    auto reason = always_ask_reason(action);
    // In Ask mode the user decides at once, without the reviewer, and the reason found above is
    // not used.
    if (d.live.mode == ApproveMode::Ask) {
        json::value nobody = nullptr;
        co_return co_await decide_on_card(d, std::move(nobody));
    }
    // Full access skips the review only when no always-ask reason was found; with one, the command
    // goes to review_action like in the remaining modes.
    if (!reason && d.live.mode == ApproveMode::Full) co_return Allowed{false, json::value(kFullAccessWho)};

    ReviewOutcome review =
        co_await review_action(d.files, d.live, std::move(reason), action, fs::path(d.run.folder), d.stop.both);
    switch (review.verdict) {
    case ReviewVerdict::Stopped:
        d.card.send(d.live.tell, "refused");
        co_return refused_by_user();
    case ReviewVerdict::UpToUser: {
        // The reviewer's words go on the card, so the user can see why the question was passed on.
        json::value who(std::move(review.why));
        co_return co_await decide_on_card(d, std::move(who));
    }
    case ReviewVerdict::Allowed:
        co_return Allowed{false, json::value(reviewer_allowed_who(review.why))};
    case ReviewVerdict::Refused:
        break;
    }
    d.card.send(d.live.tell, "refused", nullptr, json::value(reviewer_refused_who(review.why)));
    co_return plain(reviewer_refusal_answer(review.why, "It did not run."));
}

// The last `count` pieces of `text` split at LF; a final LF gives an empty last piece.
std::string last_pieces(std::string_view text, std::size_t count) {
    // Walks back one LF for each piece. For "a\nb\nc\n" and a count of 2, `start` goes from 6 to
    // the LF at 5, the search below finds the LF at 3, and the result is "c\n": the piece "c" and
    // the empty last one. With too few pieces the whole text comes back. The tests for zero keep
    // `start - 1` from wrapping when the text is empty or begins with an LF.
    std::size_t start = text.size();
    for (std::size_t found = 1; found < count; ++found) {
        const std::size_t newline = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
        if (newline == std::string_view::npos) return std::string(text);
        start = newline;
    }
    const std::size_t newline = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

// The report of a finished run: "Exit code {}, after {} seconds." and a
// line of the output the agent gets, its end when it is long.
CommandReport ran_report(int code, std::chrono::steady_clock::duration took, const std::string& output) {
    // The cast drops the fraction, so a run of 1.9 seconds is reported as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    std::string text = "Exit code " + std::to_string(code) + ", after " + std::to_string(seconds) + " seconds.";
    // The limit is in characters, not bytes, so the cut is made by final_chars and not by a plain
    // substr.
    const bool cut = count_chars(output) > kCommandAnswerChars;
    if (cut) text += " Only the end of the output:";
    text += '\n';
    std::string shown;
    // Output of nothing but whitespace counts as none.
    if (trim_unicode_whitespace(output).empty()) shown = "(no output)";
    else shown = cut ? final_chars(output, kCommandAnswerChars) : std::string_view(output);
    text += shown;
    return CommandReport{.end = CommandEnd::Ran,
                         .answer = ToolAnswer{false, std::move(text)},
                         .exit_code = code,
                         .output = std::move(shown)};
}

void send_finished_step(const NewsSink& tell, const std::string& id, std::string text, std::string out) {
    if (tell)
        tell(json::object{{"step", json::object{{"id", id}, {"done", true}, {"text", std::move(text)},
                                                {"out", std::move(out)}}}});
}

// Runs the command text in the chat's folder and reports it as step news.
asio::awaitable<CommandReport> run_and_report(FilesState& files, LiveAnswer& live, const CommandRun& run,
                                           const std::string& text, const StopSignals& stop) {
    // The last stop check before the start; a decision may have taken a long time since the one
    // before it.
    if (stop.both.is_cancelled()) co_return plain(kStopped);
    // The same id goes into the start, the progress and the finish, which ties them to one step.
    const std::string step = next_step_id(files);
    const auto started = std::chrono::steady_clock::now();
    if (live.tell)
        live.tell(json::object{{"status", "Running " + run.name},
                               {"step", json::object{{"id", step}, {"kind", "run"}, {"text", run.name}}}});
    std::string output;
    OutputProgress progress{.sink = live.tell, .step_id = step};
    ShellCommandOptions options{.command = text,
                                .folder = fs::path(run.folder),
                                .time_limit = command_time_limit(),
                                .stop = stop.both,
                                .on_line = [&output, &progress](std::string line) {
                                    // `output` and `progress` live in this coroutine's frame, so
                                    // no line may arrive after it has returned.
                                    push_output_tail(output, progress, line);
                                }};
    auto running = files.runtime.settle("a folder command", run_shell_command(std::move(options)));
    auto ran = co_await std::move(running);
    std::optional<std::string> failed;
    if (!ran) failed = std::move(ran.error());
    else if (ran->outcome == ShellOutcome::TimedOut) failed = "It ran longer than 30 minutes, so it was ended";
    else if (ran->outcome == ShellOutcome::Stopped)
        failed = live.stop.is_cancelled() ? "The user stopped it" : "It was stopped";
    // These endings have no exit code to report: the answer is an error, and the output gathered
    // so far is left out.
    if (failed) {
        send_finished_step(live.tell, step, run.name + ": " + *failed, std::string());
        co_return failure(std::move(*failed));
    }
    const int code = ran->exit_code;
    // An exit code other than zero is still a finished run. The step names the error, while the
    // agent gets an ordinary answer with the code and the output.
    std::string done = code == 0 ? run.name : run.name + ": it ended with error " + std::to_string(code);
    send_finished_step(live.tell, step, std::move(done), last_pieces(output, kFinishedStepPieces));
    co_return ran_report(code, std::chrono::steady_clock::now() - started, output);
}

}  // namespace

bool set_command_book(const std::shared_ptr<FilesState>& files, CommandBook book) {
    return files->command_book.set(std::move(book));
}

std::expected<NamedCommand, std::string> find_named_command(const CommandBook& book, const fs::path& commands_file,
                                                            const std::string& folder, std::string_view name) {
    // A missing command source, an unknown name and a command that is switched off all give the
    // same answer. If names repeat, the first one that is switched on is taken.
    if (!book.commands_for_tools) return std::unexpected(std::string(kNoCommand));
    for (auto& command : book.commands_for_tools(commands_file, folder))
        if (command.on && command.name == name) return std::move(command);
    return std::unexpected(std::string(kNoCommand));
}

std::chrono::steady_clock::duration command_time_limit() {
    const std::int64_t shortened = s_time_limit_for_tests.load();
    if (shortened > 0) return std::chrono::steady_clock::duration(shortened);
    return kCommandTimeLimit;
}

#ifdef QUORVANE_TEST_BUILD
// Zero or a negative limit brings the normal one back, as command_time_limit uses only values
// above zero.
void set_command_time_limit_for_tests(std::chrono::steady_clock::duration limit) {
    s_time_limit_for_tests.store(limit.count());
}
#endif

// `run` is taken by value, so the references into it stay valid while the coroutine is suspended.
// Its `files` and `live` must be set, as they are used without a check.
asio::awaitable<CommandReport> run_named_command(CommandRun run) {
    FilesState& files = *run.files;
    LiveAnswer& live = *run.live;
    const StopSignals stop(live, run.call_stop);
    auto lock = folder_lock_of(files, run.folder);
    const bool held = co_await take_folder_lock(files.runtime, lock, stop.both);
    if (!held) co_return plain(kStopped);
    ScopeGuard release([lock] { lock->unlock(); });
    // take_folder_lock can return true although a stop came in the same moment.
    if (stop.both.is_cancelled()) co_return plain(kStopped);

    // Holding the pointer keeps this book in use for the whole call. Without a book the empty one
    // stands in, and the look-up answers that there is no such command.
    const auto book = command_book_of(run.files);
    const CommandBook none;
    const CommandBook& commands = book ? *book : none;
    // The source is asked afresh on each call, which is what lets the second look-up notice a
    // change made while the decision was open.
    auto look_up = [&] { return find_named_command(commands, files.commands_file, run.folder, run.name); };
    auto fingerprint_of = [&](const std::string& text) {
        return commands.fingerprint ? commands.fingerprint(run.folder, text) : std::string();
    };
    auto found = co_await files.runtime.run_blocking(look_up);
    if (!found) co_return failure(std::move(found.error()));
    auto print_found = [&] { return fingerprint_of(found->run); };
    const std::string print = co_await files.runtime.run_blocking(print_found);
    // A command without a fingerprint function is never taken as allowed.
    if (commands.fingerprint && found->ok && *found->ok == print)
        co_return co_await run_and_report(files, live, run, found->run, stop);

    // The card is made only here, so a command whose approval still matches runs without one.
    const RunCard card{new_uuid(), found->name, found->ok.has_value()};
    const Deciding deciding{files, live, run.live, run, *found, card, stop};
    Decision decision = co_await decide(deciding);
    if (auto* answer = std::get_if<CommandReport>(&decision)) co_return std::move(*answer);
    const Allowed allowed = std::get<Allowed>(std::move(decision));

    // The decision may have waited on the user. In that time the command may have been removed,
    // switched off or edited, so the first look-up is no longer enough to run on.
    auto again = co_await files.runtime.run_blocking(look_up);
    if (!again) {
        card.send(live.tell, "stale");
        co_return failure(std::move(again.error()));
    }
    auto print_again = [&] { return fingerprint_of(again->run); };
    // Without a fingerprint function both prints are empty, and the comparison of the texts alone
    // decides.
    const std::string new_print = co_await files.runtime.run_blocking(print_again);
    // The text compared too: only the text the user saw on the card may run.
    if (new_print != print || again->run != found->run) {
        card.send(live.tell, "stale");
        co_return plain(kStale);
    }
    // The approval is saved before the run, together with the print that has just been compared,
    // so the next call can match it. If saving fails, the command does not run.
    if (allowed.by_card && commands.allow) {
        auto store = [&]() -> std::expected<void, std::string> {
            // Taken inside the blocking call, so this mutex is not held while the coroutine is
            // suspended.
            std::lock_guard guard(files.commands_lock);
            return commands.allow(files.commands_file, run.folder, again->name, new_print);
        };
        auto stored = co_await files.runtime.run_blocking(store);
        if (!stored) {
            // A run card has no failed state; it did not run, so it is refused.
            card.send(live.tell, "refused");
            co_return failure("Your answer could not be saved: " + stored.error());
        }
    }
    // "done" closes the decision, not the run: the command starts after it, and its own result
    // comes as step news.
    card.send(live.tell, "done", nullptr, allowed.who);
    co_return co_await run_and_report(files, live, run, again->run, stop);
}

// Passes on only the agent's answer; the report's end state, exit code and separate output are
// dropped.
asio::awaitable<ToolAnswer> run_command_tool(CommandRun run) {
    auto running = run_named_command(std::move(run));
    CommandReport report = co_await std::move(running);
    co_return std::move(report.answer);
}

}  // namespace qv
