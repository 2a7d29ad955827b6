// ask, stop, warm and the commands around them, as a page calls them, with
// the stand-in Claude Code program answering.
#include "agents/engine_state.h"
#include "answer/relay.h"
#include "commands/chat_list_commands.h"
#include "core/app.h"
#include "core/keys.h"
#include "tools/files_state.h"

#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/fake_rpc_agents.h"
#include "support/fake_secret_store.h"
#include "support/https_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <csignal>
#include <future>
#include <thread>
#include <fstream>

namespace qv {
namespace {

using testing::eventually;

json::object user_message(std::string text) {
    return json::object{{"role", "user"}, {"text", std::move(text)}, {"files", json::array{}}};
}

// An ask returns as soon as it is taken, and the answer follows as `reply` events. Tests therefore
// call ask(), wait with ended() and then read what was collected for the pane. Giving each
// conversation its own pane name keeps them apart.
class AnswerCommands : public ::testing::Test {
protected:
    AnswerCommands() : app(fixture.app().state<App>()) {}

    // The smallest set of arguments that an ask accepts. The approval mode and the folder are left
    // out, and the tests that need them add them.
    json::object ask_args(std::string pane, std::string text) {
        return json::object{{"pane", std::move(pane)},
                            {"pick", json::object{{"kind", "claude"}, {"model", "sonnet"}}},
                            {"messages", json::array{user_message(std::move(text))}},
                            {"useKey", false}};
    }
    // Checks only that the ask was taken. Even a refusal because the pane is busy passes here and
    // arrives later as an end.
    void ask(json::object args) {
        auto answer = fixture.call("ask", std::move(args));
        ASSERT_TRUE(answer->value) << answer->error.value_or("");
        EXPECT_TRUE(answer->value->is_null());
    }
    // The `reply` payloads so far for the pane.
    std::vector<json::object> replies(std::string_view pane) {
        std::vector<json::object> found;
        for (auto& e : fixture.emitted("reply"))
            if (e.payload.at("pane").as_string() == pane) found.push_back(e.payload.as_object());
        return found;
    }
    // An answer that went well ends with an empty object, and one that did not ends with an object
    // holding `error`.
    json::array ends(std::string_view pane) {
        json::array found;
        for (auto& reply : replies(pane))
            if (auto* end = reply.if_contains("end")) found.push_back(*end);
        return found;
    }
    // The count covers every end of the pane since the test began, so waiting for a second answer
    // needs 2, not 1.
    bool ended(std::string_view pane, std::size_t count = 1) {
        return fixture.shell().run_until([&] { return ends(pane).size() >= count; });
    }

    testing::FakeClaudeHome home;
    testing::AppFixture fixture;
    std::shared_ptr<App> app;
};

TEST_F(AnswerCommands, an_answer_streams_as_news_and_ends_with_one_record) {
    auto args = ask_args("p1", "hi");
    args["approve"] = "full";
    ask(args);
    ASSERT_TRUE(ended("p1"));
    auto all = replies("p1");
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.back(), (json::object{{"pane", "p1"}, {"end", json::object{}}}));
    std::string text;
    // The last record is the end, checked above, so the loop stops one short of it. The text may
    // come in several pieces and is joined before it is compared.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        ASSERT_TRUE(all[i].contains("news"));
        EXPECT_EQ(all[i].begin()->key(), "pane");
        if (auto* piece = all[i].at("news").as_object().if_contains("text")) text += piece->as_string();
    }
    EXPECT_EQ(text, "Hello");
    std::lock_guard guard(app->files_state->pane_modes_lock);
    // The pane keeps its approval mode together with the message that was sent under it.
    EXPECT_EQ(app->files_state->pane_modes.at("p1"), std::pair(ApproveMode::Full, std::string("hi")));
}

TEST_F(AnswerCommands, stop_ends_the_answer_with_stopped_and_leaves_no_child) {
    ask(ask_args("p1", "scenario:hang"));
    // The stop is sent only once the turn has reached the child, so this covers stopping a running
    // answer and not one that is still starting.
    ASSERT_TRUE(eventually([&] { return home.turn_texts().size() == 1; }));
    const auto pid = static_cast<pid_t>(home.starts().at(0).at("pid").to_number<std::int64_t>());

    // The second stop may find nothing left to do, but it must succeed all the same and must not
    // add a second end, as the check below shows.
    for (int i = 0; i < 2; ++i) {
        auto stopped = fixture.call("stop", json::object{{"pane", "p1"}});
        ASSERT_TRUE(stopped->value);
        EXPECT_TRUE(stopped->value->is_null());
    }
    ASSERT_TRUE(ended("p1"));
    EXPECT_EQ(write_json(ends("p1")), R"([{"error":"Stopped"}])");
    // Signal 0 sends nothing and only asks whether the process exists, so a failure means that the
    // child is gone. It may take a moment, hence the repeated look.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    std::lock_guard guard(app->engine_state->claude_lock);
    EXPECT_TRUE(app->engine_state->claude.empty());
}

TEST_F(AnswerCommands, a_second_answer_in_a_busy_pane_is_refused_and_the_first_can_still_be_stopped) {
    ask(ask_args("p1", "scenario:hang"));
    ASSERT_TRUE(eventually([&] { return home.turn_texts().size() == 1; }));
    ask(ask_args("p1", "again"));
    ASSERT_TRUE(ended("p1"));
    // The only end so far is the refusal of the second message. The hanging first answer must not
    // have been ended by it.
    EXPECT_EQ(write_json(ends("p1")), R"([{"error":"This chat is still answering"}])");

    auto stopped = fixture.call("stop", json::object{{"pane", "p1"}});
    ASSERT_TRUE(ended("p1", 2));
    // The stop reaches the first answer, so being refused did not take away the pane's link to it.
    EXPECT_EQ(ends("p1").back(), (json::object{{"error", "Stopped"}}));
}

TEST_F(AnswerCommands, stop_while_a_change_waits_for_the_user_ends_the_answer_and_changes_nothing) {
    const auto folder = home.home / "site";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "old\n";
    // A folder has to be remembered before an ask may use it; the warm test shows an unknown one
    // being turned away. The value it gives back is what goes into the arguments.
    auto picked = remember_folder(*app->store, folder.string());
    ASSERT_TRUE(picked) << picked.error();

    // The text after the colon is the edit in percent-encoded JSON: in notes.txt, put "new" in
    // place of "old".
    auto args = ask_args("p1", "scenario:edit:%7B%22path%22%3A%22notes.txt%22%2C%22old_text%22%3A%22old%22%2C%22new_text%22"
                               "%3A%22new%22%7D");
    args["folder"] = *picked;
    ask(args);
    // The stop must come while the card is open, so the test waits until one with the state
    // "waiting" has been sent.
    ASSERT_TRUE(fixture.shell().run_until([&] {
        for (auto& reply : replies("p1"))
            if (auto* news = reply.if_contains("news"))
                if (auto* change = news->as_object().if_contains("change"); change && change->at("state") == "waiting")
                    return true;
        return false;
    }));
    auto stopped = fixture.call("stop", json::object{{"pane", "p1"}});
    ASSERT_TRUE(ended("p1"));
    EXPECT_EQ(write_json(ends("p1")), R"([{"error":"Stopped"}])");
    // The file is compared after the answer has ended, so an edit that was made in spite of the
    // stop would show.
    EXPECT_EQ(testing::read_text(folder / "notes.txt"), "old\n");
}

// The company's API on the key, answering every request with "Hello".
testing::TestAnswer streamed_hello(const testing::SeenRequest&) {
    // Each event is one `data:` line followed by an empty line, which is what ends an event in a
    // server-sent stream.
    auto event = [](json::object value) { return "data: " + write_json(value) + "\n\n"; };
    return testing::TestAnswer{
        .pieces = {event({{"type", "response.output_text.delta"}, {"delta", "Hello"}}),
                   event({{"type", "response.completed"},
                          {"response", json::object{{"usage", json::object{{"input_tokens", 10}, {"output_tokens", 2}}}}}})}};
}

// A stop sent as soon as the ask has been taken, while the answer still
// waits on its first steps (here on the data folder, which the test holds),
// ends the answer with "Stopped" whichever road it takes; nothing is left
// behind, and the pane's next message is answered.
TEST_F(AnswerCommands, a_stop_right_after_the_ask_ends_the_answer_on_every_road_and_the_next_is_answered) {
    testing::FakeRpcAgents agents(home.home.path(), true, false);
    // Swaps in a secret store held in memory and puts the usual one back when the test leaves,
    // even through a failed ASSERT. The keeper is declared last but is ready in time, as members
    // are set before the constructor's body runs.
    struct KeeperForTest {
        KeeperForTest() { use_secret_store_for_tests(keeper); }
        ~KeeperForTest() { use_secret_store_for_tests(nullptr); }
        std::shared_ptr<testing::MemorySecretStore> keeper = std::make_shared<testing::MemorySecretStore>();
    } keys;
    testing::TestHttpsServer company(streamed_hello);
    testing::ScopedEnv trust("QUORVANE_TEST_CA_FILE", company.certificate_file().c_str());
    testing::ScopedEnv base("QUORVANE_TEST_API_BASE", company.base_url().c_str());
    // The case that uses the key needs one in the store, and the answer then comes from the local
    // server set just above.
    ASSERT_TRUE(save_api_key(*app->store, "codex", "sk-proj-test-1234"));
    const auto folder = home.home / "site";
    std::filesystem::create_directories(folder);
    auto picked = remember_folder(*app->store, folder.string());
    ASSERT_TRUE(picked) << picked.error();

    const json::object claude{{"kind", "claude"}, {"model", "sonnet"}};
    const json::object codex{{"kind", "codex"}, {"model", "gpt-6.1-sol"}};
    struct Case {
        const char* road;
        json::object pick;
        bool use_key;
        bool in_folder;
    };
    const Case cases[] = {
        {"Claude Code in a folder", claude, false, true},
        {"Claude Code without a folder", claude, false, false},
        {"ChatGPT on the key, streamed from the company", codex, true, false},
        {"ChatGPT on the plan, in the Codex agent", codex, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        // Each case has a pane of its own, so the ends counted and the text collected belong to
        // that case alone.
        const std::string pane = std::string("stop ") + c.road;
        auto args = ask_args(pane, "hi");
        args["pick"] = c.pick;
        args["useKey"] = c.use_key;
        if (c.in_folder) args["folder"] = *picked;
        {
            // The lock is let go only when this block ends, after the stop has been taken. The two
            // calls inside must therefore finish without needing it.
            std::lock_guard held(app->store->lock());
            ask(args);
            auto stopped = fixture.call("stop", json::object{{"pane", pane}});
            ASSERT_TRUE(stopped->value);
        }
        ASSERT_TRUE(ended(pane));
        EXPECT_EQ(write_json(ends(pane)), R"([{"error":"Stopped"}])");
        {
            // The pane must be gone from both tables. An entry left behind could make the next
            // message look like a second one in a busy pane.
            std::lock_guard guard(app->engine_state->turns_lock);
            EXPECT_FALSE(app->engine_state->turns.contains(pane));
        }
        {
            std::lock_guard guard(app->answers_lock);
            EXPECT_FALSE(app->answers.contains(pane));
        }

        ask(args);
        ASSERT_TRUE(ended(pane, 2));
        EXPECT_EQ(ends(pane).back(), json::object{});
        std::string text;
        // This joins the text of both answers in the pane, so a single word from the stopped one
        // would make it differ from "Hello".
        for (auto& reply : replies(pane))
            if (auto* news = reply.if_contains("news"))
                if (auto* piece = news->as_object().if_contains("text")) text += piece->as_string();
        EXPECT_EQ(text, "Hello") << "the stopped answer said nothing, the next one its whole answer";
    }
}

TEST_F(AnswerCommands, a_stop_taken_before_the_asks_task_has_begun_still_ends_it) {
    // Every worker of the run time is kept busy, so the ask's task cannot begin before the stop is taken.
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<unsigned> waiting = 0;
    // Each job counts itself and then blocks on its own copy of the shared future, so a single
    // set_value frees them all. The test goes on only once all of them are counted, as a job still
    // in the queue would hold nobody.
    for (unsigned i = 0; i < workers; ++i)
        boost::asio::post(fixture.app().runtime().context(), [released, &waiting] {
            ++waiting;
            released.wait();
        });
    ASSERT_TRUE(eventually([&] { return waiting.load() == workers; }));
    // Both commands are only started, not waited for, because no worker is free to answer them
    // until the promise is kept below.
    auto asked = fixture.start("ask", ask_args("early", "hi"));
    auto stopped = fixture.start("stop", json::object{{"pane", "early"}});
    go.set_value();
    ASSERT_TRUE(ended("early"));
    EXPECT_EQ(write_json(ends("early")), R"([{"error":"Stopped"}])");
    {
        std::lock_guard guard(app->answers_lock);
        EXPECT_FALSE(app->answers.contains("early"));
    }
    ask(ask_args("early", "hi"));
    ASSERT_TRUE(ended("early", 2));
    EXPECT_EQ(ends("early").back(), json::object{});
}

TEST_F(AnswerCommands, an_ask_refused_for_its_arguments_leaves_the_pane_idle) {
    auto args = ask_args("bad", "hi");
    // A text where true or false belongs is refused while the arguments are read, before an answer
    // begins.
    args["useKey"] = "yes";
    EXPECT_NE(fixture.error_of("ask", args), "<no error>");
    std::lock_guard guard(app->answers_lock);
    // Without an entry here the pane is not taken to be answering, so a corrected ask can follow.
    EXPECT_FALSE(app->answers.contains("bad"));
}

TEST_F(AnswerCommands, stop_of_an_idle_pane_changes_nothing) {
    auto stopped = fixture.call("stop", json::object{{"pane", "nobody"}});
    ASSERT_TRUE(stopped->value);
    EXPECT_TRUE(stopped->value->is_null());
    EXPECT_TRUE(replies("nobody").empty());
    EXPECT_EQ(fixture.error_of("stop", json::object{}),
              "invalid args `pane` for command `stop`: command stop missing required key pane");
}

TEST_F(AnswerCommands, only_the_auto_mode_warms_the_reviewers) {
    auto args = ask_args("p1", "hi");
    // The mode is compared letter by letter: "Auto" is not "auto" and must not start the
    // reviewers. Waiting for the end of the answer first gives them time to appear if they were
    // wrongly started.
    args["approve"] = "Auto";
    ask(args);
    ASSERT_TRUE(ended("p1"));
    {
        std::lock_guard guard(app->engine_state->reviewers_lock);
        EXPECT_TRUE(app->engine_state->reviewers.empty());
    }
    args["approve"] = "auto";
    ask(args);
    // The reviewers start in the background, so the test looks repeatedly. The lock is taken anew
    // for each look, which leaves it free in between for the work that adds them.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(app->engine_state->reviewers_lock);
        return app->engine_state->reviewers.size() == 2;
    }));
}

TEST_F(AnswerCommands, warm_checks_the_folder_and_starts_the_panes_child) {
    json::object pick{{"kind", "claude"}, {"model", "sonnet"}};
    EXPECT_EQ(fixture.error_of("warm", json::object{{"pane", "p1"}, {"pick", pick}, {"folder", "/never/picked"}}),
              "Pick that folder again");
    // A null folder means a chat without one and is accepted, unlike the path above that was never
    // picked.
    auto warmed = fixture.call("warm", json::object{{"pane", "p1"}, {"pick", pick}, {"folder", nullptr}});
    ASSERT_TRUE(warmed->value);
    EXPECT_TRUE(warmed->value->is_null());
    // Exactly one start also shows that the refused call before it did not start a child.
    EXPECT_TRUE(eventually([&] { return home.starts().size() == 1; }));
    std::lock_guard guard(app->engine_state->claude_lock);
    EXPECT_TRUE(app->engine_state->claude.contains("p1"));
}

TEST_F(AnswerCommands, probe_only_works_in_a_test_build_of_its_own) {
    EXPECT_EQ(fixture.error_of("probe", json::object{{"pane", "p1"}, {"kind", "claude"}}), "Only in a test build");
}

TEST_F(AnswerCommands, waiting_cards_are_kept_until_answered_or_their_answer_ends) {
    auto relay = [&](json::value envelope) { relay_news(fixture.app(), std::move(envelope)); };
    // Gives null when no such card is kept and the text "<error>" when the command itself fails,
    // so a failure is not mistaken for a missing card.
    auto card_of = [&](std::string id) {
        auto answer = fixture.call("waiting_card", json::object{{"id", std::move(id)}});
        return answer->value.value_or(json::value("<error>"));
    };
    // A null state leaves the key out altogether, to stand for news about a card that does not
    // mention its state.
    auto change = [](std::string id, json::value state) {
        json::object card{{"id", std::move(id)}, {"path", "a.txt"}};
        if (!state.is_null()) card["state"] = std::move(state);
        return card;
    };

    relay(json::object{{"pane", "P"}, {"news", json::object{{"change", change("c1", "waiting")}}}});
    EXPECT_EQ(card_of("c1"), change("c1", "waiting"));
    // News without a state does not settle the card, and the kept copy stays as it was. A state
    // other than "waiting", such as "done", removes it.
    relay(json::object{{"pane", "P"}, {"news", json::object{{"change", change("c1", nullptr)}}}});
    EXPECT_EQ(card_of("c1"), change("c1", "waiting"));
    relay(json::object{{"pane", "P"}, {"news", json::object{{"change", change("c1", "done")}}}});
    EXPECT_TRUE(card_of("c1").is_null());

    // The comparison is exact, so a capital letter or a space in front already makes it another
    // state and the card is dropped.
    for (const auto* state : {"Waiting", " waiting"}) {
        relay(json::object{{"pane", "P"}, {"news", json::object{{"change", change("c2", "waiting")}}}});
        relay(json::object{{"pane", "P"}, {"news", json::object{{"change", change("c2", state)}}}});
        EXPECT_TRUE(card_of("c2").is_null()) << state;
    }

    relay(json::object{{"pane", "P"}, {"news", json::object{{"change", change("a", "waiting")}}}});
    relay(json::object{{"pane", "Q"}, {"news", json::object{{"change", change("b", "waiting")}}}});
    // This card comes without a pane and is kept as if its pane were the empty text, so the end of
    // P leaves it alone and the end of "" below removes it.
    relay(json::object{{"news", json::object{{"change", change("c", "waiting")}}}});
    // An end counts by being there, even when its value is null, and it clears only the cards of
    // its own pane.
    relay(json::object{{"pane", "P"}, {"end", nullptr}});
    EXPECT_TRUE(card_of("a").is_null());
    EXPECT_EQ(card_of("b"), change("b", "waiting"));
    EXPECT_EQ(card_of("c"), change("c", "waiting"));
    relay(json::object{{"pane", ""}, {"end", json::object{}}});
    EXPECT_TRUE(card_of("c").is_null());

    relay(json::object{{"pane", "P"}, {"news", json::object{{"change", change("d", "waiting")}}}});
    // The same id arrives from another pane and now belongs to R, so the end of P must not take it
    // away.
    relay(json::object{{"pane", "R"}, {"news", json::object{{"change", change("d", "waiting")}}}});
    relay(json::object{{"pane", "P"}, {"end", nullptr}});
    EXPECT_EQ(card_of("d"), change("d", "waiting"));

    relay(json::value("not an envelope"));
    relay(json::object{{"pane", "P"}, {"news", json::object{{"change", json::object{{"id", 5}, {"state", "waiting"}}}}}});
    // Every envelope is passed on to the page, including the last two, which cannot be kept as
    // cards: 3 for c1, 4 for c2, 5 for a, b and c with their ends, 3 for d and these 2 make 17.
    EXPECT_EQ(fixture.emitted("reply").size(), 17u);
    // Finding the words at position 0 means that the message begins with them; the rest of it is
    // left open.
    EXPECT_EQ(fixture.error_of("waiting_card", json::object{{"id", 5}}).rfind("invalid args `id`", 0), 0u);
}

}  // namespace
}  // namespace qv
