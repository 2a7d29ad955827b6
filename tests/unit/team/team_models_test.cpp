/*
 * Checks how Team mode chooses who does the work: the stored settings, the table from tier to
 * company and model, and the turns that use it. Settings go through the team_config and team_set
 * commands, and the table is tried directly on a made-up model list. Turns run against the fake
 * Claude, where the text of the prompt decides whether it answers, fails or hangs. A turn writes
 * its choice, usage and notes into the job, which the test shares with it, so those fields are
 * read under the job's lock.
 */
#include "team/team_models.h"

#include "answer/engine_dispatch.h"
#include "team_fixture.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::parsed;
using testing::TeamFixture;

class TeamSettingsCommands : public TeamFixture {
public:
    // Gives the answer as text, so the order of the keys is compared as well.
    std::string config() { return write_json(*fixture.call("team_config")->value); }
    // Replaces the whole settings file. The theme is there so that a later test can see team_set
    // leave other settings alone.
    void stored(std::string_view team) {
        ASSERT_TRUE(save_store_file_locked(*app->store, "settings",
                                           json::object{{"theme", "dark"}, {"team", parsed(team)}}));
    }
};

TEST_F(TeamSettingsCommands, the_settings_read_back_complete_whatever_was_stored) {
    const std::string all = R"(["claude","codex","gemini"])";
    EXPECT_EQ(config(), R"({"order":{"think":)" + all + R"(,"code":)" + all + R"(,"quick":)" + all + R"(},"parallel":3})");
    struct Case {
        std::string stored;
        std::string expected;
    };
    // Reading repairs what it finds. Unknown or non-text entries are dropped and missing companies
    // are added in the default order, so gemini, local, 7 becomes gemini, claude, codex. Repeats
    // stay: codex, codex becomes codex, codex, claude, gemini. An order that is not a list gives
    // the default. For parallel, 0 becomes 1, 9 becomes 3, and -1 gives the default of 3.
    const std::vector<Case> cases = {
        {R"({"order":{"think":["gemini"]},"parallel":2})",
         R"({"order":{"think":["gemini","claude","codex"],"code":)" + all + R"(,"quick":)" + all + R"(},"parallel":2})"},
        {R"({"order":{"think":["gemini","local",7],"code":"claude","quick":["codex","codex"]},"parallel":0})",
         R"({"order":{"think":["gemini","claude","codex"],"code":)" + all +
             R"(,"quick":["codex","codex","claude","gemini"]},"parallel":1})"},
        {R"({"order":[],"parallel":9})",
         R"({"order":{"think":)" + all + R"(,"code":)" + all + R"(,"quick":)" + all + R"(},"parallel":3})"},
        {R"({"parallel":-1})",
         R"({"order":{"think":)" + all + R"(,"code":)" + all + R"(,"quick":)" + all + R"(},"parallel":3})"},
    };
    for (const auto& c : cases) {
        stored(c.stored);
        EXPECT_EQ(config(), c.expected) << c.stored;
    }
}

TEST_F(TeamSettingsCommands, team_set_checks_the_order_and_clamps_parallel) {
    struct Case {
        std::string order;
        json::value parallel;
        std::string outcome;  // the stored `team`, or the error
    };
    // Writing is stricter than reading. Unknown tiers and companies are refused, and so is -1,
    // which reading turns into 3. What is accepted is stored as given, with repeats and empty
    // lists, and is only completed when read. Just parallel is changed, from 0 to 1 and from 7 to
    // 3.
    const std::vector<Case> cases = {
        {R"({"code":["codex","codex"],"think":[]})", 0, R"({"order":{"code":["codex","codex"],"think":[]},"parallel":1})"},
        {R"({})", 7, R"({"order":{},"parallel":3})"},
        {R"({"quick":["gemini"]})", 2, R"({"order":{"quick":["gemini"]},"parallel":2})"},
        {R"({"fast":["claude"]})", 1, "That order is not valid"},
        {R"({"code":["local"]})", 1, "That order is not valid"},
        {R"(["claude"])", 1, "invalid args `order` for command `team_set`: invalid type: sequence, expected a map"},
        {R"({"code":[1]})", 1, "invalid args `order` for command `team_set`: invalid type: integer `1`, expected a string"},
        {R"({})", -1, "invalid args `parallel` for command `team_set`: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        // Each case starts from the same known settings, so a refused call can be shown to have
        // changed nothing.
        stored(R"({"order":{"think":["gemini"]},"parallel":2})");
        auto answer = fixture.call("team_set", json::object{{"order", parsed(c.order)}, {"parallel", c.parallel}});
        auto settings = read_store_file_locked(*app->store, "settings").value();
        if (answer->error) {
            EXPECT_EQ(*answer->error, c.outcome) << c.order;
            EXPECT_EQ(write_json(settings.at("team")), R"({"order":{"think":["gemini"]},"parallel":2})") << "nothing is saved";
            continue;
        }
        EXPECT_TRUE(answer->value->is_null());
        // The whole file is compared, which shows that the theme survived.
        EXPECT_EQ(write_json(settings), R"({"theme":"dark","team":)" + c.outcome + "}") << c.order;
    }
}

// The list is full of traps: a local model with sonnet in its name, an orchestrator listed before
// the real opus, a level that is a number, and a company whose models are not a list.
json::value model_list() {
    return parsed(R"([
        {"id":"local","models":[{"id":"sonnet-local"}]},
        {"id":"claude","models":[{"id":"claude-opus-orchestrator"},{"id":"claude-sonnet-4-6","levels":["low","high"],"level":"low"},
                                 {"id":"claude-opus-4-7","levels":["high"]}]},
        {"id":"codex","models":[{"id":"gpt-6.1-sol","levels":["low"]},{"id":"gpt-6.1-mini"},{"id":"gpt-6.1-astra","level":5}]},
        {"id":"gemini","models":"none"}])");
}

TEST(TeamModelChoice, the_tier_table_picks_company_model_and_level) {
    struct Case {
        std::string tier;
        std::vector<std::string> order;
        std::set<std::string, std::less<>> skipped;
        std::string expected;  // company/model/level
    };
    // With claude first, think passes over the orchestrator and takes claude-opus-4-7, at the
    // level high that it lists. Quick finds nothing fitting at claude here and goes on to codex.
    // The numeric level of gpt-6.1-astra is ignored, which shows as "-". Companies in the skipped
    // set are passed over even when they come first.
    const std::vector<Case> cases = {
        {"think", {"claude", "codex", "gemini"}, {}, "claude/claude-opus-4-7/high"},
        {"code", {"claude", "codex", "gemini"}, {}, "claude/claude-sonnet-4-6/low"},
        {"quick", {"claude", "codex", "gemini"}, {}, "codex/gpt-6.1-mini/-"},
        {"quick", {"codex"}, {}, "codex/gpt-6.1-mini/-"},
        {"code", {"codex", "claude"}, {}, "codex/gpt-6.1-sol/-"},
        {"think", {"codex"}, {}, "codex/gpt-6.1-astra/-"},
        {"code", {"claude", "codex"}, {"claude"}, "codex/gpt-6.1-sol/-"},
        {"code", {"gemini"}, {}, "none"},
        {"code", {"claude", "codex"}, {"claude", "codex"}, "none"},
        {"fast", {"claude"}, {}, "none"},
    };
    for (const auto& c : cases) {
        // A word that is no tier gives nothing, and the case then counts as "none" without asking
        // for a model.
        const auto tier = team_tier_of(c.tier);
        auto choice = tier ? choose_tier_model(model_list(), *tier, c.order, c.skipped) : std::nullopt;
        std::string got = choice ? choice->company + "/" + choice->model + "/" + choice->level.value_or("-") : "none";
        EXPECT_EQ(got, c.expected) << c.tier;
        if (choice) { EXPECT_FALSE(choice->fast); }
    }
    EXPECT_FALSE(choose_tier_model(json::array(), TeamTier::Code, {"claude"}, {}));
    // A model list of the wrong type is treated like an empty one.
    EXPECT_FALSE(choose_tier_model(json::object(), TeamTier::Code, {"claude"}, {}));
}

class TeamTurns : public TeamFixture {
public:
    TeamTurns() {
        // This job is never added to the process-wide list. Turns reach it only through the
        // context that team() builds.
        job->id = "job-1";
        job->tasks.push_back(TeamTask{.id = "t1", .title = "One", .brief = "Do one."});
        job->tasks[0].pane = "team:job-1:t1";
    }

    // Runs one worker turn to its end and flattens the result: a run that never ended, a failed
    // turn's text, or the turn itself. The default pane is the one set on task t1 above.
    std::expected<TeamTurn, std::string> turn(std::string text, std::string pane = "team:job-1:t1") {
        TeamTurnRequest request{.team = team(),
                                .tier = TeamTier::Code,
                                .pane = std::move(pane),
                                .messages = {Message{.role = "user", .text = std::move(text)}},
                                .role = "worker",
                                .task = "t1"};
        auto ended = testing::run_task(fixture.app().runtime(), pick_team_model(std::move(request)));
        if (!ended) return std::unexpected(std::string("<no end>"));
        if (!*ended) return std::unexpected(std::move(ended->error().text));
        return std::move(**ended);
    }
    TeamContext team() { return TeamContext{.app = &fixture.app(), .state = app, .job = job}; }
    std::vector<json::value> ends() {
        std::vector<json::value> found;
        // The team events carry both job snapshots and ends of turns, so only those with an "end"
        // key are taken.
        for (auto& e : fixture.emitted("team"))
            if (const auto* end = e.payload.as_object().if_contains("end")) found.push_back(*end);
        return found;
    }

    std::shared_ptr<TeamJob> job = std::make_shared<TeamJob>();
    // Sent as a prompt, this makes the fake Claude fail with a usage limit message, which counts
    // as the company being out of usage.
    const std::string kOut = "scenario:fail:You%20hit%20your%20usage%20limit";
};

TEST_F(TeamTurns, a_turn_answers_with_its_text_and_records_the_choice_on_its_task) {
    auto answer = turn("hello");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->text, "Hello");
    EXPECT_EQ(answer->choice.model, "claude-sonnet-4-6");
    std::lock_guard guard(job->lock);
    EXPECT_EQ(job->tasks[0].company, "claude");
    EXPECT_EQ(job->tasks[0].round, 1u);
    EXPECT_GT(job->tasks[0].tin, 0u);
    // This was the role's only turn, so its total has to equal the total of the task.
    EXPECT_EQ(job->roles["worker"].tin, job->tasks[0].tin);
    EXPECT_EQ(ends(), std::vector<json::value>{parsed(R"({"pane":"team:job-1:t1","error":""})")});
}

TEST_F(TeamTurns, a_company_out_of_usage_moves_the_turn_to_the_next_one) {
    json::array groups = claude_models();
    // codex comes after claude in the order, so it is the one the turn moves to.
    groups.push_back(parsed(R"({"id":"codex","models":[{"id":"gpt-6.1-sol"}]})"));
    models(groups);
    auto answer = turn(kOut);
    ASSERT_FALSE(answer);
    // The turn at codex fails too, but not for lack of usage. The test therefore checks only what
    // the error is not, and reads the move from the job.
    EXPECT_EQ(answer.error().find("No company has usage left"), std::string::npos) << answer.error();
    std::lock_guard guard(job->lock);
    const std::string note = "Claude is out of usage, so this moved to ChatGPT.";
    EXPECT_EQ(job->notes, std::vector<std::string>{note});
    EXPECT_EQ(job->tasks[0].note, note);
    EXPECT_EQ(job->tasks[0].moved, std::vector<std::string>{"claude"});
    EXPECT_EQ(job->tasks[0].company, "codex");
    // Each company tried counts as a round, here claude and then codex.
    EXPECT_EQ(job->tasks[0].round, 2u);
    EXPECT_TRUE(job->out_of_usage.contains("claude"));
    EXPECT_EQ(ends().size(), 2u) << "one end per turn";
}

TEST_F(TeamTurns, the_last_company_out_of_usage_ends_the_turn) {
    auto answer = turn(kOut);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No company has usage left for code work: every plan is out");
    {
        // The lock is held only in this block, because the next turn has to work on the same job.
        std::lock_guard guard(job->lock);
        EXPECT_EQ(job->notes, std::vector<std::string>{"Claude is out of usage and no other company can take it."});
    }
    // "hello" would normally be answered. It is refused because the job remembers that claude is
    // out and skips it.
    EXPECT_EQ(turn("hello").error(), "No company has usage left for code work: every plan is out")
        << "the company is skipped for the rest of the job";

    // A new job has nobody marked as out, so the error can only come from the empty model list,
    // and its text says so.
    auto other = std::make_shared<TeamJob>();
    models(json::array());
    TeamTurnRequest request{.team = TeamContext{.app = &fixture.app(), .state = app, .job = other},
                            .tier = TeamTier::Quick,
                            .pane = "team:job-2:plan",
                            .messages = {Message{.role = "user", .text = "hello"}},
                            .role = "planner"};
    auto empty = testing::run_task(fixture.app().runtime(), pick_team_model(std::move(request)));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->error().text, "No company has usage left for quick work (the model list is empty)");
}

TEST_F(TeamTurns, a_stopped_turn_never_moves_to_another_company) {
    TeamTurnRequest request{.team = team(),
                            .tier = TeamTier::Code,
                            .pane = "team:job-1:t1",
                            .messages = {Message{.role = "user", .text = "scenario:hang"}},
                            .role = "worker",
                            .task = "t1"};
    auto stopped = testing::start_task(fixture.app().runtime(), pick_team_model(std::move(request)));
    // Waits until the fake Claude has recorded the prompt, so that the stop meets a turn already
    // under way.
    ASSERT_TRUE(testing::eventually([&] { return claude.record().find("scenario:hang") != std::string::npos; }));
    stop_chat(*app->engine_state, "team:job-1:t1");
    auto answer = testing::wait_for(stopped);
    ASSERT_TRUE(answer && !*answer);
    // The kind of failure sets a stop apart from a company without usage. Only the latter may mark
    // the company and move the turn on.
    EXPECT_EQ(answer->error().kind, TurnFailure::Stopped);
    EXPECT_EQ(answer->error().text, "Stopped");
    std::lock_guard guard(job->lock);
    EXPECT_TRUE(job->out_of_usage.empty());
    EXPECT_TRUE(job->notes.empty());
}

TEST_F(TeamTurns, a_burst_of_usage_adds_up_exactly_while_few_snapshots_go_out) {
    auto text = std::make_shared<TeamTurnText>();
    NewsSink sink = add_team_usage(team(), "worker", "t1", text);
    const auto before = fixture.emitted("team").size();
    // 500 rounds of 3 in, 2 out and 0.5 dollars give 1500, 1000 and 250. Halves add up exactly in
    // binary, so a lost update could not pass for rounding.
    for (int i = 0; i < 500; ++i) {
        sink(parsed(R"({"usage":{"in":3,"out":2,"usd":0.5}})"));
        sink(parsed(R"({"text":"x"})"));
    }
    sink(parsed(R"({"paid":true})"));
    // None of these three values is usable, so each adds nothing to its total. The report itself
    // still counts, which makes n 501 and not 500.
    sink(parsed(R"({"usage":{"in":-4,"out":1.5,"usd":"lots"}})"));
    sink(parsed(R"("not an object")"));
    const auto sent = fixture.emitted("team").size() - before;
    EXPECT_GE(sent, 1u);
    // About a thousand pieces of news led to fewer than ten events, so snapshots are held back
    // while the sums take in each report.
    EXPECT_LT(sent, 10u);
    std::lock_guard guard(job->lock);
    const RoleUsage& worker = job->roles["worker"];
    EXPECT_EQ(worker.n, 501u);
    EXPECT_EQ(worker.tin, 1500u);
    EXPECT_EQ(worker.tout, 1000u);
    EXPECT_DOUBLE_EQ(worker.usd, 250.0);
    EXPECT_EQ(job->tasks[0].tin, 1500u);
    EXPECT_DOUBLE_EQ(job->tasks[0].usd, 250.0);
    EXPECT_TRUE(job->tasks[0].paid);
    // The collected text has a lock of its own, separate from the job's.
    std::lock_guard text_guard(text->lock);
    EXPECT_EQ(text->text, std::string(500, 'x'));
}

}  // namespace
}  // namespace qv
