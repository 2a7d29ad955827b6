// Engine turns of chat panes against the stand-in Claude Code program.
#include "answer/engine_dispatch.h"

#include "agents/rpc_sessions.h"
#include "core/app.h"
#include "schedule/projects.h"
#include "screen/pane_screen.h"
#include "tools/pictures.h"
#include "util/base64.h"
#include "util/scope_guard.h"

#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/fake_rpc_agents.h"
#include "support/news_collector.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::start_task;
using testing::wait_for;

using TurnOutcome = std::expected<void, TurnError>;

// A tiny file that starts like a PNG picture.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

// Builds one chat message with no files or made pictures; the picture tests add those to the
// result afterwards.
Message user(std::string text) {
    return Message{.role = "user", .text = std::move(text)};
}
Message assistant(std::string text) {
    return Message{.role = "assistant", .text = std::move(text)};
}

using Collected = testing::CollectedNews;

std::string outcome_text(const std::optional<TurnOutcome>& outcome) {
    if (!outcome) return "<none>";
    return outcome->has_value() ? "<ok>" : outcome->error().text;
}

// Wraps warm_engine, whose await yields nothing, in a coroutine that returns true, so the caller
// can assert that warming ran to its end. The arguments are taken by value because the coroutine
// frame must own them across the suspension.
asio::awaitable<bool> warmed(std::shared_ptr<EngineState> engines, std::string pane, Pick pick,
                             std::optional<std::string> folder) {
    co_await warm_engine(std::move(engines), std::move(pane), std::move(pick), std::move(folder));
    co_return true;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but has
// not been reaped still counts as existing, so callers poll this instead of checking once.
bool process_alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

class EngineDispatch : public ::testing::Test {
protected:
    // Members are built in the order they are declared: home, fixture, app, engines. The app's
    // state is read through fixture and engines through app, so reordering the declarations would
    // read members that are not built yet.
    EngineDispatch() : app(fixture.app().state<App>()), engines(app->engine_state) {}

    // Fills in what every turn needs and leaves folder and key unset. A test that needs either one
    // sets it on the returned value before handing it to run or start.
    EngineTurn turn(std::string pane, std::vector<Message> messages, NewsSink sink, Pick pick = claude_pick()) {
        return EngineTurn{.engines = engines,
                          .pane = std::move(pane),
                          .pick = std::move(pick),
                          .messages = std::move(messages),
                          .sink = std::move(sink)};
    }
    static Pick claude_pick() { return Pick{.kind = "claude", .model = "claude-sonnet-4-6"}; }

    // Blocks until the turn ends, so it suits turns that finish by themselves. A hanging scenario
    // goes through start instead, which leaves the test thread free to call stop_chat.
    std::optional<TurnOutcome> run(EngineTurn engine_turn) {
        return testing::run_task(fixture.app().runtime(), run_engine_turn(std::move(engine_turn)));
    }
    std::future<TurnOutcome> start(EngineTurn engine_turn) {
        return start_task(fixture.app().runtime(), run_engine_turn(std::move(engine_turn)));
    }
    // Waits until the children have read `count` user turns.
    bool turns_read(std::size_t count) {
        // The count covers the whole home and not one pane: a test that has already finished one
        // turn in p1 must wait for 2 to know that p2's message has been read.
        return eventually([&] { return home.turn_texts().size() >= count; });
    }
    // Returns 0 when the pane has no child. Check for that before passing the result to
    // process_alive, because kill treats pid 0 as the caller's own process group and would report
    // it alive. The lock is held until the pid has been read, so the entry can't vanish in
    // between.
    pid_t child_of(std::string_view pane) {
        std::lock_guard guard(engines->claude_lock);
        auto found = engines->claude.find(pane);
        return found == engines->claude.end() ? 0 : found->second->child->pid();
    }
    bool has_turn(std::string_view pane) {
        std::lock_guard guard(engines->turns_lock);
        return engines->turns.contains(pane);
    }

    // Declared ahead of fixture so that the home exists before the app is built and is removed
    // only after the app is gone.
    testing::FakeClaudeHome home;
    testing::AppFixture fixture;
    std::shared_ptr<App> app;
    std::shared_ptr<EngineState> engines;
};

TEST_F(EngineDispatch, a_second_turn_in_a_busy_pane_is_refused_and_a_stop_ends_the_first) {
    // Separate collectors keep the two turns apart; the last check can then show that the refused
    // turn sent no news at all.
    Collected first_news, second_news;
    auto first = start(turn("p1", {user("scenario:stream_then_hang")}, first_news.sink()));
    ASSERT_TRUE(turns_read(1));
    // Waiting for the partial text puts the stop in the middle of an answer, not before it.
    ASSERT_TRUE(eventually([&] { return first_news.text() == "half an answer"; }));
    // The pid is noted now because the stop removes the pane's entry, and the test still has to
    // see that very process end.
    const pid_t child = child_of("p1");
    ASSERT_GT(child, 0);

    EXPECT_EQ(outcome_text(run(turn("p1", {user("again")}, second_news.sink()))), kStillAnsweringText);
    // A future that is still not ready after 100 ms shows that the refusal left the first turn
    // running.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(has_turn("p1"));

    stop_chat(*engines, "p1");
    EXPECT_EQ(outcome_text(wait_for(first)), "Stopped");
    EXPECT_FALSE(has_turn("p1"));
    EXPECT_EQ(child_of("p1"), 0);
    // The table entry can be gone a little before the process is, so its end is polled.
    EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
    EXPECT_TRUE(second_news.empty());
}

// Claude Code answers a withdrawn tool call at once with one more model
// request, inside the grace a stop gives it: nothing it says then reaches the
// answer, but what the request cost still does. Its answer must come within
// the grace to be seen at all, so the stop is tried again (in a new pane)
// until one run shows that request's usage.
TEST_F(EngineDispatch, after_a_stop_only_the_usage_of_what_the_agent_still_said_goes_through) {
    const fs::path folder = home.home / "site";
    fs::create_directories(folder);
    constexpr int kTries = 5;
    // Set once usage arrives after a stop, which ends the loop early. If all five tries miss it,
    // the check after the loop fails, so the test can't pass without having seen the case it is
    // about.
    bool seen_late = false;
    for (int attempt = 0; attempt < kTries && !seen_late; ++attempt) {
        // Opening the stream truncates the file, so each attempt starts from the same text for the
        // edit to match.
        std::ofstream(folder / "notes.txt") << "old\n";
        const std::string pane = "p" + std::to_string(attempt);
        Collected news;
        auto engine_turn = turn(pane,
                                {user("scenario:edit:%7B%22path%22%3A%22notes.txt%22%2C%22old_text%22%3A%22old%22%2C%22"
                                      "new_text%22%3A%22new%22%7D")},
                                news.sink());
        engine_turn.folder = folder.string();
        auto running = start(std::move(engine_turn));
        // A change in state "waiting" means the edit has been asked for but not applied. Stopping
        // at this point is what withdraws the tool call.
        ASSERT_TRUE(eventually([&] {
            for (const auto& value : news.with("change"))
                if (value.at("change").at("state") == "waiting") return true;
            return false;
        })) << "the change never waited for the user";
        // Marks where the news from before the stop ends. With 7 items collected so far, the loop
        // below starts at index 7 and judges only what came later.
        std::size_t before = 0;
        {
            // The collector is filled while the test runs, so its list is read under its lock. The
            // block ends before stop_chat so that the lock is not held while the test waits for
            // the turn to finish.
            std::lock_guard guard(news.lock);
            before = news.news.size();
        }
        stop_chat(*engines, pane);
        EXPECT_EQ(outcome_text(wait_for(running)), "Stopped");

        std::lock_guard guard(news.lock);
        for (auto value = news.news.begin() + static_cast<std::ptrdiff_t>(before); value != news.news.end(); ++value) {
            const auto& object = value->as_object();
            // None of these three keys may appear after the stop, whatever else the item holds.
            EXPECT_FALSE(object.contains("text") || object.contains("status") || object.contains("step"))
                << write_json(*value);
            // Other late news is allowed and passed over; only an item with usage shows that the
            // agent's last request came back in time.
            if (!object.contains("usage")) continue;
            seen_late = true;
            // The usage must travel alone: one key in the object means that nothing else from the
            // late answer came with it.
            EXPECT_EQ(object.size(), 1u) << write_json(*value);
        }
        // The withdrawn edit must not have reached the disk.
        EXPECT_EQ(testing::read_text(folder / "notes.txt"), "old\n");
    }
    EXPECT_TRUE(seen_late) << "the agent's last request never came back within the grace of a stop";
}

// Unlike the stop in the middle of an answer, nothing has been streamed here. Waiting until the
// child has read the message makes sure the stop meets a turn that is really under way.
TEST_F(EngineDispatch, a_stop_before_the_child_answers_ends_the_turn_with_stopped) {
    Collected news;
    auto running = start(turn("p1", {user("scenario:hang")}, news.sink()));
    ASSERT_TRUE(turns_read(1));
    stop_chat(*engines, "p1");
    stop_chat(*engines, "p1");  // a second stop is harmless
    EXPECT_EQ(outcome_text(wait_for(running)), "Stopped");
    EXPECT_FALSE(has_turn("p1"));
}

TEST_F(EngineDispatch, a_reused_child_gets_only_the_new_message_and_a_failed_turn_starts_afresh) {
    Collected news;
    EXPECT_EQ(outcome_text(run(turn("p1", {user("first")}, news.sink()))), "<ok>");
    // The whole chat is handed over on each turn, as a pane would do; choosing what the child has
    // not seen yet is the dispatcher's work.
    EXPECT_EQ(outcome_text(run(turn("p1", {user("first"), assistant("Hello"), user("second")}, news.sink()))), "<ok>");
    // One start for two turns shows that the second went to the same child.
    EXPECT_EQ(home.starts().size(), 1u);
    auto texts = home.turn_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "first");
    EXPECT_EQ(texts[1], "second");

    std::vector<Message> chat{user("first"), assistant("Hello"), user("second"), assistant("Hello"),
                              user("scenario:error")};
    EXPECT_EQ(outcome_text(run(turn("p1", chat, news.sink()))), "It broke");
    // The failed turn drops its child, so the next message can't continue in that conversation.
    EXPECT_EQ(child_of("p1"), 0);

    // The empty assistant message stands for the answer that failed, keeping user and assistant
    // messages in turn.
    chat.push_back(assistant(""));
    chat.push_back(user("third"));
    EXPECT_EQ(outcome_text(run(turn("p1", chat, news.sink()))), "<ok>");
    EXPECT_EQ(home.starts().size(), 2u);
    texts = home.turn_texts();
    // Four texts were read in all: "first", "second", "scenario:error" and the one sent to the new
    // child.
    ASSERT_EQ(texts.size(), 4u);
    // The new child remembers nothing, so its first text must retell the chat, with each line
    // marked by its speaker, and not just say "third".
    EXPECT_TRUE(texts[3].starts_with("The chat so far")) << texts[3];
    EXPECT_NE(texts[3].find("User: first"), std::string::npos) << texts[3];
}

TEST_F(EngineDispatch, a_project_puts_its_notes_in_the_instructions_and_a_change_before_the_next_message) {
    auto projects = fixture.app().state<Projects>();
    ASSERT_TRUE(projects->save(json::object{{"id", "X"}, {"name", "Launch"}, {"notes", "- use tabs"}}, 1));
    // The pane is tied to the project before its first turn, because the instructions are given to
    // the child when it starts.
    projects->set_pane("p1", "X");
    Collected news;
    EXPECT_EQ(outcome_text(run(turn("p1", {user("first")}, news.sink()))), "<ok>");
    ASSERT_EQ(home.starts().size(), 1u);
    std::string prompt;
    // Looks for the value that follows --system-prompt in the recorded arguments. Stopping one
    // short of the end keeps i + 1 in range; if the flag is missing, prompt stays empty and the
    // check below fails.
    const json::array args = home.starts()[0].at("args").as_array();
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--system-prompt") prompt = args[i + 1].as_string();
    EXPECT_NE(prompt.find("This chat is in the project \"Launch\". These are the project's shared notes"), std::string::npos)
        << prompt;

    // A running child keeps the arguments it was started with, so changed notes can only reach it
    // along with a message.
    ASSERT_TRUE(projects->save(json::object{{"id", "X"}, {"notes", "- use spaces"}}, 1));
    EXPECT_EQ(outcome_text(run(turn("p1", {user("first"), assistant("Hello"), user("second")}, news.sink()))), "<ok>");
    EXPECT_EQ(home.starts().size(), 1u) << "the same child goes on";
    auto texts = home.turn_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "first");
    // The notice stands in brackets ahead of the user's words, with a blank line between. The
    // first text above carries no such notice, since its notes were already in the instructions.
    EXPECT_EQ(texts[1], "[The project notes changed. These are the notes now, and they replace the earlier ones:\n"
                        "<project_notes>\n- use spaces\n</project_notes>]\n\nsecond");
}

TEST_F(EngineDispatch, during_a_turn_the_pane_lists_its_last_four_pictures) {
    std::vector<std::string> paths;
    Message message = user("scenario:hang");
    // All six pictures hang on one message. The pane keeps the last four in their order, so
    // begin() + 2 skips picture0 and picture1 and leaves picture2 to picture5.
    for (int i = 0; i < 6; ++i) {
        paths.push_back((home.home / ("picture" + std::to_string(i) + ".png")).string());
        std::ofstream(paths.back(), std::ios::binary) << kPngBytes;
        message.files.push_back(Attached{.name = "p.png", .image = "image/png", .path = paths.back()});
    }
    Collected news;
    auto running = start(turn("p1", {message}, news.sink()));
    ASSERT_TRUE(turns_read(1));
    {
        // The lock is held only for this look. The entry is removed as the turn ends, so keeping
        // the lock through the stop below would get in the way of that.
        std::lock_guard guard(engines->recent_pictures_lock);
        EXPECT_EQ(engines->recent_pictures["p1"], std::vector<std::string>(paths.begin() + 2, paths.end()));
    }
    stop_chat(*engines, "p1");
    EXPECT_EQ(outcome_text(wait_for(running)), "Stopped");
    std::lock_guard guard(engines->recent_pictures_lock);
    // The list belongs to the running turn and must not outlive it.
    EXPECT_FALSE(engines->recent_pictures.contains("p1"));
}

TEST_F(EngineDispatch, picks_without_an_engine_here_fail_with_their_sentence) {
    // One pick, the key it comes with if any, and the exact sentence the turn must fail with.
    struct Case {
        Pick pick;
        std::optional<std::string> key;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{.kind = "auto", .model = "x"}, std::nullopt, "Pick a model first"},
        {{.kind = "", .model = ""}, std::nullopt, "Pick a model first"},
        {{.kind = "gemini", .model = "gemini-3-pro"}, "AIza-key", "Gemini on a key needs a folder"},
        {{.kind = "codex", .model = "gpt-5"}, std::nullopt, "Codex is not installed on this computer"},
        {{.kind = "codex", .model = "gpt-5"}, "sk-key", "Codex is not installed on this computer"},
        {{.kind = "gemini", .model = "gemini-3-pro"}, std::nullopt, "The Google tool (agy) is not installed on this computer"},
    };
    for (const auto& c : cases) {
        Collected news;
        auto engine_turn = turn("p1", {user("hi")}, news.sink(), c.pick);
        if (c.key) engine_turn.key = ClaudeKey{*c.key, 5};
        EXPECT_EQ(outcome_text(run(std::move(engine_turn))), c.expected) << c.pick.kind;
        // Each case uses p1 again, so a turn entry left behind by one would make the next fail
        // with the busy sentence instead of its own.
        EXPECT_FALSE(has_turn("p1"));
    }
}

TEST_F(EngineDispatch, warming_starts_the_panes_child_unless_the_pane_is_answering) {
    auto& runtime = fixture.app().runtime();
    ASSERT_TRUE(testing::run_task(runtime, warmed(engines, "p1", claude_pick(), std::nullopt)));
    ASSERT_TRUE(eventually([&] { return home.starts().size() == 1; }));
    Collected news;
    EXPECT_EQ(outcome_text(run(turn("p1", {user("hi")}, news.sink()))), "<ok>");
    // Still one start after the turn: the answer came from the warmed child and not from a second
    // one.
    EXPECT_EQ(home.starts().size(), 1u);

    auto running = start(turn("p2", {user("scenario:hang")}, news.sink()));
    // The count is 2 because p1's "hi" was the first text read.
    ASSERT_TRUE(turns_read(2));
    const pid_t busy_child = child_of("p2");
    // Warms the busy pane with another folder, a difference that could call for a new child. The
    // pid and the number of starts must both stay the same while p2 is answering.
    ASSERT_TRUE(testing::run_task(runtime, warmed(engines, "p2", claude_pick(), "/somewhere/else")));
    EXPECT_EQ(child_of("p2"), busy_child);
    EXPECT_EQ(home.starts().size(), 2u);
    stop_chat(*engines, "p2");
    EXPECT_EQ(outcome_text(wait_for(running)), "Stopped");
}

TEST(EngineHelpers, first_unseen_never_passes_the_new_message) {
    struct Case {
        std::uint64_t seen;
        std::size_t count;
        std::size_t expected;
    };
    // The result is the number already seen, capped at the last index, so the newest message is
    // always sent: 2 seen of 3 gives 2, and 4 seen of 3 also gives 2. With no messages the result
    // is 0, without wrapping below zero.
    for (auto c : std::vector<Case>{{0, 0, 0}, {5, 0, 0}, {0, 3, 0}, {2, 3, 2}, {4, 3, 2}, {9, 1, 0}})
        EXPECT_EQ(first_unseen(c.seen, c.count), c.expected) << c.seen << " of " << c.count;
}

TEST(EngineHelpers, message_filter_takes_stored_pictures_files_first_then_made) {
    Message first = user("a");
    // Only the middle one of these three counts: the first is text and the last is an image with
    // no path to a stored file.
    first.files = {Attached{.name = "t.txt", .text = "x"}, Attached{.name = "a", .image = "image/png", .path = "/a"},
                   Attached{.name = "no path", .image = "image/png"}};
    first.made = {Attached{.name = "m", .image = "image/png", .path = "/m"}};
    Message second = assistant("b");
    // made is filled before files here, yet "/b" must come before "/n": the order follows the kind
    // of list and not the order of filling. Messages themselves stay in chat order.
    second.made = {Attached{.name = "n", .image = "image/jpeg", .path = "/n"}};
    second.files = {Attached{.name = "b", .image = "image/gif", .path = "/b"}};
    std::vector<Message> messages{first, second};
    EXPECT_EQ(message_filter(messages), (std::vector<std::string>{"/a", "/m", "/b", "/n"}));
}

TEST(EngineHelpers, a_new_picture_becomes_a_stored_made_record) {
    testing::TempDir dir;
    Runtime runtime;
    auto files = std::make_shared<FilesState>(runtime);
    // Points the store at the temporary folder so that the pictures it writes go away with the
    // test.
    files->pictures_dir = dir.path();
    const std::string outside = (dir.path() / "from-agent.png").string();
    std::ofstream(outside, std::ios::binary) << kPngBytes;

    std::vector<json::value> got;
    // The wrapped sink passes its result to the inner one before it returns, so got can be read
    // below without waiting. Each call yields one item, which is why the indexes match the order
    // of the five calls.
    auto sink = picture_tool_result(files, [&](json::value value) { got.push_back(std::move(value)); });
    sink(json::object{{"new_picture", json::object{{"data", base64_encode(kPngBytes)}, {"name", "Cat"}}}});
    // This picture comes as a file and without a name, so it must get the name "Picture". The
    // extra "step" shows that other keys in the same news survive the rewriting.
    sink(json::object{{"new_picture", json::object{{"file", outside}}}, {"step", "kept"}});
    // Two ways to fail: data that can't be decoded and a file that isn't there. Both must turn
    // into a sentence for the user, with no "made" record.
    sink(json::object{{"new_picture", json::object{{"data", "not base64!"}}}});
    sink(json::object{{"new_picture", json::object{{"file", (dir.path() / "missing.png").string()}}}});
    sink(json::object{{"text", "plain"}});

    ASSERT_EQ(got.size(), 5u);
    const auto& made = got[0].at("made").as_object();
    EXPECT_EQ(made.at("image"), "image/png");
    EXPECT_EQ(made.at("name"), "Cat");
    EXPECT_TRUE(fs::exists(std::string(made.at("path").as_string())));
    EXPECT_FALSE(got[0].as_object().contains("new_picture"));
    EXPECT_EQ(got[1].at("made").at("name"), "Picture");
    EXPECT_EQ(got[1].at("step"), "kept");
    for (int i : {2, 3}) {
        EXPECT_EQ(got[i].at("text").as_string(), kPictureNotOpenedText);
        EXPECT_FALSE(got[i].as_object().contains("made"));
    }
    // News without a new picture passes through unchanged.
    EXPECT_EQ(got[4], (json::object{{"text", "plain"}}));
    runtime.stop();
}


// Codex and Gemini picks against the stand-in app server and agy.
class RpcDispatch : public EngineDispatch {
protected:
    static Pick sol() { return Pick{.kind = "codex", .model = "gpt-6.1-sol"}; }
    // The text items of every turn/start the stand-in read.
    std::vector<std::string> codex_turn_texts() {
        std::vector<std::string> texts;
        for (const auto& start : fakes.requests("codex", "turn/start"))
            for (const auto& item : start.at("params").at("input").as_array())
                if (item.at("type") == "text") texts.emplace_back(item.at("text").as_string());
        return texts;
    }
    // Returns the id of the pane's session, or an empty string when it has none. The name is part
    // of the key, so one pane can hold entries under several names, such as "codex" and
    // "codex-key".
    std::string pane_thread(std::string_view pane, std::string_view name = "codex") {
        auto session = pane_rpc_session(*engines, pane, name);
        return session ? session->id : "";
    }

    testing::FakeRpcAgents fakes{home.home.path()};
};

TEST_F(RpcDispatch, a_codex_pane_keeps_its_thread_and_gets_only_the_new_message) {
    Collected news;
    EXPECT_EQ(outcome_text(run(turn("p1", {user("first")}, news.sink(), sol()))), "<ok>");
    EXPECT_EQ(news.text(), "Hello");
    const std::string thread = pane_thread("p1");
    ASSERT_FALSE(thread.empty());
    Collected more;
    EXPECT_EQ(outcome_text(run(turn("p1", {user("first"), assistant("Hello"), user("second")}, more.sink(), sol()))), "<ok>");
    EXPECT_EQ(pane_thread("p1"), thread);
    // The same thread already holds the first exchange, so the second request carries only the new
    // text and not the chat again.
    EXPECT_EQ(codex_turn_texts(), (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(has_turn("p1"));
}

TEST_F(RpcDispatch, a_codex_pane_in_a_project_gets_the_notes_in_its_instructions_and_a_change_before_its_message) {
    auto projects = fixture.app().state<Projects>();
    ASSERT_TRUE(projects->save(json::object{{"id", "X"}, {"name", "Launch"}, {"notes", "- use tabs"}}, 1));
    projects->set_pane("p1", "X");
    Collected news;
    EXPECT_EQ(outcome_text(run(turn("p1", {user("first")}, news.sink(), sol()))), "<ok>");
    // Codex gets its instructions when the thread is opened, so the notes are looked for in that
    // request and not in the turn.
    auto starts = fakes.requests("codex", "thread/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].at("params").at("developerInstructions").as_string().find(
                  "This chat is in the project \"Launch\". These are the project's shared notes"),
              std::string_view::npos);
    // Emptying the notes is also a change: the thread still has the old ones in its instructions
    // and must be told to ignore them.
    ASSERT_TRUE(projects->save(json::object{{"id", "X"}, {"notes", ""}}, 1));
    EXPECT_EQ(outcome_text(run(turn("p1", {user("first"), assistant("Hello"), user("second")}, news.sink(), sol()))), "<ok>");
    EXPECT_EQ(codex_turn_texts(), (std::vector<std::string>{
                                      "first", "[The project notes are empty now. Ignore the notes you had before.]\n\nsecond"}));
}

TEST_F(RpcDispatch, a_stop_before_codex_knows_its_turn_interrupts_it_later_and_the_next_turn_starts_afresh) {
    Collected news;
    auto stopped = start(turn("p1", {user("scenario:late")}, news.sink(), sol()));
    // Waits until the request has gone out but its answer, which carries the turn id, is still to
    // come. That gap is what this test is about.
    ASSERT_TRUE(eventually([&] { return fakes.count("codex", "turn/start") == 1; }));
    // Noted before the stop, since the pane forgets its session and the id is needed later to show
    // that a new thread was opened.
    const std::string thread = pane_thread("p1");
    stop_chat(*engines, "p1");
    // The user's turn ends without waiting for Codex to give the id; the interrupt is sent
    // afterwards on its own.
    EXPECT_EQ(outcome_text(wait_for(stopped)), "Stopped");
    EXPECT_EQ(fakes.count("codex", "turn/interrupt"), 0u) << "no turn id to interrupt yet";
    ASSERT_TRUE(eventually([&] { return fakes.count("codex", "turn/interrupt") == 1; }))
        << "the late turn/start answer brings the id, and the interrupt follows";
    EXPECT_EQ(pane_thread("p1"), "") << "the stopped pane forgets its session";

    Collected next;
    EXPECT_EQ(outcome_text(run(turn("p1", {user("scenario:late"), assistant(""), user("again")}, next.sink(), sol()))),
              "<ok>");
    EXPECT_NE(pane_thread("p1"), thread);
    auto texts = codex_turn_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[1].find("scenario:late"), std::string::npos) << "the new thread gets the whole chat";
    EXPECT_TRUE(texts[1].ends_with("again"));
}

TEST_F(RpcDispatch, warming_opens_the_session_and_forgetting_drops_both_codex_entries) {
    auto& runtime = fixture.app().runtime();
    // Unlike the Claude test above, the session request is checked without polling: it has been
    // made by the time warming returns.
    ASSERT_TRUE(testing::run_task(runtime, warmed(engines, "p1", sol(), std::nullopt)));
    EXPECT_EQ(fakes.count("codex", "thread/start"), 1u);
    ASSERT_TRUE(testing::run_task(runtime, warmed(engines, "p2", Pick{.kind = "gemini", .model = "gemini-x-pro"},
                                                  std::nullopt)));
    EXPECT_EQ(fakes.count("agy", "session/new"), 1u);
    Collected news;
    EXPECT_EQ(outcome_text(run(turn("p1", {user("hi")}, news.sink(), sol()))), "<ok>");
    EXPECT_EQ(fakes.count("codex", "thread/start"), 1u) << "the warmed session answers";
    {
        std::lock_guard guard(engines->pane_sessions_lock);
        // Puts the same session under the second name by hand, so that dropping "codex" has two
        // entries to remove.
        engines->pane_sessions[{"p1", "codex-key"}] = engines->pane_sessions.at({"p1", "codex"});
    }
    drop_chat_session(*engines, "p1", "codex");
    // p2 has only a Gemini session. Dropping "codex" there must do no harm and leave the other
    // engine's entry in place.
    drop_chat_session(*engines, "p2", "codex");
    std::lock_guard guard(engines->pane_sessions_lock);
    EXPECT_FALSE(engines->pane_sessions.contains({"p1", "codex"}));
    EXPECT_FALSE(engines->pane_sessions.contains({"p1", "codex-key"}));
    EXPECT_TRUE(engines->pane_sessions.contains({"p2", "gemini"}));
}

// A screen of one colour, as an injected capture.
class StillScreen : public CapturePlatform {
public:
    std::optional<std::string> unavailable() override { return std::nullopt; }
    std::expected<ScreenCapture, std::string> capture_screen() override {
        // Four bytes for each pixel make 32 * 20 * 4 = 2560 bytes, and the display has the same
        // size as the picture, so no scaling is involved.
        return ScreenCapture{.picture = RgbaImage{.width = 32, .height = 20, .pixels = std::vector<std::uint8_t>(32 * 20 * 4, 80)},
                             .display = {.x = 0, .y = 0, .w = 32, .h = 20}};
    }
    // Reports the same bounds as the capture, so both calls describe one and the same display.
    std::expected<DisplayBounds, std::string> display_under_pointer() override {
        return DisplayBounds{.x = 0, .y = 0, .w = 32, .h = 20};
    }
};

TEST_F(RpcDispatch, a_gemini_turn_carries_the_screen_while_its_switch_is_on) {
    set_capture_platform(std::make_shared<StillScreen>());
    // The capture platform and the pane's screen switch are set outside the fixture, so they would
    // reach later tests. The guard resets both even when an assertion leaves the test early.
    ScopeGuard reset([] {
        remove_pane_screen("p1");
        set_capture_platform(nullptr);
    });
    const Pick gemini{.kind = "gemini", .model = "gemini-x-pro"};
    // Collects the image types from every prompt sent so far, not just the latest. One entry after
    // the second turn therefore means the first carried none and the second exactly one.
    auto images = [&] {
        std::vector<std::string> found;
        for (const auto& prompt : fakes.requests("agy", "session/prompt"))
            for (const auto& item : prompt.at("params").at("prompt").as_array())
                if (item.at("type") == "image") found.emplace_back(item.at("mimeType").as_string());
        return found;
    };
    Collected first;
    EXPECT_EQ(outcome_text(run(turn("p1", {user("no screen")}, first.sink(), gemini))), "<ok>");
    EXPECT_TRUE(images().empty());
    (void)set_pane_screen("p1", true, ScreenMode::DryRun);
    Collected second;
    EXPECT_EQ(outcome_text(run(turn("p1", {user("no screen"), assistant("Hello"), user("look")}, second.sink(), gemini))),
              "<ok>");
    // The capture was raw pixels, so a JPEG here shows that it was encoded before it was sent.
    EXPECT_EQ(images(), (std::vector<std::string>{"image/jpeg"}));
}
}  // namespace
}  // namespace qv
