// The persona's models: the list offered from the model groups, the pick
// from the settings, the model commands, the one screen job slot, and the
// speed test against the stand-in Claude as the screen helper.
#include "screen/pemmo/pemmo_models.h"

#include "agents/engine_state.h"
#include "core/app.h"
#include "core/store.h"
#include "screen/pane_screen.h"
#include "screen/pemmo/speed_test.h"
#include "support/app_fixture.h"
#include "support/bare_engines.h"
#include "support/run_task.h"
#include "util/image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::run_task;
using testing::ScopedEnv;

// JSON text goes into the model list, the pick, the commands and the speed test, and the tests
// compare what comes out, often as exact written text. One fixture calls the functions on a bare
// App, a second goes through the command layer, and a third extends the first with a scripted
// helper process. Settings travel through settings.json on disk, so a test writes the file before
// it asks. The screen job slot belongs to no fixture, so a test that takes it has to give it back.
// Text that does not parse fails the test here and yields a JSON null.
json::value parsed(std::string_view text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::value();
}

// One entry a line: "id level name confirmed".
std::vector<std::string> summary(const std::vector<PemmoModel>& list) {
    // An absent level shows as "-", so a model without one differs visibly from a model with a
    // chosen level.
    std::vector<std::string> lines;
    for (const auto& model : list)
        lines.push_back(model.id + " " + model.level.value_or("-") + " " + model.name + (model.confirmed ? " yes" : " no"));
    return lines;
}

// The level cases fix a preference: "low" wherever it stands in the list, else "minimal", else the
// first entry if it is text. So ["minimal","low","high"] gives low, ["high","minimal"] gives
// minimal, ["high","xhigh"] gives high, and [3,"high"] gives none, because the search does not
// move on to the second entry.
TEST(PemmoModels, the_list_offers_claude_always_and_one_fast_model_of_each_other_company) {
    const std::string haiku = "claude|claude-haiku-5-5 - Claude Haiku 5.5 yes";
    const std::string sonnet = "claude|claude-sonnet-5-5 - Claude Sonnet 5.5 yes";
    struct Case {
        const char* what;
        const char* groups;
        std::vector<std::string> offered;
    };
    // Order matters in the expected lists: the two Claude entries, then Codex, Gemini and local,
    // whatever order the groups come in. Letter case matters too: words such as "FAST" and "FLASH"
    // match in capitals, while "sol" and "hydrogen" match only in small letters. With two Codex
    // groups the first gives the model, so spark-1 is offered and nano-2 is not. Local models are
    // the exception to one a company: each whose id or name fits is listed, with its server or
    // "local" in brackets.
    const Case cases[] = {
        {"no groups at all", "[]", {haiku, sonnet}},
        {"groups that are not an array", R"({"id":"claude"})", {haiku, sonnet}},
        {"the levels of the Claude entries",
         R"([{"id":"claude","models":[{"id":"claude-haiku-5-5","levels":["minimal","low","high"]},
                                      {"id":"claude-sonnet-5-5","levels":["high","xhigh"]}]}])",
         {"claude|claude-haiku-5-5 low Claude Haiku 5.5 yes", "claude|claude-sonnet-5-5 high Claude Sonnet 5.5 yes"}},
        {"minimal when there is no low, nothing for a first level that is not text",
         R"([{"id":"claude","models":[{"id":"claude-haiku-5-5","levels":["high","minimal"]},
                                      {"id":"claude-sonnet-5-5","levels":[3,"high"]}]}])",
         {"claude|claude-haiku-5-5 minimal Claude Haiku 5.5 yes", sonnet}},
        {"a Codex model whose name alone is fast",
         R"([{"id":"codex","models":[{"id":"gpt-6","name":"GPT-6"},{"id":"gpt-6-x","name":"GPT-6 Mini","levels":["low"]}]}])",
         {haiku, sonnet, "codex|gpt-6-x low ChatGPT GPT-6 Mini no"}},
        {"each Codex model tried on its id and name before the next",
         R"([{"id":"codex","models":[{"id":"gpt-a","name":"Quick FAST one"},{"id":"gpt-mini"}]}])",
         {haiku, sonnet, "codex|gpt-a - ChatGPT Quick FAST one no"}},
        {"no fast Codex model: the first sol one",
         R"([{"id":"codex","models":[{"id":"gpt-6"},{"id":"gpt-6.1-sol"},{"id":"gpt-7-sol"}]}])",
         {haiku, sonnet, "codex|gpt-6.1-sol - ChatGPT gpt-6.1-sol no"}},
        {"no Codex model fits", R"([{"id":"codex","models":[{"id":"gpt-6"},{"id":"gpt-SOL"}]}])", {haiku, sonnet}},
        {"a Gemini Flash id in capitals",
         R"([{"id":"gemini","models":[{"id":"gemini-hydrogen"},{"id":"Gemini-4-FLASH","name":"4 Flash"}]}])",
         {haiku, sonnet, "gemini|Gemini-4-FLASH - Gemini 4 Flash yes"}},
        {"no Flash: the hydrogen one, as written",
         R"([{"id":"gemini","models":[{"id":"gemini-HYDROGEN"},{"id":"gemini-hydrogen-2"}]}])",
         {haiku, sonnet, "gemini|gemini-hydrogen-2 - Gemini gemini-hydrogen-2 no"}},
        {"only a hydrogen in capitals", R"([{"id":"gemini","models":[{"id":"gemini-HYDROGEN"}]}])", {haiku, sonnet}},
        {"local models whose names read pictures",
         R"([{"id":"local","models":[{"id":"llava-13b","server":"LM Studio"},{"id":"m1","name":"qwen2-vl","server":"LM Studio"},
                                     {"id":"mistral-7b","server":"LM Studio"},{"id":"moondream-mini"},
                                     {"id":"gemma3-4b","name":""},{"id":"vl"}]}])",
         {haiku, sonnet, "local|llava-13b - llava-13b (LM Studio) no", "local|m1 - qwen2-vl (LM Studio) no",
          "local|moondream-mini - moondream-mini (local) no", "local|vl - vl (local) no"}},
        {"the order of offering across groups",
         R"([{"id":"local","models":[{"id":"pixtral"}]},{"id":"gemini","models":[{"id":"flash-1"}]},
             {"id":"codex","models":[{"id":"spark-1"}]},{"id":"codex","models":[{"id":"nano-2"}]}])",
         {haiku, sonnet, "codex|spark-1 - ChatGPT spark-1 no", "gemini|flash-1 - Gemini flash-1 yes",
          "local|pixtral - pixtral (local) no"}},
    };
    // The case's description goes into the failure message, since all cases share this one line.
    for (const auto& c : cases) EXPECT_EQ(summary(pemmo_model_list(parsed(c.groups))), c.offered) << c.what;
}

TEST(PemmoModels, an_entry_is_written_with_its_keys_in_order_and_a_null_level_when_absent) {
    auto list = pemmo_model_list(parsed(R"([{"id":"codex","models":[{"id":"gpt-6-mini","levels":["low"]}]}])"));
    // A fatal check, because the lines below index the list: entries 0 and 1 are the Claude models
    // and entry 2 is the Codex one.
    ASSERT_EQ(list.size(), 3u);
    // Comparing written text fixes the order of the keys as well as their values, and shows that a
    // missing level is written as null rather than left out.
    EXPECT_EQ(write_json(pemmo_model_json(list[0])),
              R"({"id":"claude|claude-haiku-5-5","kind":"claude","model":"claude-haiku-5-5","level":null,)"
              R"("name":"Claude Haiku 5.5","confirmed":true,"note":"Anthropic's fastest, the usual pick"})");
    EXPECT_EQ(write_json(pemmo_model_json(list[2])),
              R"({"id":"codex|gpt-6-mini","kind":"codex","model":"gpt-6-mini","level":"low","name":"ChatGPT gpt-6-mini",)"
              R"("confirmed":false,"note":"Not confirmed as the fastest or as taking pictures: run the speed test"})");
}

// Works on an App built straight over a bare store and engines, with no command layer between, so
// tests can call the functions and look into the engine state.
class PemmoModelsApp : public ::testing::Test {
protected:
    void set_settings(std::string_view text) {
        // The stream is a temporary, so the file is flushed and closed when the statement ends,
        // before the app can read it. Each call replaces the whole file.
        std::ofstream(bare.data.path() / "settings.json") << text;
    }
    void set_groups(std::string_view text) {
        // The groups are shared state of the app, so they are replaced under their own lock.
        std::lock_guard guard(app->model_groups_lock);
        app->model_groups = parsed(text);
    }
    std::string settings() { return testing::read_text(bare.data.path() / "settings.json"); }
    bool warm() {
        // The warm-up has no result of its own, so this wrapper returns true. An empty result from
        // run_task then means that the warm-up did not finish. The app comes in as a parameter,
        // not a capture, so the coroutine holds its own reference to it.
        auto warming = [](std::shared_ptr<App> app) -> asio::awaitable<bool> {
            co_await warm_screen_helper(std::move(app));
            co_return true;
        };
        return run_task(bare.runtime, warming(app)).has_value();
    }

    // Must stay above the app: the app's initialiser reads the store and engines from here, and
    // members are destroyed in reverse order, so the fixture lets go of the app first.
    testing::BareEngines bare;
    std::shared_ptr<App> app = [this] {
        auto made = std::make_shared<App>(bare.store);
        // The app and the test share one engine state, which lets a test see the helper that the
        // app started.
        made->engine_state = bare.engines;
        return made;
    }();
};

// A choice that is "auto", empty or not text (the 5 below) passes the decision to the winner, and
// an empty or missing winner passes it to Haiku. A real choice beats the winner.
TEST_F(PemmoModelsApp, the_pick_follows_the_choice_then_the_winner_then_haiku) {
    const char* groups = R"([{"id":"claude","models":[{"id":"claude-haiku-5-5","levels":["low","high"]}]},
                             {"id":"codex","models":[{"id":"gpt-6-mini"}]}])";
    struct Case {
        const char* settings;
        const char* pick;
    };
    const std::string haiku = R"({"id":"claude|claude-haiku-5-5","kind":"claude","model":"claude-haiku-5-5","level":"low",)"
                              R"("name":"Claude Haiku 5.5","confirmed":true,"note":"Anthropic's fastest, the usual pick"})";
    // An id that is not offered is still used, split at its first bar: "local|gone|model" becomes
    // kind "local" and model "gone|model", with the model as its name and an empty note. An id
    // with no bar keeps its text as the id but runs Claude Haiku, with the level taken from the
    // groups.
    const Case cases[] = {
        {"{}", haiku.c_str()},
        {R"({"pemmo_model":"auto","pemmo_winner":""})", haiku.c_str()},
        {R"({"pemmo_model":5,"pemmo_winner":"codex|gpt-6-mini"})",
         R"({"id":"codex|gpt-6-mini","kind":"codex","model":"gpt-6-mini","level":null,"name":"ChatGPT gpt-6-mini",)"
         R"("confirmed":false,"note":"Not confirmed as the fastest or as taking pictures: run the speed test"})"},
        {R"({"pemmo_model":"claude|claude-haiku-5-5","pemmo_winner":"codex|gpt-6-mini"})", haiku.c_str()},
        {R"({"pemmo_model":"codex|gpt-old"})",
         R"({"id":"codex|gpt-old","kind":"codex","model":"gpt-old","level":null,"name":"gpt-old","confirmed":false,"note":""})"},
        {R"({"pemmo_model":"","pemmo_winner":"local|gone|model"})",
         R"({"id":"local|gone|model","kind":"local","model":"gone|model","level":null,"name":"gone|model",)"
         R"("confirmed":false,"note":""})"},
        {R"({"pemmo_model":"no bar"})",
         R"({"id":"no bar","kind":"claude","model":"claude-haiku-5-5","level":"low","name":"claude-haiku-5-5",)"
         R"("confirmed":false,"note":""})"},
    };
    set_groups(groups);
    for (const auto& c : cases) {
        // The groups stay the same while the settings file changes under the same app, so this
        // also shows that each pick reads the settings again.
        set_settings(c.settings);
        EXPECT_EQ(write_json(pemmo_model_json(pemmo_model_pick(*app))), c.pick) << c.settings;
    }
}

TEST_F(PemmoModelsApp, the_groups_come_from_the_cache_else_the_models_store) {
    // With neither a cache nor a file the answer is an empty array, not null.
    EXPECT_EQ(write_json(read_persona_groups(*app)), "[]");
    std::ofstream(bare.data.path() / "models.json") << R"([{"id":"codex","models":[{"id":"gpt-6-lite"}]}])";
    // The file adds one Codex model to the two Claude entries, hence three.
    EXPECT_EQ(pemmo_model_list(read_persona_groups(*app)).size(), 3u);
    // An empty array still counts as a filled cache. It hides the file's Codex model, and the list
    // falls from three to two.
    set_groups("[]");
    EXPECT_EQ(pemmo_model_list(read_persona_groups(*app)).size(), 2u) << "the cache wins over the file";
}

TEST_F(PemmoModelsApp, the_warm_up_prepares_the_helper_for_the_pick_and_counts_its_start) {
    set_settings(R"({"pemmo_model":"claude|claude-sonnet-5-5"})");
    // Asking for the models must not start a helper by itself, so the count is still zero here.
    EXPECT_EQ(pemmo_models_answer(*app).at("starts"), 0);
    ASSERT_TRUE(warm());
    {
        // The inner block ends the lock before the second warm-up, so the test does not hold it
        // while the app works with the helper.
        std::lock_guard guard(bare.engines->screen_helper_lock);
        ASSERT_TRUE(bare.engines->screen_helper);
    }
    EXPECT_NE(bare.claude_home.record().find("claude-sonnet-5-5"), std::string::npos);
    ASSERT_TRUE(warm());
    EXPECT_EQ(pemmo_models_answer(*app).at("starts"), 1) << "the second warm-up reuses the helper";
}

TEST(PemmoModels, the_point_of_a_line_is_that_of_its_first_pointing_command) {
    using Point = std::optional<std::pair<std::int32_t, std::int32_t>>;
    struct Case {
        const char* line;
        Point point;
    };
    // Numbers may stand in brackets with a comma or bare, with or without a label. "point" and
    // "drag" carry numbers but give no point. A first command that does not point gives none
    // either, even when a click follows: "press enter" and then "click 3 4" yields nothing.
    const Case cases[] = {
        {"click(1040, 620)", std::pair{1040, 620}},
        {R"(click 410 220 "Save")", std::pair{410, 220}},
        {R"(double 5 6 "report.pdf")", std::pair{5, 6}},
        {"move 7 8", std::pair{7, 8}},
        {R"(point 1100 650 "Save")", std::nullopt},
        {"drag 1 2 3 4", std::nullopt},
        {R"(type "hello")", std::nullopt},
        {"I would click the Save button", std::nullopt},
        {"", std::nullopt},
        {"click 1 2\nclick 3 4", std::pair{1, 2}},
        {"press enter\nclick 3 4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(first_action_point(c.line), c.point) << c.line;
}

TEST(PemmoModels, the_screen_job_slot_lets_one_job_run_and_is_free_again_after_it) {
    // The permit frees the slot when it is destroyed, so it has to be kept in a variable for as
    // long as the job runs.
    auto first = try_take_screen_job_slot();
    ASSERT_TRUE(first);
    EXPECT_FALSE(try_take_screen_job_slot()) << "a second job is refused, not queued";
    auto moved = std::move(*first);
    // Destroys the permit that was moved from. If that one still released the slot, the next line
    // would get a second permit while the first job runs.
    first.reset();
    EXPECT_FALSE(try_take_screen_job_slot()) << "a moved permit still holds the slot";
    { auto gone = std::move(moved); }
    // This permit is a temporary and goes at the end of the statement, which leaves the slot free
    // for the tests that follow.
    EXPECT_TRUE(try_take_screen_job_slot());
}

// The model commands as the pages call them.
class PemmoModelsCommands : public ::testing::Test {
protected:
    std::string settings() { return testing::read_text(fixture.data() / "settings.json"); }
    void write_settings(std::string_view text) { std::ofstream(fixture.data() / "settings.json") << text; }

    testing::AppFixture fixture;
};

TEST_F(PemmoModelsCommands, the_answer_holds_the_offer_the_choice_the_winner_and_what_is_used) {
    // No choice is written, only a winner and results, so the pick must read "auto" while the
    // model in use comes from the winner.
    write_settings(R"({"pemmo_winner":"claude|claude-sonnet-5-5","pemmo_results":{"best":"claude|claude-sonnet-5-5"}})");
    auto answer = parsed(fixture.answer_text("pemmo_models"));
    ASSERT_TRUE(answer.is_object()) << answer;
    std::vector<std::string> keys;
    for (const auto& member : answer.get_object()) keys.emplace_back(member.key());
    // The keys are collected in the order they are written, so a reordered answer fails here as
    // well as a missing key.
    EXPECT_EQ(keys, (std::vector<std::string>{"offered", "pick", "winner", "uses", "last", "starts"}));
    EXPECT_EQ(answer.at("offered").as_array().size(), 2u);
    EXPECT_EQ(answer.at("pick"), "auto");
    EXPECT_EQ(answer.at("winner"), "claude|claude-sonnet-5-5");
    EXPECT_EQ(answer.at("uses").at("id"), "claude|claude-sonnet-5-5") << "auto uses the winner";
    // The stored results come back unchanged, even when they hold only a part of what a real run
    // would write.
    EXPECT_EQ(write_json(answer.at("last")), R"({"best":"claude|claude-sonnet-5-5"})");
    EXPECT_EQ(answer.at("starts"), 0);
}

TEST_F(PemmoModelsCommands, a_choice_is_stored_only_when_offered_or_auto) {
    write_settings(R"({"zoom":2})");
    // No model groups are set up here, so only the two Claude models and "auto" can be chosen.
    EXPECT_EQ(fixture.error_of("pemmo_set_model", json::object{{"id", "codex|gpt-6"}}), "That model is not in Pemmo's list");
    // The exact text is compared, so even a rewrite with the same values but other spacing would
    // show.
    EXPECT_EQ(settings(), R"({"zoom":2})") << "nothing stored";

    auto chosen = parsed(fixture.answer_text("pemmo_set_model", json::object{{"id", "claude|claude-sonnet-5-5"}}));
    EXPECT_EQ(chosen.at("pick"), "claude|claude-sonnet-5-5");
    EXPECT_EQ(chosen.at("uses").at("name"), "Claude Sonnet 5.5");

    auto back = parsed(fixture.answer_text("pemmo_set_model", json::object{{"id", "auto"}}));
    EXPECT_EQ(back.at("pick"), "auto");
    // With no winner stored, "auto" ends at Haiku.
    EXPECT_EQ(back.at("uses").at("id"), "claude|claude-haiku-5-5");
    // Going back to automatic stores the word "auto" over the old choice instead of removing the
    // key.
    EXPECT_NE(settings().find(R"("pemmo_model":"auto")"), std::string::npos);
    EXPECT_NE(settings().find(R"("zoom":2)"), std::string::npos) << "the other settings stay";

    EXPECT_EQ(fixture.error_of("pemmo_set_model", json::object{{"id", 5}}),
              "invalid args `id` for command `pemmo_set_model`: invalid type: integer `5`, expected a string");
}

TEST_F(PemmoModelsCommands, the_best_is_taken_only_after_a_speed_test_even_when_no_longer_offered) {
    EXPECT_EQ(fixture.error_of("pemmo_use_best"), "Run the speed test first");
    // This winner is not in the list. Taking the best copies it to the choice without the check
    // that a choice by id goes through, and its name then comes from the id: "codex|gpt-gone"
    // gives "gpt-gone".
    write_settings(R"({"pemmo_winner":"codex|gpt-gone"})");
    auto best = parsed(fixture.answer_text("pemmo_use_best"));
    EXPECT_EQ(best.at("pick"), "codex|gpt-gone");
    EXPECT_EQ(best.at("uses").at("name"), "gpt-gone");
    // Overwriting the file drops the choice that the command has just stored and leaves the
    // winner.
    write_settings(R"({"pemmo_winner":"codex|gpt-gone"})");
    EXPECT_EQ(parsed(fixture.answer_text("pemmo_models")).at("pick"), "auto") << "a deleted choice reads as auto";
}

TEST_F(PemmoModelsCommands, a_choice_that_cannot_be_saved_gives_the_stores_sentence) {
    // A directory under the settings file's name makes the save fail without any change of
    // permissions.
    fs::create_directories(fixture.data() / "settings.json");
    const std::string error = fixture.error_of("pemmo_set_model", json::object{{"id", "auto"}});
    EXPECT_TRUE(error.starts_with("Could not save: ")) << error;
}

TEST_F(PemmoModelsCommands, the_plan_counts_the_listed_models_and_a_run_needs_one) {
    // The unknown id is dropped and the repeated one is kept twice, so the plan has 2 models, and
    // 2 times 5 tasks gives 10 messages.
    json::array ids{"claude|claude-sonnet-5-5", "codex|gpt-none", "claude|claude-sonnet-5-5"};
    EXPECT_EQ(fixture.answer_text("pemmo_test_plan", json::object{{"ids", ids}}),
              R"({"models":2,"tasks":5,"messages":10,"names":["Claude Sonnet 5.5","Claude Sonnet 5.5"]})");
    EXPECT_EQ(fixture.answer_text("pemmo_test_plan", json::object{{"ids", json::array{"claude|claude-haiku-5-5", "x"}}}),
              R"({"models":1,"tasks":5,"messages":5,"names":["Claude Haiku 5.5"]})");
    EXPECT_EQ(fixture.error_of("pemmo_test_run", json::object{{"ids", json::array{"codex|gpt-none"}}}),
              "Pick at least one model to test");
    // Neither the plans nor the refused run may create the settings file.
    EXPECT_FALSE(fs::exists(fixture.data() / "settings.json")) << "nothing stored";
    // A single id as plain text is refused as a wrong type and is not read as a list of one.
    EXPECT_EQ(fixture.error_of("pemmo_test_run", json::object{{"ids", "claude|claude-haiku-5-5"}}),
              "invalid args `ids` for command `pemmo_test_run`: invalid type: string \"claude|claude-haiku-5-5\", "
              "expected a sequence");
}

TEST(PemmoModelsWarmUp, switching_a_pane_on_outside_a_test_run_readies_the_helper_for_the_pick) {
    testing::FakeClaudeHome claude_home;
    testing::AppFixture fixture(false);
    std::ofstream(fixture.data() / "settings.json") << R"({"pemmo_model":"claude|claude-sonnet-5-5"})";
    const std::string pane = "warm-up pane";
    auto answer = fixture.answer_text("screen_set", json::object{{"pane", pane}, {"on", true}, {"mode", "dry"}});
    EXPECT_NE(answer.find(R"("on":true)"), std::string::npos) << answer;
    // The command's answer does not wait for the warm-up, so the count is polled until it reaches
    // 1.
    EXPECT_TRUE(testing::eventually(
        [&] { return parsed(fixture.answer_text("pemmo_models")).at("starts") == 1; }));
    // The child writes down how it was started once it runs.
    EXPECT_TRUE(testing::eventually([&] {
        const std::string record = claude_home.record();
        return record.find("claude-sonnet-5-5") != std::string::npos &&
               record.find("You are Pemmo, a screen helper.") != std::string::npos;
    }));
    // Pane screens are removed by name alone, without the app, so they do not end with the
    // fixture. Removing this one keeps it away from later tests.
    remove_pane_screen(pane);
}

// The speed test with the stand-in Claude as the screen helper, its steps
// scripted one per call across every model.
class PemmoModelsSpeedTest : public PemmoModelsApp {
protected:
    void script(std::string_view steps) {
        std::ofstream(m_script) << R"({"steps": )" << steps << "}";
    }
    std::expected<json::object, std::string> run(std::vector<std::string> ids) {
        // Five tasks that each may wait out the call limit.
        auto ran = run_task(bare.runtime, run_model_speed_test(app, std::move(ids)), std::chrono::seconds(60));
        // A run that timed out becomes an ordinary error with its own text, so a test that checks
        // the answer prints it like any other failure.
        if (!ran) return std::unexpected(std::string("<did not finish>"));
        return std::move(*ran);
    }
    // The turns the helper was asked, in order.
    std::vector<std::string> turns() {
        // Each line of the file is one JSON string, and other lines are skipped. If the file is
        // missing, the loop does not run and the list is empty, which is how a test sees that no
        // model was asked.
        std::vector<std::string> found;
        std::ifstream file(m_script.string() + ".turns");
        for (std::string line; std::getline(file, line);)
            if (auto text = parse_json(line); text && text->is_string()) found.emplace_back(text->get_string());
        return found;
    }
    // Read from the settings file and not from the command's answer, so it shows what was really
    // stored.
    json::value results() { return parsed(settings()).at("pemmo_results"); }

    const std::string haiku = "claude|claude-haiku-5-5";
    const std::string sonnet = "claude|claude-sonnet-5-5";

private:
    // Has to stand before the environment variable below, which is built from this path. The base
    // class is built earlier still, so the home directory already exists.
    fs::path m_script = bare.claude_home.home.path() / "pemmo.json";
    ScopedEnv m_pemmo{"FAKE_CLAUDE_PEMMO", m_script.c_str()};
};

TEST_F(PemmoModelsSpeedTest, a_click_is_a_hit_only_inside_its_box_edges_included) {
    // One reply for each of the five tasks. The first comes in two pieces that join to
    // "click(1040, 620)" and hits. The second clicks at x 19 and misses, "point" is no click, the
    // fourth hits although it speaks first, and plain prose gives no click. That makes 2 right.
    script(R"js([{"pieces": ["click(10", "40, 620)"]},
               {"pieces": ["click 19 300 \"Privacy\""]},
               {"pieces": ["point 500 370 \"the search box\""]},
               {"pieces": ["say \"Signing in\"\nclick 1240 140 \"Sign in\""]},
               {"pieces": ["The file is in the third row."]}])js");
    auto answer = run({haiku});
    ASSERT_TRUE(answer) << answer.error();
    // The only model tested wins although it is not perfect. The choice stays "auto", because a
    // run stores the winner and does not pick it.
    EXPECT_EQ(answer->at("winner"), json::value(haiku));
    EXPECT_EQ(answer->at("pick"), "auto");
    auto rows = results().at("rows");
    ASSERT_EQ(rows.as_array().size(), 1u);
    const auto& row = rows.as_array()[0];
    EXPECT_EQ(write_json(row.at("ok")), "[true,false,false,true,false]");
    EXPECT_EQ(row.at("right"), 2);
    EXPECT_EQ(row.at("name"), "Claude Haiku 5.5");
    // Real times vary from run to run, so only their relation is checked: a whole call takes at
    // least as long as its first line.
    EXPECT_GE(row.at("totalMs").to_number<std::uint64_t>(), row.at("firstMs").to_number<std::uint64_t>());
    EXPECT_EQ(results().at("best"), json::value(haiku));
    EXPECT_EQ(results().at("perfect"), false);
    // The answer and the settings file have to carry the same results.
    EXPECT_EQ(write_json(answer->at("last")), write_json(results()));

    const std::vector<std::string> asked = turns();
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0], "NEW TASK, forget any earlier screen. Task 1: Click the Save button.");
    EXPECT_EQ(asked[4], "NEW TASK, forget any earlier screen. Task 5: Open the file named report.pdf.");
    EXPECT_TRUE(try_take_screen_job_slot()) << "the slot is free after the run";
}

TEST_F(PemmoModelsSpeedTest, a_model_that_never_answered_does_not_win_a_tie_and_keeps_zero_times) {
    std::string steps = "[";
    // Each failing step ends with a comma, so the second loop puts one before each of its steps
    // except the first. The result is a valid array of ten: the first five go to Haiku and the
    // last five to Sonnet.
    for (int t = 0; t < 5; ++t) steps += R"({"fail": "The model is not there"},)";
    for (int t = 0; t < 5; ++t) steps += std::string(t ? "," : "") + R"({"pieces": ["click 1 1 \"nothing\""]})";
    script(steps + "]");
    auto answer = run({haiku, sonnet});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("winner"), json::value(sonnet)) << "the model that answered wins the tie at no hits";
    auto rows = results().at("rows").as_array();
    ASSERT_EQ(rows.size(), 2u);
    // Zero times would look like the fastest model, so the winner cannot be judged by time alone.
    // The row has no key for whether the model answered.
    EXPECT_EQ(write_json(rows[0]),
              R"({"id":"claude|claude-haiku-5-5","name":"Claude Haiku 5.5","ok":[false,false,false,false,false],)"
              R"("right":0,"firstMs":0,"totalMs":0})");
    EXPECT_EQ(rows[1].at("right"), 0);
    EXPECT_EQ(results().at("best"), json::value(sonnet));
    EXPECT_EQ(results().at("perfect"), false);
}

TEST_F(PemmoModelsSpeedTest, a_stalled_call_is_stopped_by_its_pane_and_counts_as_a_miss) {
    // Long enough for the stand-in to start and hear its task on a busy machine.
    ScopedEnv limit("QUORVANE_TEST_SPEED_CALL_MS", "4000");
    // The piece already holds both numbers, but its line is never completed. The call must count
    // as a miss with zero times, not as a click at 1100, 650. Five tasks at 4000 ms each take
    // about 20 seconds, within the 60 that a run may use.
    script(R"([{"pieces": ["click 1100 650 \"Sa"], "stall": true}])");
    auto answer = run({haiku});
    ASSERT_TRUE(answer) << answer.error();
    auto rows = results().at("rows").as_array();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(write_json(rows[0].at("ok")), "[false,false,false,false,false]");
    EXPECT_EQ(rows[0].at("firstMs"), 0);
    EXPECT_EQ(rows[0].at("totalMs"), 0);
    EXPECT_EQ(turns().size(), 5u) << "every task was asked";
    // Each stop ends the helper, so each later task starts a new one.
    EXPECT_EQ(answer->at("starts"), 5);
    EXPECT_EQ(results().at("best"), json::value(haiku)) << "the only row wins";
}

TEST_F(PemmoModelsSpeedTest, a_second_screen_job_is_refused_and_nothing_is_stored) {
    set_settings(R"({"pemmo_winner":"claude|claude-sonnet-5-5"})");
    // A working script is in place, so a run that wrongly went ahead would ask the model and leave
    // its turns behind.
    script(R"([{"pieces": ["click 1040 620 \"Save\""]}])");
    {
        // Stands for a job in another chat. The block gives the slot back before the second run
        // below.
        auto held = try_take_screen_job_slot();
        ASSERT_TRUE(held);
        auto refused = run({haiku});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Pemmo is already working in another chat. Stop it there first.");
    }
    EXPECT_EQ(settings(), R"({"pemmo_winner":"claude|claude-sonnet-5-5"})");
    EXPECT_TRUE(turns().empty()) << "no model was asked";
    // The slot is free again, so the refusal now has another reason: no id in the list is offered.
    auto refused = run({"codex|gpt-none"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Pick at least one model to test");
}

TEST(PemmoModels, the_winner_has_the_most_hits_then_answered_then_the_soonest_line_then_the_shortest_calls) {
    auto row = [](std::string id, int right, bool answered, std::uint64_t first, std::uint64_t total) {
        SpeedTestRow made{.id = std::move(id), .first_ms = first, .total_ms = total, .answered = answered};
        // Sets the first hits to true and the others to false: a right of 2 gives true, true,
        // false, false, false.
        for (int t = 0; t < 5; ++t) made.hits.push_back(t < right);
        return made;
    };
    struct Case {
        const char* what;
        std::vector<SpeedTestRow> rows;
        const char* winner;
    };
    // Each case is decided by one rule while the later values favour the other row or are equal.
    // In the first, 3 hits at 900 ms beat 2 hits at 10 ms. In the fifth, "broken" has times of 0
    // and would win on speed, so having answered has to be compared before the times.
    const Case cases[] = {
        {"more hits beat speed", {row("a", 2, true, 10, 20), row("b", 3, true, 900, 900)}, "b"},
        {"a soonest first line", {row("a", 3, true, 500, 600), row("b", 3, true, 400, 900)}, "b"},
        {"equal first lines, shorter calls", {row("a", 3, true, 400, 900), row("b", 3, true, 400, 800)}, "b"},
        {"a full tie keeps the earlier", {row("a", 3, true, 400, 800), row("b", 3, true, 400, 800)}, "a"},
        {"all calls failed loses the tie at nothing right",
         {row("broken", 0, false, 0, 0), row("slow", 0, true, 9000, 9000)}, "slow"},
        {"only broken rows: the earlier", {row("a", 0, false, 0, 0), row("b", 0, false, 0, 0)}, "a"},
    };
    // The winner comes back as an index into the rows, and a full tie gives the lower one.
    for (const auto& c : cases) EXPECT_EQ(c.rows[speed_test_winner(c.rows)].id, c.winner) << c.what;
}

TEST(PemmoModels, the_built_in_screens_are_1280_by_720_and_the_tasks_name_them) {
    // The tasks are held as JSON text, so the test first proves that it parses to an array, which
    // the loop below relies on.
    auto tasks = parse_json(speed_test_tasks());
    ASSERT_TRUE(tasks && tasks->is_array());
    EXPECT_EQ(tasks->as_array().size(), 5u);
    for (const auto& task : tasks->as_array()) {
        auto png = speed_test_picture(task.at("image").as_string());
        ASSERT_TRUE(png) << task;
        // The picture is decoded in full, so a damaged file fails here as well as one of the wrong
        // size. The size matters because clicks are given in pixels of this screen.
        auto decoded = decode_png(*png);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->width, 1280u);
        EXPECT_EQ(decoded->height, 720u);
    }
    // An unknown name gives an empty result, not some default picture.
    EXPECT_FALSE(speed_test_picture("index.html")) << "only the three screens are found by name";
}

}  // namespace
}  // namespace qv
