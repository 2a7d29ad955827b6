/*
 * Carries what the user does to a pane or card over to the computer where its answer runs. Panes
 * and cards are looked up in the tables of the shared Far state; the entry is copied out and the
 * lock let go before a request starts. Without an entry, a stop or a card's answer takes this
 * computer's own route, and so do the diff and undo of a change that no other computer made. Stop,
 * decide and drop requests are tasks that hold Far alive themselves, while steering, diff and undo
 * are awaited by their caller.
 */
#include "far/far_ops.h"

#include "answer/answer_runner.h"
#include "core/app.h"
#include "core/app_context.h"
#include "far/far.h"
#include "far/far_cards.h"
#include "far/far_client.h"
#include "tools/approval.h"
#include "tools/change_answers.h"
#include "tools/files_state.h"
#include "util/json_member.h"
#include "util/runtime.h"

namespace qv {

namespace {

// With 1200 attempts there are 1199 of these waits, so an unreachable computer is tried for about
// 40 minutes plus the time the requests take.
constexpr std::chrono::milliseconds kStopRetryWait{2000};
constexpr std::chrono::milliseconds kDecideRetryWait{1000};

// The running far answer of the pane, copied out.
std::optional<FarAnswer> running_answer(Far& far, std::string_view pane) {
    auto answers = far.answers().lock();
    auto found = answers->find(pane);
    if (found == answers->end()) return std::nullopt;
    return found->second;
}

asio::awaitable<void> far_drop_task(std::shared_ptr<Far> far, std::string computer, json::value body) {
    auto dropping = far_request(kFarDropTime, *far, std::move(computer), "drop", std::move(body));
    // Nothing is read from the answer: a host that missed it only keeps a pane it never hears of again.
    (void)co_await std::move(dropping);
}

}  // namespace

// False leaves the stop to the caller. Cancelling the copied token is enough, because copies of a
// token share one signal.
bool far_stop_local(AppContext& app, std::string_view pane) {
    auto far = app.state<Far>();
    if (!far) return false;
    auto answer = running_answer(*far, pane);
    if (!answer) return false;
    answer->stop.cancel();
    return true;
}

void stop_pane_anywhere(AppContext& app, std::string_view pane) {
    if (far_stop_local(app, pane)) return;
    if (auto chats = app.state<App>()) stop_pane_answer(*chats, pane);
}

asio::awaitable<void> far_stop_task(std::shared_ptr<Far> far, std::string computer, json::value body) {
    unsigned refusals_retried = 0;
    // Refusals have their own smaller limit: the first three raise the counter to 3, the fourth
    // finds it there and ends the task. Failed exchanges in between neither raise nor reset it.
    for (unsigned attempt = 1; attempt <= kFarStopAttempts; ++attempt) {
        // The computer and body are passed as copies, since a later attempt sends them again.
        auto stopping = far_request(kFarStopTime, *far, computer, "stop", body);
        FarReply reply = co_await std::move(stopping);
        if (far_reply(reply)) co_return;
        if (std::holds_alternative<FarRefused>(reply)) {
            if (refusals_retried == kFarStopRefusalsRetried) co_return;
            ++refusals_retried;
        }
        if (attempt < kFarStopAttempts) co_await sleep_for(kStopRetryWait);
    }
}

void far_decide_local(AppContext& app, std::string_view id, std::string_view answer) {
    auto far = app.state<Far>();
    std::optional<FarCard> card;
    if (far) {
        auto cards = far->cards().lock();
        if (auto found = cards->find(id); found != cards->end()) card = found->second;
    }
    if (!card) {
        auto chats = app.state<App>();
        if (chats && chats->files_state) answer_waiting_card(*chats->files_state, id, answer);
        return;
    }
    // The run and hash come from the card's entry, so they must be read before the task starts;
    // the task itself looks up only the computer, pane and sink again.
    json::value body = json::object{{"run", card->run}, {"id", id}, {"answer", answer}, {"hash", card->hash}};
    app.runtime().spawn("answering a card on another computer", far_decide_task(std::move(far), std::string(id), std::move(body)));
}

asio::awaitable<void> far_decide_task(std::shared_ptr<Far> far, std::string id, json::value body) {
    for (;;) {
        // Looked up afresh each round, because the loop has no limit on attempts: apart from a
        // reply or a refusal, only the removal of the card's entry ends it.
        std::optional<FarCard> card;
        {
            auto cards = far->cards().lock();
            if (auto found = cards->find(id); found != cards->end()) card = found->second;
        }
        if (!card) co_return;
        auto deciding = far_request(kFarDecideTime, *far, card->computer, "decide", body);
        FarReply reply = co_await std::move(deciding);
        if (far_reply(reply)) co_return;
        if (const auto* refused = std::get_if<FarRefused>(&reply)) {
            // A refusal is final. The item carries just the id and the reason, and goes through
            // the card's own sink to the pane that shows it.
            json::value why = json::object{{"change", json::object{{"id", id}, {"why", refused->text}}}};
            card->sink(json::object{{"pane", card->pane}, {"news", std::move(why)}});
            co_return;
        }
        // Reached only when the exchange failed, so a slow or absent computer is asked again.
        co_await sleep_for(kDecideRetryWait);
    }
}

void far_drop_local(AppContext& app, std::string_view pane) {
    // A pane with no far answer running has nothing to stop.
    (void)far_stop_local(app, pane);
    auto far = app.state<Far>();
    if (!far) return;
    std::optional<std::string> computer;
    {
        // Found and erased under one lock, so closing the same pane a second time sends nothing.
        auto chats = far->chats().lock();
        if (auto found = chats->find(pane); found != chats->end()) {
            computer = found->second;
            chats->erase(found);
        }
    }
    if (!computer) return;
    json::value body = json::object{{"pane", pane}};
    app.runtime().spawn("closing a pane on another computer", far_drop_task(std::move(far), std::move(*computer), std::move(body)));
}

// False covers a refusal, a failed exchange and a reply without a true "into". The words are sent
// once: after a lost reply they may have arrived already, and a second try could add them twice.
asio::awaitable<std::optional<bool>> far_steer(std::shared_ptr<Far> far, std::string pane, std::string text) {
    auto answer = running_answer(*far, pane);
    if (!answer) co_return std::nullopt;
    json::value body = json::object{{"run", answer->run}, {"text", std::move(text)}};
    auto steering = far_request(kFarSteerTime, *far, answer->computer, "steer", std::move(body));
    FarReply reply = co_await std::move(steering);
    const json::value* said = far_reply(reply);
    co_return said && json_true(*said, "into");
}

namespace {

// The computer a change belongs to; none for this computer's own.
asio::awaitable<std::optional<std::string>> change_computer(AppContext& app, const std::shared_ptr<FilesState>& files,
                                                            const std::string& id) {
    auto chats = app.state<App>();
    if (!chats || !files) co_return std::nullopt;
    // The search runs as blocking work away from this coroutine, so it captures its own store,
    // folder and id instead of references.
    auto find = [store = chats->store, undo_dir = files->undo_dir, id] { return card_computer(*store, undo_dir, id); };
    co_return co_await app.runtime().run_blocking(std::move(find));
}

std::shared_ptr<FilesState> files_of(AppContext& app) {
    auto chats = app.state<App>();
    return chats ? chats->files_state : nullptr;
}

}  // namespace

asio::awaitable<std::expected<json::value, std::string>> far_diff(AppContext& app, std::string id) {
    auto files = files_of(app);
    // Files and id are passed by reference, so this must be awaited to its end before either is
    // moved below.
    auto finding = change_computer(app, files, id);
    auto computer = co_await std::move(finding);
    auto far = app.state<Far>();
    if (!computer || !far) {
        auto reading = change_diff(std::move(files), app.runtime(), std::move(id));
        co_return co_await std::move(reading);
    }
    json::value body = json::object{{"id", id}};
    auto asking = far_request(kFarDiffTime, *far, std::move(*computer), "diff", std::move(body));
    FarReply reply = co_await std::move(asking);
    if (const json::value* said = far_reply(reply)) co_return json_copy(*said, "diff");
    // A failure text is there for certain at this point, since only a reply has none.
    co_return std::unexpected(*far_failure_text(reply));
}

asio::awaitable<std::expected<json::value, std::string>> far_undo(AppContext& app, std::string id) {
    auto files = files_of(app);
    auto finding = change_computer(app, files, id);
    auto computer = co_await std::move(finding);
    auto far = app.state<Far>();
    if (!computer || !far) {
        auto undoing = undo_written_change(std::move(files), app.runtime(), std::move(id));
        co_return co_await std::move(undoing);
    }
    json::value body = json::object{{"id", id}};
    auto asking = far_request(kFarUndoTime, *far, std::move(*computer), "undo", std::move(body));
    FarReply reply = co_await std::move(asking);
    // The reply's content is not read; getting one at all means the undo was accepted.
    if (far_reply(reply)) co_return json::value(nullptr);
    co_return std::unexpected(*far_failure_text(reply));
}

}  // namespace qv
