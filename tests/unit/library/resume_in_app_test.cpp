// Turns of panes linked to other apps' chats, through the engine dispatch
// as start-up connects it: continued by the stand-in Claude Code resuming
// the chat or the stand-in Codex resuming its thread, waiting while the
// chat is answered elsewhere, and going on as a copy when it cannot.
#include "answer/engine_dispatch.h"
#include "core/app.h"
#include "library/library_texts.h"
#include "library/resume_checks.h"
#include "library/resume_links.h"
#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/fake_rpc_agents.h"
#include "support/library_home.h"
#include "support/news_collector.h"
#include "support/run_task.h"
#include "util/time.h"
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::run_task;
using TurnOutcome = std::expected<void, TurnError>;

// Gives a missing result, a success and an error different texts, so a failed comparison prints
// what happened instead of only that two values differ.
std::string outcome_text(const std::optional<TurnOutcome>& outcome) {
    if (!outcome) return "<none>";
    return outcome->has_value() ? "<ok>" : outcome->error().text;
}

// The statuses and the `original` values of a turn's news, in order.
std::vector<std::string> marks(testing::CollectedNews& news) {
    // The sink can add news from the app's runtime while a test polls this function through
    // `eventually`, so the list is read under its lock.
    std::lock_guard guard(news.lock);
    std::vector<std::string> out;
    for (const auto& value : news.news) {
        const auto& object = value.as_object();
        // A status is kept as its bare text, while an `original` value is kept as JSON text, so
        // expectations for the latter are written as whole objects such as {"live":false,...}.
        // News with neither key, such as answer text, adds nothing.
        if (const auto* status = object.if_contains("status")) out.emplace_back(status->as_string());
        if (const auto* original = object.if_contains("original")) out.push_back(write_json(*original));
    }
    return out;
}

class ResumeInApp : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, not of this list. `engines` is declared
    // after `fixture`, so the app exists by the time its state is read here.
    ResumeInApp() : engines(fixture.app().state<App>()->engine_state) {}

    // A desktop chat in `site`, its transcript aged past every wait.
    std::string desktop_chat(json::object fields = {}) {
        // The chat has two ids: this one names it in the library and in `link`, while
        // `transcript_id` names the session that Claude Code resumes. Each call overwrites
        // `transcript_id`, `transcript` and `session_file`, so after a second call they describe
        // the newer chat only.
        const std::string id = "local_" + new_uuid();
        transcript_id = new_uuid();
        fields["cliSessionId"] = transcript_id;
        fields["cwd"] = site.string();
        session_file = library.session(id, std::move(fields));
        transcript = library.transcript(site.string(), transcript_id,
                                        testing::user_line("Before") + testing::answer_line("Earlier answer"));
        testing::age_file(transcript, 60);
        return id;
    }
    // A refused call comes back as an object with only an `error` key. A test that compares the
    // whole object then prints the reason, and one that reads `live` fails at that lookup.
    json::object link(const std::string& pane, const std::string& kind, const std::string& id) {
        auto answer = fixture.call("resume_link", json::object{{"pane", pane}, {"kind", kind}, {"id", id}});
        return answer->value ? answer->value->as_object() : json::object{{"error", answer->error.value_or("")}};
    }
    // The sink reports into a collector owned by the test, so the collector has to be declared
    // before the turn is started and outlive it.
    EngineTurn turn(const std::string& pane, std::vector<Message> messages, NewsSink sink, std::string kind = "claude") {
        return EngineTurn{.engines = engines,
                          .pane = pane,
                          .pick = Pick{.kind = kind, .model = kind == "claude" ? "sonnet" : "gpt-6.1-sol"},
                          .messages = std::move(messages),
                          .sink = std::move(sink)};
    }
    // Blocks until the turn ends or 30 seconds pass; the waits set through the environment in
    // these tests are kept well below that.
    std::optional<TurnOutcome> run(EngineTurn engine_turn) {
        return run_task(fixture.app().runtime(), run_engine_turn(std::move(engine_turn)), std::chrono::seconds(30));
    }
    // Returns at once with a future, for tests that must act while the turn is still waiting or
    // hanging.
    std::future<TurnOutcome> start(EngineTurn engine_turn) {
        return testing::start_task(fixture.app().runtime(), run_engine_turn(std::move(engine_turn)));
    }
    static Message said(std::string role, std::string text) { return Message{.role = std::move(role), .text = std::move(text)}; }

    testing::ScopedEnv round{"QUORVANE_TEST_RESUME_ROUND_MS", "40"};
    testing::ScopedEnv watch{"QUORVANE_TEST_WATCH_MS", "40"};
    testing::ScopedEnv retry{"QUORVANE_TEST_CODEX_RETRY_MS", "100"};
    testing::FakeClaudeHome home;
    testing::FakeRpcAgents fakes{home.home.path(), true, false};
    testing::LibraryHome library{home.home.path()};
    // Only the path is fixed here; `store_thread` writes the file later. It must be declared
    // before `library_env`, which reads its text.
    fs::path library_file = home.home.path() / "codex-library.json";
    testing::ScopedEnv library_env{"FAKE_CODEX_LIBRARY", library_file.c_str()};
    testing::AppFixture fixture;
    std::shared_ptr<EngineState> engines;
    // The folder is created while the fixture is being built because `fs::canonical(site)` needs
    // an existing path. It relies on `home`, which is declared earlier.
    fs::path site = [this] {
        auto path = home.home.path() / "site";
        fs::create_directories(path);
        return path;
    }();
    std::string transcript_id;
    fs::path transcript;
    fs::path session_file;
};

TEST_F(ResumeInApp, a_desktop_chat_goes_on_in_claude_codes_own_session) {
    const std::string id = desktop_chat();
    const std::string pane = new_uuid();
    EXPECT_EQ(write_json(link(pane, "claude", id)), R"({"live":true,"app":"claude"})");
    testing::CollectedNews news;
    // The first two messages repeat what the transcript already holds, so only the last one is new
    // to the resumed session.
    std::vector<Message> chat{said("user", "Before"), said("assistant", "Earlier answer"), said("user", "And now?")};
    EXPECT_EQ(outcome_text(run(turn(pane, chat, news.sink()))), "<ok>");
    EXPECT_EQ(news.text(), "Hello");
    EXPECT_TRUE(marks(news).empty()) << "a free chat sends no status";

    auto started = home.starts().at(0);
    const auto& args = started.at("args").as_array();
    auto resume = std::find(args.begin(), args.end(), json::value("--resume"));
    ASSERT_NE(resume, args.end());
    // The value after the flag must be the transcript's id, not the `local_` id that was passed to
    // `link`.
    EXPECT_EQ(*(resume + 1), json::value(transcript_id));
    EXPECT_EQ(fs::path(std::string(started.at("cwd").as_string())), fs::canonical(site));
    EXPECT_EQ(home.turn_texts().back(), "And now?") << "the resumed session has the history";
    // Both the new question and its answer are looked for in the original transcript, which shows
    // that the chat itself went on and not a copy beside it.
    const std::string written = testing::read_text(transcript);
    EXPECT_NE(written.find("And now?"), std::string::npos);
    EXPECT_NE(written.find("Hello"), std::string::npos);

    // The other app's files were backed up first, and the pane's writing settles.
    const std::string backed = testing::read_text(fixture.app().state<App>()->store->folder() / "originals/backed-up.txt");
    EXPECT_EQ(backed, "claude:" + transcript_id + "\n");
    // Ownership is tracked by transcript id and let go some time after the turn has returned,
    // hence the polling. The stamp is asked for only afterwards, by library id, and must count the
    // latest writing as this app's own.
    ASSERT_TRUE(eventually([&] { return !resume_owner(transcript_id); }));
    auto stamp = fixture.call("chat_stamp", json::object{{"kind", "claude"}, {"id", id}});
    ASSERT_TRUE(stamp->value) << stamp->error.value_or("");
    EXPECT_EQ(stamp->value->at("mine"), true);

    // The next turn reuses the resumed child with the new message alone.
    chat.push_back(said("assistant", "Hello"));
    chat.push_back(said("user", "More"));
    EXPECT_EQ(outcome_text(run(turn(pane, chat, news.sink()))), "<ok>");
    EXPECT_EQ(home.starts().size(), 1u);
    EXPECT_EQ(home.turn_texts().back(), "More");
}

TEST_F(ResumeInApp, a_chat_written_elsewhere_moments_ago_waits_until_it_is_quiet) {
    // Long enough to measure: with a very short quiet time the turn could start without ever
    // reporting that it waits.
    testing::ScopedEnv quiet("QUORVANE_TEST_WRITER_QUIET_MS", "1500");
    const std::string id = desktop_chat();
    const std::string pane = new_uuid();
    ASSERT_EQ(link(pane, "claude", id).at("live"), true);
    // Appending gives the transcript a fresh modification time, which undoes the ageing by
    // `desktop_chat`. The link is made before this, so it is the turn and not the link that meets
    // the busy chat.
    std::ofstream(transcript, std::ios::app) << testing::user_line("typed in the app");
    testing::CollectedNews news;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_text(run(turn(pane, {said("user", "hi")}, news.sink()))), "<ok>");
    // The quiet time counts from the append, but the clock starts a little later. The bound of 900
    // ms leaves 600 of the 1500 ms for that gap on a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
    EXPECT_EQ(marks(news), (std::vector<std::string>{"Answering in Claude, waiting", "Thinking"}));
}

TEST_F(ResumeInApp, a_question_open_in_the_desktop_app_holds_the_turn_only_while_it_is_recent) {
    const double now = static_cast<double>(unix_millis_now());
    // In both chats the user's frame is newer than the last turn edge, which marks an open
    // question. Here it is 660,000 ms or 11 minutes old and no longer holds the turn; the one
    // below is 300,000 ms or 5 minutes old and does. The limit lies between the two.
    const std::string old_id = desktop_chat({{"latestUserFrameAt", now - 660'000}, {"lastTurnEdgeAt", now - 700'000}});
    const std::string pane = new_uuid();
    ASSERT_EQ(link(pane, "claude", old_id).at("live"), true);
    testing::CollectedNews quiet;
    EXPECT_EQ(outcome_text(run(turn(pane, {said("user", "hi")}, quiet.sink()))), "<ok>");
    EXPECT_TRUE(marks(quiet).empty());

    const std::string recent_id = desktop_chat({{"latestUserFrameAt", now - 300'000}, {"lastTurnEdgeAt", now - 400'000}});
    const fs::path recent_file = session_file;
    const std::string other = new_uuid();
    ASSERT_EQ(link(other, "claude", recent_id).at("live"), true);
    testing::CollectedNews news;
    auto running = start(turn(other, {said("user", "hi")}, news.sink()));
    // The first mark is the waiting status. Once it has arrived, the timeout below shows that the
    // turn really is held and not merely slow to begin.
    ASSERT_TRUE(eventually([&] { return marks(news).size() == 1; }));
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The app answered its question.
    library.session(recent_id, json::object{{"cliSessionId", transcript_id}, {"cwd", site.string()},
                                            {"latestUserFrameAt", now - 300'000}, {"lastTurnEdgeAt", now}});
    // The rewritten session has `lastTurnEdgeAt` at `now`, later than the user's frame from 5
    // minutes before, so the question is closed and the waiting turn goes ahead.
    EXPECT_EQ(outcome_text(testing::wait_for(running)), "<ok>");
    EXPECT_EQ(marks(news), (std::vector<std::string>{"Answering in Claude, waiting", "Thinking"}));
    (void)recent_file;
}

TEST_F(ResumeInApp, two_panes_on_one_chat_take_turns) {
    const std::string id = desktop_chat();
    const std::string first = new_uuid(), second = new_uuid();
    ASSERT_EQ(link(first, "claude", id).at("live"), true);
    ASSERT_EQ(link(second, "claude", id).at("live"), true);
    testing::CollectedNews first_news, second_news;
    auto hanging = start(turn(first, {said("user", "scenario:hang")}, first_news.sink()));
    ASSERT_TRUE(eventually([&] { return home.turn_texts().size() == 1; }));
    auto waiting = start(turn(second, {said("user", "hi")}, second_news.sink()));
    ASSERT_TRUE(eventually([&] { return marks(second_news).size() == 1; }));
    EXPECT_EQ(marks(second_news).at(0), kOtherPaneWaitingStatus);

    // The hanging turn would not end by itself. Stopping it frees the chat, and the second turn
    // then finishes without being sent again.
    stop_chat(*engines, first);
    EXPECT_EQ(outcome_text(testing::wait_for(hanging)), "Stopped");
    EXPECT_EQ(outcome_text(testing::wait_for(waiting)), "<ok>");
    auto seen = marks(second_news);
    // The number of statuses is left open, but the one after the wait and the last one must both
    // be the thinking status, so the pane does not end up showing that it waits.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1], kThinkingStatus);
    EXPECT_EQ(seen.back(), kThinkingStatus);
    EXPECT_EQ(second_news.text(), "Hello");
}

TEST_F(ResumeInApp, a_claude_chat_that_cannot_resume_goes_on_as_a_copy) {
    testing::ScopedEnv refuse("FAKE_CLAUDE_REJECT_FLAG", "--resume");
    const std::string id = desktop_chat();
    const std::string pane = new_uuid();
    ASSERT_EQ(link(pane, "claude", id).at("live"), true);
    testing::CollectedNews news;
    EXPECT_EQ(outcome_text(run(turn(pane, {said("user", "Before"), said("assistant", "A"), said("user", "hi")}, news.sink()))),
              "<ok>");
    auto seen = marks(news);
    ASSERT_EQ(seen.size(), 2u);
    // The raw string ends at the opening parenthesis, so the sentence is fixed up to there and the
    // reason inside the parentheses may vary.
    EXPECT_TRUE(seen[0].starts_with(R"({"live":false,"why":"Copy: Claude could not be continued ()")) << seen[0];
    EXPECT_EQ(seen[1], kThinkingStatus);
    EXPECT_EQ(news.text(), "Hello") << "answered as a copy";
    // A new session knows nothing of the earlier messages, so they have to travel inside the
    // prompt, unlike in a resumed session, which gets the new message alone.
    EXPECT_NE(home.turn_texts().back().find("The chat so far"), std::string::npos) << "the copy got the whole chat";
    EXPECT_EQ(link(pane, "claude", id).at("live"), false) << "a copy stays a copy";

    // A chat that moved to another engine is a copy from then on.
    const std::string moved = new_uuid();
    ASSERT_EQ(link(moved, "claude", desktop_chat()).at("live"), true);
    testing::CollectedNews moved_news;
    (void)run(turn(moved, {said("user", "hi")}, moved_news.sink(), "codex"));
    // The news about the copy must come first. The turn's own result is dropped above, since only
    // this announcement matters here.
    EXPECT_EQ(marks(moved_news).at(0), R"({"live":false,"why":"Copy: this chat moved away from Claude."})");
}

class ResumeCodex : public ResumeInApp {
protected:
    void store_thread(int writers) {
        thread_file = home.home.path() / "rollout.jsonl";
        // The unnamed stream closes at the end of this statement, so no later flush can renew the
        // file's time after it has been aged.
        std::ofstream(thread_file) << "{}\n";
        testing::age_file(thread_file, 60);
        std::ofstream(library_file) << write_json(json::object{
            {"threads", json::array{json::object{{"id", thread}, {"path", thread_file.string()}}}},
            {"writers", json::object{{thread, writers}}}});
    }
    std::string thread = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f";
    fs::path thread_file;
};

TEST_F(ResumeCodex, a_thread_open_elsewhere_is_resumed_once_it_is_free) {
    // Refusals shorter than the status's wait show nothing, however slowly the stand-in starts.
    testing::ScopedEnv status("QUORVANE_TEST_CODEX_STATUS_MS", "60000");
    // Kept far above what two retries need, so that a slow start cannot turn the expected resume
    // into a copy.
    testing::ScopedEnv give_up("QUORVANE_TEST_CODEX_GIVE_UP_MS", "60000");
    store_thread(2);
    const std::string pane = new_uuid();
    ASSERT_EQ(write_json(link(pane, "codex", thread)), R"({"live":true,"app":"codex"})");
    testing::CollectedNews news;
    EXPECT_EQ(outcome_text(run(turn(pane, {said("user", "hi")}, news.sink(), "codex"))), "<ok>");
    EXPECT_EQ(news.text(), "Hello");
    EXPECT_TRUE(marks(news).empty()) << "two short refusals show nothing";
    auto resumes = fakes.requests("codex", "thread/resume");
    // Two refusals and the try that succeeds make three requests. With no `thread/start` among the
    // requests, the answer can only have come from the resumed thread.
    ASSERT_EQ(resumes.size(), 3u);
    const auto& params = resumes.back().at("params");
    EXPECT_EQ(params.at("threadId").as_string(), thread);
    EXPECT_EQ(params.at("sandbox"), "read-only");
    EXPECT_EQ(fakes.count("codex", "thread/start"), 0u);
    EXPECT_NE(testing::read_text(thread_file).find("\"turn\""), std::string::npos) << "the thread's own file grew";
}

TEST_F(ResumeCodex, a_thread_that_stays_open_elsewhere_goes_on_as_a_copy) {
    // The status is due at the first refusal and the give-up far after it,
    // so that a slow start of the stand-in cannot skip the status.
    testing::ScopedEnv status("QUORVANE_TEST_CODEX_STATUS_MS", "1");
    // With 100 ms between tries, 6000 ms allow about 60 of them, far fewer than the 1000 refusals
    // stored below, so the thread cannot come free before the turn gives up.
    testing::ScopedEnv give_up("QUORVANE_TEST_CODEX_GIVE_UP_MS", "6000");
    store_thread(1000);
    const std::string pane = new_uuid();
    ASSERT_EQ(link(pane, "codex", thread).at("live"), true);
    testing::CollectedNews news;
    EXPECT_EQ(outcome_text(run(turn(pane, {said("user", "hi")}, news.sink(), "codex"))), "<ok>");
    // The order matters to the user: first why nothing happens yet, then that the pane is now a
    // copy, then that the answer is on its way.
    EXPECT_EQ(marks(news), (std::vector<std::string>{
                               std::string(kOpenInChatGptStatus),
                               R"({"live":false,"why":"Copy: ChatGPT could not be continued (it is open in the ChatGPT app)."})",
                               std::string(kThinkingStatus)}));
    EXPECT_EQ(fakes.count("codex", "thread/start"), 1u) << "answered in a thread of its own";
}

TEST_F(ResumeCodex, stopping_a_resumed_turn_interrupts_it_and_drops_the_session) {
    store_thread(0);
    const std::string pane = new_uuid();
    ASSERT_EQ(link(pane, "codex", thread).at("live"), true);
    testing::CollectedNews news;
    auto running = start(turn(pane, {said("user", "scenario:hang")}, news.sink(), "codex"));
    ASSERT_TRUE(eventually([&] { return fakes.count("codex", "turn/start") == 1; }));
    stop_chat(*engines, pane);
    EXPECT_EQ(outcome_text(testing::wait_for(running)), "Stopped");
    // The turn reports that it stopped without waiting for the interrupt to arrive, so the request
    // is polled for.
    ASSERT_TRUE(eventually([&] { return fakes.count("codex", "turn/interrupt") == 1; }));
    EXPECT_FALSE(pane_rpc_session(*engines, pane, "codex"));
    EXPECT_EQ(link(pane, "codex", thread).at("live"), true) << "a stop is no reason to copy";
}

}  // namespace
}  // namespace qv
