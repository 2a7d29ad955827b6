/*
 * Checks the goal_check command from the call to its answer, and the step that turns a command's
 * report into that answer. The fixture starts the program's backend with one picked folder and two
 * saved commands. A test starts a check, waits for the card that asks the user, decides or stops,
 * and then reads the answer, while output and card states arrive as reply news for the pane. The
 * waiting helpers run the shell until what they wait for has come. After an end or a refusal the
 * tests also look at whether the pane is free again.
 */
#include "team/goal_check.h"

#include "core/app.h"
#include "core/store.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "tools/files_state.h"
#include "util/cancel.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kNeedsFolder = "A check command needs a folder. Pick one, or let the AI check.";

TEST(GoalReport, the_runners_report_becomes_a_code_and_output_or_a_refusal) {
    // The answer's text opens with an exit code line that the output field lacks. The expected
    // JSON has no such line, so a result built from the text would fail. The text is put together
    // before output is moved away.
    auto ran = [](int code, std::string output) {
        std::string text = "Exit code " + std::to_string(code) + ", after 1 seconds.\n" + output;
        return CommandReport{.end = CommandEnd::Ran,
                             .answer = ToolAnswer{false, std::move(text)},
                             .exit_code = code,
                             .output = std::move(output)};
    };
    // A refusal by the user counts as a value, while NotRun and Failed come back as errors with
    // the answer's text. The second case needs the x delimiter, because its text holds a
    // parenthesis followed by a quote, which would end a plain raw string.
    const std::pair<CommandReport, std::string_view> cases[] = {
        {ran(0, "all 12 passed\nok"), R"({"code":0,"out":"all 12 passed\nok"})"},
        {ran(-1, "(no output)"), R"x({"code":-1,"out":"(no output)"})x"},
        {ran(3, "\nlast"), R"({"code":3,"out":"\nlast"})"},
        {{.end = CommandEnd::Refused,
          .answer = {false, "The user refused this command. It did not run. Do not try it another way."}},
         R"({"refused":true})"},
        {{.end = CommandEnd::NotRun, .answer = {false, "The user stopped this answer. Nothing was written."}},
         "The user stopped this answer. Nothing was written."},
        // Only the runner says what happened: an answer's words make no run.
        {{.end = CommandEnd::NotRun, .answer = {false, "Exit code 0, after 1 seconds."}},
         "Exit code 0, after 1 seconds."},
        {{.end = CommandEnd::Failed,
          .answer = {true, "There is no command with that name. Only the user can add one."}},
         "There is no command with that name. Only the user can add one."},
    };
    for (const auto& [report, expected] : cases) {
        auto read = read_goal_report(report);
        EXPECT_EQ(read ? write_json(*read) : read.error(), expected) << report.answer.text;
    }
}

// The program's backend with a picked folder whose commands the user saved.
class GoalCheckRun : public ::testing::Test {
protected:
    GoalCheckRun() {
        fs::create_directories(folder);
        auto saved = update_store_file(*open_store(fixture.data()), "settings",
                                       [&](json::object& s) { s["folders"] = json::array{folder.string()}; });
        EXPECT_TRUE(saved);
        // Exit code 3 can't be mistaken for a plain success, and the 30 seconds of sleep outlast
        // the 20 that result() waits, so Slow can only answer in time if it is refused or stopped.
        const json::array list{json::object{{"name", "Tests"}, {"run", "echo checking; exit 3"}},
                               json::object{{"name", "Slow"}, {"run", "echo started; sleep 30"}}};
        const std::string set = fixture.answer_text("commands_set", {{"folder", folder.string()}, {"list", list}});
        EXPECT_NE(set.find("\"Tests\""), std::string::npos) << set;
    }
    // Returns with the check still open. The responder and the test share the answer, which stays
    // undone until the check ends, so a test can decide or stop in between.
    std::shared_ptr<testing::Answer> start(std::string_view name, const std::string& pane = "p1") {
        auto answer = std::make_shared<testing::Answer>();
        CommandCall call{.name = "goal_check",
                         .args = json::object{{"pane", pane}, {"folder", folder.string()}, {"name", name}},
                         .window = "main",
                         .responder = std::make_unique<testing::RecordingResponder>(answer)};
        EXPECT_TRUE(fixture.shell().call(call));
        return answer;
    }
    std::string result(const std::shared_ptr<testing::Answer>& answer) {
        const bool done = fixture.shell().run_until(
            [&] {
                std::lock_guard guard(answer->lock);
                return answer->done;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(done) << "the check did not end";
        if (!done) return "<no answer>";
        return answer->error ? *answer->error : write_json(*answer->value);
    }
    // The news the windows got for the pane, as JSON texts.
    std::vector<std::string> news(std::string_view pane = "p1") {
        std::vector<std::string> texts;
        for (const auto& emit : fixture.emitted("reply")) {
            const auto& payload = emit.payload.as_object();
            EXPECT_TRUE(emit.target.empty()) << "goal news goes to every window";
            if (payload.at("pane") == json::value(pane)) texts.push_back(write_json(payload.at("news")));
        }
        return texts;
    }
    // The id of the pane's first card that waits, once the windows got it.
    std::string waiting_card() {
        std::string id;
        const bool seen = fixture.shell().run_until(
            [&] {
                for (const auto& emit : fixture.emitted("reply")) {
                    const auto* change = emit.payload.as_object().at("news").as_object().if_contains("change");
                    if (change && change->as_object().at("state") == json::value("waiting"))
                        id = change->as_object().at("id").as_string();
                }
                return !id.empty();
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(seen) << "no card waited";
        return id;
    }
    bool news_holds(std::string_view text) {
        for (const auto& item : news())
            if (item.find(text) != std::string::npos) return true;
        return false;
    }
    App& app() { return *fixture.app().state<App>(); }
    // A pane is taken as long as either table holds it: the stop handles of running answers, or
    // the live entries of the files state. The inner block lets go of the first lock before the
    // second is taken, so the two are never held together here.
    bool pane_is_free(const std::string& pane = "p1") {
        {
            std::lock_guard guard(app().answers_lock);
            if (app().answers.contains(pane)) return false;
        }
        std::lock_guard guard(app().files_state->live_lock);
        return !app().files_state->live.contains(pane);
    }

    // Members are built in this order, so HOME and USERPROFILE already point at the temporary home
    // when the fixture starts the program, and they go only after it.
    TempDir home;
    ScopedEnv h{"HOME", home.path().c_str()};
    ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    AppFixture fixture;
    TempDir work;
    fs::path folder = fs::canonical(work.path()) / "app";
};

TEST_F(GoalCheckRun, a_yes_runs_the_command_and_answers_its_code_and_output_and_a_no_refuses) {
    auto running = start("Tests");
    ASSERT_TRUE(fixture.call("decide", json::object{{"id", waiting_card()}, {"answer", "yes"}})->value);
    const std::string ran = result(running);
    EXPECT_TRUE(ran.starts_with(R"({"code":3,"out":")")) << ran;
    EXPECT_NE(ran.find("checking"), std::string::npos) << ran;
    EXPECT_TRUE(news_holds("checking")) << "the output streams into the pane";
    EXPECT_TRUE(pane_is_free());

    // Nobody decides here. If a second card came up, result() would run out of time instead of
    // giving the code.
    auto again = start("Tests");
    EXPECT_TRUE(result(again).starts_with(R"({"code":3,)")) << "a command the user allowed runs without a card";

    // The yes above was for Tests, so Slow still asks. The second pane lets the loop tell this
    // card from the earlier news.
    auto slow = start("Slow", "p2");
    std::string id;
    const bool seen = fixture.shell().run_until([&] {
        for (const auto& emit : fixture.emitted("reply"))
            if (emit.payload.as_object().at("pane") == json::value("p2"))
                if (const auto* change = emit.payload.as_object().at("news").as_object().if_contains("change"))
                    id = change->as_object().at("id").as_string();
        return !id.empty();
    });
    ASSERT_TRUE(seen);
    ASSERT_TRUE(fixture.call("decide", json::object{{"id", id}, {"answer", "no"}})->value);
    EXPECT_EQ(result(slow), R"({"refused":true})");
}

// A stop has to end the check at two points: while it waits for the user and while the process
// runs. Both give the error Stopped and leave the pane free for the next check.
TEST_F(GoalCheckRun, a_stop_while_the_card_waits_or_the_command_runs_ends_it_with_stopped) {
    auto waiting = start("Tests");
    const std::string card = waiting_card();
    ASSERT_TRUE(fixture.call("stop", json::object{{"pane", "p1"}})->value);
    EXPECT_EQ(result(waiting), "Stopped");
    EXPECT_TRUE(pane_is_free());
    // The card was withdrawn: its last state is no longer "waiting".
    std::string last_state;
    for (const auto& emit : fixture.emitted("reply"))
        if (const auto* change = emit.payload.as_object().at("news").as_object().if_contains("change"))
            if (change->as_object().at("id") == json::value(card))
                last_state = change->as_object().at("state").as_string();
    EXPECT_NE(last_state, "waiting");

    auto running = start("Slow");
    ASSERT_TRUE(fixture.call("decide", json::object{{"id", waiting_card()}, {"answer", "yes"}})->value);
    // Seeing the command's first output proves that the process runs, so the stop can't land
    // before its start.
    ASSERT_TRUE(fixture.shell().run_until([&] { return news_holds("started"); }, std::chrono::seconds(20)));
    ASSERT_TRUE(fixture.call("stop", json::object{{"pane", "p1"}})->value);
    EXPECT_EQ(result(running), "Stopped");
    EXPECT_TRUE(pane_is_free());
}

TEST_F(GoalCheckRun, a_check_without_its_folder_or_on_an_answering_pane_starts_nothing) {
    EXPECT_EQ(fixture.answer_text("goal_check", {{"pane", "p1"}, {"folder", ""}, {"name", "Tests"}}), kNeedsFolder);
    EXPECT_EQ(fixture.answer_text("goal_check", {{"pane", "p1"}, {"name", "Tests"}}), kNeedsFolder);
    EXPECT_EQ(fixture.answer_text("goal_check", {{"pane", "p1"}, {"folder", "/nowhere"}, {"name", "Tests"}}),
              "Pick that folder again");
    EXPECT_EQ(fixture.answer_text("goal_check", {{"pane", "p1"}, {"folder", folder.string()}, {"name", "Nope"}}),
              "There is no command with that name. Only the user can add one.");
    // A refused call must leave no entry behind, or the pane would count as answering from then
    // on.
    EXPECT_TRUE(pane_is_free());

    // Another answer of the pane keeps its stop handle and nothing of it is taken.
    const CancelToken other;
    {
        std::lock_guard guard(app().answers_lock);
        app().answers.insert_or_assign("p1", other);
    }
    EXPECT_EQ(fixture.answer_text("goal_check", {{"pane", "p1"}, {"folder", folder.string()}, {"name", "Tests"}}),
              "This chat is still answering");
    std::lock_guard guard(app().answers_lock);
    ASSERT_TRUE(app().answers.contains("p1"));
    // It must be the same token, not just some token under p1: had the refused check put in its
    // own, a stop would no longer reach the answer that runs.
    EXPECT_TRUE(app().answers.at("p1") == other);
    EXPECT_FALSE(other.is_cancelled());
}

}  // namespace
}  // namespace qv
