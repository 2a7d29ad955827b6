/*
 * Carries one proposed file change from request to result: `write_with_approval` builds the diff
 * and the card, `decide` settles whether it may go ahead, and `write_phase` does the file work on
 * a blocking thread. `decide` turns to the user through `wait_for_card` or to the reviewer through
 * `review_action`. A waiting card is an entry in the `waiting` table of `FilesState`, which
 * `answer_waiting_card` takes out to wake the coroutine that waits. `LiveAnswer` holds what the
 * changes of one answer share: the stop signal, the "all" switch, the count of refusals and the
 * sink for news to the pane.
 */
#include "tools/approval.h"

#include "core/store.h"
#include "core/user_files.h"
#include "tools/diff.h"
#include "tools/review_rules.h"
#include "tools/undo.h"
#include "util/os_error.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/time.h"
#include "util/unique_fd.h"
#include "util/uuid.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRefusedByUser = "The user refused this change. Nothing was written. Do not try it another way.";
constexpr std::string_view kStopped = kStoppedNothingWritten;
constexpr std::string_view kStale =
    "The file changed while the user was deciding, so nothing was written. Read it again first.";
constexpr std::string_view kOutside = kOutsideFolderText;

// A count of steady_clock ticks, not seconds; zero means that `kReviewerWaitLimit` holds.
std::atomic<std::int64_t> s_reviewer_wait_for_tests{0};

// A sentence left open on purpose: `review_action` adds ", so this one is up to you." to it, so
// neither this nor the error behind it should end in a full stop.
constexpr std::string_view kCouldNotCheck = "The reviewer could not check it: ";

enum class Approval { ByUser, ByCard, Silent };

// What `decide` hands back. With Allowed, `approval` tells `write_with_approval` whether a card
// has already shown the diff; with Answered, the card has reached its last state and `answer` goes
// to the agent unchanged.
struct Decision {
    enum class Kind { Allowed, Refused, Answered } kind;
    Approval approval = Approval::Silent;
    json::value who;     // the done card's `who` when no card waited
    ToolAnswer answer;   // for Answered: the gate's answer as it stands
};

// Works on a copy, so the base card stays free of state and can be used again for each later one.
// An extra with the same key as a card field replaces it.
json::object card_with(const json::object& card, std::string_view state, json::object extras = {}) {
    json::object value = card;
    value["state"] = state;
    for (auto& [key, item] : extras) value[key] = std::move(item);
    return value;
}

// Sends the card again in full under the same `id`, with only the state and extras differing.
// Without a sink nothing is sent, and the decision goes on as usual.
void send_card_state(const json::object& card, const NewsSink& tell, std::string_view state, json::object extras = {}) {
    if (tell) tell(json::object{{"change", card_with(card, state, std::move(extras))}});
}

// The reviewer's step as done, with its kind for the verdict.
void send_review_step(const NewsSink& tell, std::string_view id, ReviewVerdict verdict, std::string_view text) {
    if (!tell) return;
    const std::string_view kind = verdict == ReviewVerdict::Allowed   ? "ok"
                                  : verdict == ReviewVerdict::Refused ? "no"
                                                                      : "ask";
    tell(json::object{{"step", json::object{{"id", id}, {"kind", kind}, {"text", text}, {"done", true}}}});
}

// Looks at each part between slashes, not only the file name: "src/.env" and ".git/config" both
// count, "a.b/c" does not. A ".." part counts too, since it starts with a dot.
bool has_hidden_part(std::string_view shown) {
    std::size_t start = 0;
    // `<=` lets the empty part after a trailing slash through: for "a/" the last round has start 2
    // and size 2, where `substr` still gives an empty view instead of throwing.
    while (start <= shown.size()) {
        const std::size_t end = shown.find('/', start);
        if (shown.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start).starts_with('.'))
            return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

// Waits for the user's answer on a waiting card; true only for a yes.
asio::awaitable<bool> wait_for_user(ChangeRequest& request, const json::object& card, const json::array& diff,
                                    json::value who, const StopSignals& stop) {
    json::object extras{{"diff", diff}, {"who", std::move(who)}};
    json::object news{{"change", card_with(card, "waiting", std::move(extras))}};
    std::string id(card.at("id").as_string());
    co_return co_await wait_for_card(*request.files, request.live, stop.both, std::move(id), std::move(news), true);
}

// The order of the tests is the policy: "all" comes first, then the mode "ask", then "full", and
// what is left goes to the reviewer. An always-ask reason blocks both silent ways, so in the mode
// "full" it falls through to `review_action`, which hands it to the user without asking the
// reviewer.
asio::awaitable<Decision> decide(ChangeRequest& request, const json::object& card, const json::array& diff,
                                 const StopSignals& stop) {
    LiveAnswer& live = *request.live;
    auto by_card = [&](json::value who) -> asio::awaitable<Decision> {
        // A stop during the wait comes back as false as well, so it ends in the same refused card
        // and sentence as a no.
        const bool yes = co_await wait_for_user(request, card, diff, std::move(who), stop);
        if (yes) co_return Decision{Decision::Kind::Allowed, Approval::ByCard, nullptr, {}};
        send_card_state(card, live.tell, "refused");
        co_return Decision{Decision::Kind::Answered, Approval::ByCard, nullptr, {false, std::string(kRefusedByUser)}};
    };
    // `action` is handed on to the rules and the reviewer, so this text is a named local that
    // stays in the coroutine's frame until the review is over.
    const std::string review_text = changed_lines(diff);
    const ReviewAction action{review_text, request.act, request.path.shown};
    auto reason = always_ask_reason(action);
    // The always-ask rules hold after "all" too, whatever the mode.
    if (live.allow_all.load() && !reason && request.act != ChangeAct::Delete && !has_hidden_part(request.path.shown))
        co_return Decision{Decision::Kind::Allowed, Approval::Silent, nullptr, {}};
    // `reason` plays no part here, since the user is asked either way; the card goes out without a
    // `who`.
    if (live.mode == ApproveMode::Ask) co_return co_await by_card(nullptr);
    if (!reason && live.mode == ApproveMode::Full)
        co_return Decision{Decision::Kind::Allowed, Approval::Silent, json::value(kFullAccessWho), {}};

    // `reason` is moved away here, so no test of it may follow this call.
    ReviewOutcome review = co_await review_action(*request.files, live, std::move(reason), action,
                                                  fs::path(request.session->folder), stop.both);
    switch (review.verdict) {
    case ReviewVerdict::Stopped:
        send_card_state(card, live.tell, "refused");
        co_return Decision{Decision::Kind::Answered, Approval::Silent, nullptr, {false, std::string(kRefusedByUser)}};
    case ReviewVerdict::UpToUser:
        // `why` is already a whole sentence made by `review_action`, and becomes the `who` of the
        // waiting card.
        co_return co_await by_card(json::value(std::move(review.why)));
    case ReviewVerdict::Allowed:
        co_return Decision{Decision::Kind::Allowed, Approval::Silent, json::value(reviewer_allowed_who(review.why)), {}};
    case ReviewVerdict::Refused:
        break;
    }
    // No card waited here, so the pane first hears of this change as a refused card; `who` tells
    // the user that the reviewer, not they, said no.
    json::object extras{{"who", reviewer_refused_who(review.why)}};
    send_card_state(card, live.tell, "refused", std::move(extras));
    co_return Decision{Decision::Kind::Answered, Approval::Silent, nullptr,
                       {false, reviewer_refusal_answer(review.why, "Nothing was written.")}};
}

// Hands the Trash the file by its open folder, so that no link can turn
// the path it is given; only a regular file goes.
std::expected<void, std::string> trash_beneath(const FilesState& files, const fs::path& folder, const fs::path& real) {
    auto parent = open_parent_beneath(folder, real, false);
    if (!parent) return std::unexpected(user_file_error_text(parent.error()));
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW looks at the name itself, so a symbolic link fails the regular-file test
    // below instead of passing for its target.
    if (::fstatat(parent->folder.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kOutside));
    if (!files.move_to_trash) return std::unexpected(std::string("The Trash is not available"));
    // `folder` is a borrowed descriptor: `parent` owns it and closes it on return, so
    // `move_to_trash` must be finished with it by then.
    return files.move_to_trash(TrashItem{.folder = parent->folder.get(), .name = parent->name, .path = real});
}

// Stale is a normal end, not an error: the agent is told to read the file again, while an error
// makes the card "failed".
enum class WriteEnd { Written, Stale };

// Whether the file still holds `before` (none: it is still missing). No
// more than `before` is read: a longer file has changed anyway, and a FIFO
// or device in its place is a change too, never waited on.
std::expected<bool, std::string> still_as_before(const fs::path& folder, const GuardedPath& path,
                                                 const std::optional<std::string>& before) {
    // With `before` of 3 bytes, a file that has grown to 4 goes over the limit, comes back as
    // TooBig and counts as changed. With no `before` the limit is 0, and even an empty file that
    // has appeared meanwhile is a change, as the next line needs a `before` to say yes.
    auto current = read_user_file(folder, path.real, before ? before->size() : 0);
    if (current) return before && *current == *before;
    switch (current.error().kind) {
    case UserFileError::Kind::Missing: return !before;
    case UserFileError::Kind::Folder:
    case UserFileError::Kind::NotFile:
    case UserFileError::Kind::TooBig: return false;
    case UserFileError::Kind::Outside: return std::unexpected(std::string(kOutside));
    case UserFileError::Kind::System: break;
    }
    return std::unexpected(unreadable_text(path.shown, os_error_text(current.error().error_number)));
}

// The write phase under the path's lock: the guard again, the stale test,
// the undo note, then the file. Blocking.
std::expected<WriteEnd, std::string> write_phase(const ChangeRequest& request, const std::string& id,
                                                 const ChangeDiff& diff) {
    const fs::path folder(request.session->folder);
    // Held until the function returns, so that another holder of this path's lock cannot write
    // between the stale test and the replacement.
    PathLockHold hold(request.path.real);
    // The user may have taken minutes, and folders or links can have moved since the first check.
    // A missing path is allowed because a new file has none yet; whether it should be missing is
    // for `still_as_before` to say.
    auto again = guard_tool_path(folder, request.path.shown, MissingPath::Allowed);
    if (!again) return std::unexpected(std::move(again.error()));
    // The same shown path now leads to another place. The lock and the undo note are for the old
    // one, so going on would change a file that neither covers.
    if (again->real != request.path.real) return WriteEnd::Stale;
    auto unchanged = still_as_before(folder, *again, request.before);
    if (!unchanged) return std::unexpected(std::move(unchanged.error()));
    if (!*unchanged) return WriteEnd::Stale;
    const UndoNote note{.file = request.path.shown,
                        .act = std::string(change_act_text(request.act)),
                        .add = static_cast<std::int64_t>(diff.add),
                        .del = static_cast<std::int64_t>(diff.del),
                        .real = request.path.real,
                        .root = folder,
                        .when = unix_millis_now(),
                        .before = request.before,
                        .after = request.after,
                        .diff = diff.diff};
    // The note must be on disk before the file is touched: if it cannot be written, the change is
    // given up while the file is still whole. A failure further down leaves a note behind for a
    // change that did not happen.
    if (auto noted = write_undo_note(request.files->undo_dir, id, note); !noted)
        return std::unexpected("Undo could not be prepared, so nothing was written: " + noted.error());
    if (!request.after) {
        if (auto trashed = trash_beneath(*request.files, folder, request.path.real); !trashed)
            return std::unexpected(std::move(trashed.error()));
        return WriteEnd::Written;
    }
    if (auto saved = replace_user_file(folder, request.path.real, *request.after); !saved)
        return std::unexpected(change_not_saved_text(saved.error()));
    return WriteEnd::Written;
}

}  // namespace

namespace {

// Takes the reviewer and the prompt by value, so both live in this coroutine's frame for as long
// as the call runs.
asio::awaitable<std::expected<std::string, std::string>> ask_reviewer(Runtime& runtime, Reviewer reviewer,
                                                                       std::string prompt) {
    auto asking = runtime.settle("reviewer", reviewer(std::move(prompt)));
    co_return co_await std::move(asking);
}

}  // namespace

// Tells four ends apart: a stop, the time limit, a call that failed or could not be read, and a
// real verdict. The outcomes that set only `why` rest on the default verdict UpToUser, so a
// reviewer that is absent, slow or unclear never allows anything.
asio::awaitable<ReviewOutcome> ask_reviewer_about(const FilesState& files, std::string prompt,
                                                  const CancelToken& stop) {
    using asio::experimental::awaitable_operators::operator||;
    auto reviewer = files.reviewer.get();
    if (!reviewer) co_return ReviewOutcome{.why = "There is no reviewer"};
    auto call = ask_reviewer(files.runtime, *reviewer, std::move(prompt));
    // The first of the two to finish cancels the other and picks the alternative of the variant: 0
    // is the reviewer's reply, 1 the timer.
    auto timed = std::move(call) || sleep_for(reviewer_wait_limit());
    auto outcome = co_await race_cancel(stop, std::move(timed));
    if (!outcome) co_return ReviewOutcome{.verdict = ReviewVerdict::Stopped};
    // The sentence names the normal limit of 10 seconds even when a test has shortened the wait.
    if (outcome->index() == 1)
        co_return ReviewOutcome{.why = "The reviewer took longer than " + std::to_string(kReviewerWaitLimit.count()) +
                                       " seconds"};
    auto& said = std::get<0>(*outcome);
    if (!said) co_return ReviewOutcome{.why = std::string(kCouldNotCheck) + said.error()};
    auto read = read_review_answer(*said);
    if (!read) co_return ReviewOutcome{.why = std::string(kCouldNotCheck) + read.error()};
    co_return ReviewOutcome{.verdict = read->allow ? ReviewVerdict::Allowed : ReviewVerdict::Refused,
                            .why = std::move(read->why)};
}

asio::awaitable<ReviewOutcome> review_action(FilesState& files, LiveAnswer& live, std::optional<std::string> reason,
                                             const ReviewAction& action, const fs::path& folder,
                                             const CancelToken& stop) {
    // An always-ask reason already there is kept, as it tells the user more than the count would.
    // The text spells out the 3 of `kReviewerRefusalLimit`, so the two change together.
    if (!reason && live.refusals.load() >= kReviewerRefusalLimit) reason = "The reviewer said no 3 times in a row";
    if (reason) {
        send_review_step(live.tell, next_step_id(files), ReviewVerdict::UpToUser, *reason);
        co_return ReviewOutcome{.why = *reason + "."};
    }
    // One id serves both the opening step and its outcome, so that `send_review_step` closes the
    // step opened here instead of adding a second one.
    const std::string step = next_step_id(files);
    if (live.tell)
        live.tell(json::object{{"status", "Checking with the reviewer"},
                               {"step", json::object{{"id", step}, {"kind", "review"}, {"text", action.path}}}});
    std::string prompt = review_prompt(live.last_user_text, folder_rules_for_review(folder), action);
    ReviewOutcome review = co_await ask_reviewer_about(files, std::move(prompt), stop);
    switch (review.verdict) {
    // A stop says nothing about the action, so the count of refusals stays as it is.
    case ReviewVerdict::Stopped:
        break;
    case ReviewVerdict::UpToUser:
        send_review_step(live.tell, step, review.verdict, review.why);
        // Added after the step was sent: the step shows the bare reason, while the card gets the
        // full sentence, such as "There is no reviewer, so this one is up to you."
        review.why += ", so this one is up to you.";
        break;
    case ReviewVerdict::Allowed:
        // The limit is for refusals in a row, so one allowed action starts the count again.
        live.refusals.store(0);
        send_review_step(live.tell, step, review.verdict, review.why);
        break;
    case ReviewVerdict::Refused:
        live.refusals.fetch_add(1);
        send_review_step(live.tell, step, review.verdict, review.why);
        break;
    }
    co_return review;
}

std::string reviewer_allowed_who(std::string_view why) {
    return "Approved for you: " + std::string(why);
}

std::string reviewer_refused_who(std::string_view why) {
    return "Reviewer said no: " + std::string(why);
}

std::string reviewer_refusal_answer(std::string_view why, std::string_view outcome) {
    return "A reviewer checked this for the user and said no: " + std::string(why) + ". " + std::string(outcome) +
           " Do not work around this. Try a clearly safer way that fits what the user asked, or stop and ask the "
           "user.";
}

std::string next_step_id(FilesState& files) {
    // `fetch_add` gives the value from before the addition, so calls at the same time still get
    // different ids: a counter at 7 gives "file7" and leaves 8.
    return "file" + std::to_string(files.step_counter.fetch_add(1));
}

std::chrono::steady_clock::duration reviewer_wait_limit() {
    const std::int64_t shortened = s_reviewer_wait_for_tests.load();
    if (shortened > 0) return std::chrono::steady_clock::duration(shortened);
    return kReviewerWaitLimit;
}

#ifdef QUORVANE_TEST_BUILD
void set_reviewer_wait_for_tests(std::chrono::steady_clock::duration limit) {
    s_reviewer_wait_for_tests.store(limit.count());
}
#endif

asio::awaitable<ToolAnswer> write_with_approval(ChangeRequest request) {
    // Also true when both are none, which is deleting a file that does not exist. It ends here
    // before a card or an undo note is made.
    if (request.before == request.after) co_return ToolAnswer{false, "No change: the file already says that."};
    ChangeDiff diff = change_diff(request.before, request.after);
    const std::string id = new_uuid();
    // The fields that stay the same in all states of the card. Its `id` also names the undo note,
    // which ties the card to what can be undone.
    const json::object card{{"id", id},
                            {"file", request.path.shown},
                            {"act", change_act_text(request.act)},
                            {"add", diff.add},
                            {"del", diff.del}};
    const StopSignals stop(*request.live, request.call_stop);
    Decision decision = co_await decide(request, card, diff.diff, stop);
    const NewsSink& tell = request.live->tell;
    if (decision.kind == Decision::Kind::Answered) co_return decision.answer;
    // The last point where a stop still counts: one that came after the yes is caught here, but
    // once `write_phase` has begun it runs to its end.
    if (stop.both.is_cancelled()) {
        send_card_state(card, tell, "refused");
        co_return ToolAnswer{false, std::string(kStopped)};
    }
    // Capturing by reference holds only because this coroutine waits for the blocking call, which
    // keeps `request`, `id` and `diff` alive in its frame.
    auto write = [&request, &id, &diff] { return write_phase(request, id, diff); };
    auto written = co_await request.files->runtime.run_blocking(std::move(write));
    if (!written) {
        // Copies the error text, which the answer below then moves away; the two cannot change
        // places.
        json::object extras{{"why", written.error()}};
        send_card_state(card, tell, "failed", std::move(extras));
        co_return ToolAnswer{true, std::move(written.error())};
    }
    if (*written == WriteEnd::Stale) {
        send_card_state(card, tell, "stale");
        co_return ToolAnswer{false, std::string(kStale)};
    }
    // The waiting card already brought the diff, so the state is enough. A silent change shows its
    // card here for the first time and needs the diff and `who`; after an earlier "all", `who` is
    // null.
    if (decision.approval == Approval::ByCard) {
        send_card_state(card, tell, "done");
    } else {
        json::object extras{{"diff", diff.diff}, {"who", decision.who}};
        send_card_state(card, tell, "done", std::move(extras));
    }
    co_return ToolAnswer{false, std::string("Done. ") + (request.act == ChangeAct::Delete ? "Deleted " : "Saved ") +
                                    request.path.shown + "."};
}

asio::awaitable<bool> wait_for_card(FilesState& files, const std::shared_ptr<LiveAnswer>& live, const CancelToken& stop,
                                    std::string id, json::object waiting_news, bool file_change) {
    auto [sender, receiver] = make_oneshot<bool>();
    {
        // The entry goes in before the news is sent: an answer can come as soon as the pane shows
        // the card, and would find nothing to wake if the order were turned round.
        std::lock_guard guard(files.waiting_lock);
        files.waiting.insert_or_assign(id, WaitingApproval{live, std::move(sender), file_change});
    }
    // Runs on each way out, a stop or an exception included. After an answer the entry is already
    // gone, and erasing it again does nothing.
    ScopeGuard remove_entry([&files, id] {
        std::lock_guard guard(files.waiting_lock);
        files.waiting.erase(id);
    });
    if (live->tell) live->tell(std::move(waiting_news));
    auto receive = receiver.receive();
    auto answer = co_await race_cancel(stop, std::move(receive));
    // Three things must hold: the wait was not stopped, a value really arrived, and that value is
    // true.
    co_return answer && *answer && **answer;
}

void answer_waiting_card(FilesState& files, std::string_view id, std::string_view text) {
    const CardAnswer answer = card_answer_of(text);
    std::optional<WaitingApproval> entry;
    {
        // The entry is taken out under the lock and answered after it is released, so the woken
        // coroutine can take the same lock in its cleanup. A second answer to the same id finds no
        // entry and cannot send twice.
        std::lock_guard guard(files.waiting_lock);
        if (auto found = files.waiting.find(id); found != files.waiting.end()) {
            entry.emplace(std::move(found->second));
            files.waiting.erase(found);
        }
    }
    if (!entry) {
        // Not one of the tool server's cards: perhaps a site card of the browser.
        if (auto sites = files.site_cards.get()) (*sites)(id, answer);
        return;
    }
    // A note card knows only yes and no.
    if (id.starts_with("note-")) {
        // "all" and "always" therefore count as a no here, unlike for the cards below.
        entry->answer.send(answer == CardAnswer::Yes);
        return;
    }
    // Set before the waiting coroutine is woken, so that the answer's next change already sees it.
    // On a card that is not a file change, "all" is just a yes to that one card.
    if (answer == CardAnswer::All && entry->live && entry->file_change) entry->live->allow_all.store(true);
    // Kept under the card's own id, so it has an effect only for actions that use the same id
    // again.
    if (answer == CardAnswer::Always) {
        std::lock_guard guard(files.always_allowed_lock);
        files.always_allowed.insert(std::string(id));
    }
    entry->answer.send(answer != CardAnswer::No);
}

}  // namespace qv
