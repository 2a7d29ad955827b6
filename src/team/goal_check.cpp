#include "team/goal_check.h"

#include "agents/claude_turns.h"
#include "answer/engine_dispatch.h"
#include "team/copies.h"
#include "tools/command_runner.h"
#include "tools/sessions.h"
#include "util/runtime.h"
#include "util/scope_guard.h"


namespace qv {

namespace {

constexpr std::string_view kNeedsFolder = "A check command needs a folder. Pick one, or let the AI check.";
constexpr std::string_view kCouldNotStart = "The check could not start";

// Another answer of the pane runs: an engine turn, an answer on a key, or
// tool calls under the pane's live answer.
bool pane_answers(App& state, std::string_view pane) {
    if (state.engine_state) {
        std::lock_guard guard(state.engine_state->turns_lock);
        if (state.engine_state->turns.contains(pane)) return true;
    }
    std::lock_guard guard(state.files_state->live_lock);
    return state.files_state->live.contains(pane);
}

// Ends the check's own tool calls and card; the pane's entry goes only while
// it is still the check's, so a later answer of the pane keeps its own.
void end_own_tools(FilesState& files, const std::string& pane, const std::shared_ptr<LiveAnswer>& live) {
    {
        std::lock_guard guard(files.live_lock);
        if (auto found = files.live.find(pane); found != files.live.end() && found->second == live)
            files.live.erase(found);
    }
    // Outside the lock: the cancel runs the waiting tools' callbacks.
    live->stop.cancel();
}

asio::awaitable<CommandReport> run_checked(Runtime& runtime, CommandRun run) {
    auto running = runtime.settle("goal check", run_named_command(std::move(run)));
    auto settled = co_await std::move(running);
    if (!settled) co_return CommandReport{.end = CommandEnd::Failed, .answer = ToolAnswer{true, settled.error()}};
    co_return std::move(*settled);
}

}  // namespace

std::expected<json::object, std::string> read_goal_report(const CommandReport& report) {
    switch (report.end) {
    case CommandEnd::Ran: return json::object{{"code", report.exit_code}, {"out", report.output}};
    case CommandEnd::Refused: return json::object{{"refused", true}};
    case CommandEnd::NotRun:
    case CommandEnd::Failed: break;
    }
    return std::unexpected(report.answer.text);
}

NewsSink goal_news_sink(AppContext& app, std::string pane) {
    return [&app, pane = std::move(pane)](json::value news) {
        app.shell().emit("reply", json::object{{"pane", pane}, {"news", std::move(news)}});
    };
}

asio::awaitable<std::expected<json::object, std::string>> run_goal_check(AppContext& app, std::shared_ptr<App> state,
                                                                        GoalCheck check) {
    Store& store = *state->store;
    auto picked = [&] { return check_picked_folder(store, check.folder); };
    auto checked = co_await app.runtime().run_blocking(picked);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (!*checked) co_return std::unexpected(std::string(kNeedsFolder));
    const std::string folder = std::move(**checked);
    FilesState& files = *state->files_state;

    NewsSink sink = goal_news_sink(app, check.pane);
    const CancelToken token;
    if (pane_answers(*state, check.pane)) co_return std::unexpected(std::string(kStillAnsweringText));
    {
        std::lock_guard guard(state->answers_lock);
        if (state->answers.contains(check.pane)) co_return std::unexpected(std::string(kStillAnsweringText));
        state->answers.insert_or_assign(check.pane, token);
    }
    ScopeGuard leave([&] {
        std::lock_guard guard(state->answers_lock);
        if (auto found = state->answers.find(check.pane); found != state->answers.end() && found->second == token)
            state->answers.erase(found);
    });

    auto live = open_tool_session(files, check.pane, folder, std::move(sink));
    bool started = false;
    {
        std::lock_guard guard(files.live_lock);
        auto found = files.live.find(check.pane);
        started = found != files.live.end() && found->second == live;
    }
    if (!started) {
        end_own_tools(files, check.pane, live);
        co_return std::unexpected(std::string(kCouldNotStart));
    }

    // The watcher: a stop of the pane withdraws the card and ends the command.
    const std::size_t watcher = token.on_cancel([&files, pane = check.pane, live] { end_own_tools(files, pane, live); });
    CommandRun run{.files = state->files_state, .folder = folder, .live = live, .call_stop = token, .name = check.name};
    auto checking = run_checked(app.runtime(), std::move(run));
    const CommandReport report = co_await std::move(checking);
    token.remove_on_cancel(watcher);
    // A stop ends the pane's tools before it cancels the answer's token, so
    // the withdrawn card can answer first: either one means the user stopped.
    const bool stopped = live->stop.is_cancelled() || token.is_cancelled();
    end_own_tools(files, check.pane, live);
    if (stopped) co_return std::unexpected(std::string(kStoppedText));
    co_return read_goal_report(report);
}

}  // namespace qv
