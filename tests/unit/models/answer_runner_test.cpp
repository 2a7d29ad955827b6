// Who answers and who pays: the answer runner's choices against the
// stand-in Claude Code program, with keys in a keeper held in memory.
#include "models/answer_runner.h"

#include "commands/chat_list_commands.h"
#include "core/keys.h"
#include "core/store.h"
#include "core/usage_book.h"

#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/fake_secret_store.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

Message user(std::string text) {
    return Message{.role = "user", .text = std::move(text)};
}

const std::string kLimitText = "You hit your usage limit";
const std::string kLimitScenario = "scenario:fail:You%20hit%20your%20usage%20limit";

class AnswerRunner : public ::testing::Test {
public:
    AnswerRunner() : app(fixture.app().state<App>()) { use_secret_store_for_tests(keeper); }
    ~AnswerRunner() override { use_secret_store_for_tests(nullptr); }

    struct Answer {
        json::object end;
        std::vector<json::value> news;
    };

    Answer ask(Pick pick, std::vector<Message> messages, bool use_key = false,
               std::optional<std::string> folder = std::nullopt) {
        auto news = std::make_shared<std::vector<json::value>>();
        auto lock = std::make_shared<std::mutex>();
        AnswerRequest request{.messages = std::move(messages),
                              .folder = std::move(folder),
                              .app = app,
                              .reply =
                                  [news, lock](json::value envelope) {
                                      std::lock_guard guard(*lock);
                                      EXPECT_EQ(envelope.at("pane"), "p1");
                                      news->push_back(envelope.at("news"));
                                  },
                              .pane = "p1",
                              .pick = std::move(pick),
                              .use_key = use_key};
        auto end = testing::run_task(fixture.app().runtime(), run_answer(std::move(request)));
        std::lock_guard guard(*lock);
        return Answer{end.value_or(json::object{{"error", "<no end>"}}), *news};
    }

    void settings(json::object value) {
        ASSERT_TRUE(save_store_file_locked(*app->store, "settings", value));
    }
    void spent(std::string_view kind, double usd) {
        record_usage(*app->store, "api", kind, "some-model", CallUsage{.usd = usd});
    }
    std::string picked_folder() {
        fs::create_directories(home.home / "work");
        auto remembered = remember_folder(*app->store, (home.home / "work").string());
        EXPECT_TRUE(remembered) << (remembered ? "" : remembered.error());
        return remembered ? *remembered : std::string();
    }

    static Pick claude() { return Pick{.kind = "claude", .model = "claude-sonnet-4-6"}; }
    static Pick codex(std::string model = "gpt-6.1-sol") { return Pick{.kind = "codex", .model = std::move(model)}; }

    testing::FakeClaudeHome home;
    testing::AppFixture fixture;
    std::shared_ptr<App> app;
    std::shared_ptr<testing::MemorySecretStore> keeper = std::make_shared<testing::MemorySecretStore>();
};

bool first_is_paid(const std::vector<json::value>& news) {
    return !news.empty() && news.front() == json::value(json::object{{"paid", true}});
}

TEST_F(AnswerRunner, claude_runs_on_the_plan_and_books_its_usage_as_plan) {
    auto answer = ask(claude(), {user("hi")});
    EXPECT_EQ(answer.end, json::object{});
    EXPECT_FALSE(first_is_paid(answer.news));
    auto rows = usage_this_month(*app->store);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("from"), "plan");
    EXPECT_EQ(rows[0].at("kind"), "claude");
    EXPECT_EQ(rows[0].at("model"), "claude-sonnet-4-6");
    EXPECT_TRUE(home.starts().at(0).at("key").is_null());
}

TEST_F(AnswerRunner, a_saved_claude_key_pays_unless_the_setting_says_no) {
    ASSERT_TRUE(save_api_key(*app->store, "claude", "sk-ant-test-5678"));
    auto on_key = ask(claude(), {user("hi")});
    EXPECT_EQ(on_key.end, json::object{});
    EXPECT_TRUE(first_is_paid(on_key.news));
    EXPECT_EQ(home.starts().back().at("key"), "sk-ant-test-5678");

    settings(json::object{{"claude_key", false}});
    auto on_plan = ask(claude(), {user("hi")});
    EXPECT_EQ(on_plan.end, json::object{});
    EXPECT_FALSE(first_is_paid(on_plan.news));
    EXPECT_TRUE(home.starts().back().at("key").is_null());
}

TEST_F(AnswerRunner, a_turn_stopped_by_the_monthly_budget_books_the_tokens_it_used) {
    ASSERT_TRUE(save_api_key(*app->store, "claude", "sk-ant-test-5678"));
    auto answer = ask(claude(), {user("scenario:budget")});
    EXPECT_EQ(answer.end.at("error"), json::value(limit_reached_text("Claude", 20)));
    auto rows = usage_this_month(*app->store);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("from"), "api");
    EXPECT_EQ(rows[0].at("in").to_number<std::int64_t>(), 1500);
    EXPECT_EQ(rows[0].at("out").to_number<std::int64_t>(), 80);
    EXPECT_NEAR(rows[0].at("usd").to_number<double>(), 0.0412, 1e-9);
}

TEST_F(AnswerRunner, a_claude_agent_error_on_the_key_shows_no_key) {
    ASSERT_TRUE(save_api_key(*app->store, "claude", "sk-ant-secret-9999"));
    auto answer = ask(claude(), {user("scenario:exit")});
    EXPECT_EQ(answer.end, (json::object{{"error", "Claude on your API key stopped: the agent failed with key [key]"}}));
}

TEST_F(AnswerRunner, payment_choices_end_with_their_records) {
    struct Case {
        std::string name;
        std::function<void(AnswerRunner&)> prepare;
        Pick pick;
        bool use_key;
        bool with_folder;
        json::object end;
        bool paid;
    };
    const std::string chatgpt_limit =
        "Your ChatGPT API limit for this month ($20) is reached. You can change it on the Usage and keys page.";
    auto codex_key = [](AnswerRunner& t) { ASSERT_TRUE(save_api_key(*t.app->store, "codex", "sk-proj-abcdef")); };
    const std::vector<Case> cases = {
        {"claude key asked for, none saved", nullptr, claude(), true, false,
         {{"error", "No API key saved for this company"}, {"out", true}}, false},
        {"codex key asked for, none saved", nullptr, codex(), true, false,
         {{"error", "No API key saved for this company"}}, false},
        {"local with useKey", nullptr, {.kind = "local", .model = "llama"}, true, false,
         {{"error", "No API key saved for this company"}}, false},
        {"auto with useKey", nullptr, {.kind = "auto", .model = "auto"}, true, false,
         {{"error", "No API key saved for this company"}}, false},
        {"codex limit spent exactly",
         [&](AnswerRunner& t) {
             codex_key(t);
             t.spent("codex", 20.0);
         },
         codex(), true, true, {{"error", chatgpt_limit}, {"out", true}}, false},
        {"codex limit of zero",
         [&](AnswerRunner& t) {
             codex_key(t);
             t.settings(json::object{{"backup", json::object{{"caps", json::object{{"codex", 0}}}}}});
         },
         codex(), true, true,
         {{"error", "Your ChatGPT API limit for this month ($0) is reached. You can change it on the Usage and keys page."},
          {"out", true}},
         false},
        {"codex model without a price",
         [&](AnswerRunner& t) { codex_key(t); }, codex("mystery-1"), true, true,
         {{"error", "Quorvane does not know what mystery-1 costs on an API key, so it could not keep your monthly "
                    "limit. Pick another ChatGPT model."},
          {"out", true}},
         false},
        {"codex just under the limit runs on the key",
         [&](AnswerRunner& t) {
             codex_key(t);
             t.spent("codex", 19.99);
         },
         codex(), true, true,
         {{"error", "ChatGPT on your API key stopped: Codex is not installed on this computer"}}, true},
        {"claude limit reached before the answer",
         [&](AnswerRunner& t) {
             ASSERT_TRUE(save_api_key(*t.app->store, "claude", "sk-ant-1"));
             t.spent("claude", 25.0);
         },
         claude(), false, false,
         {{"error", "Your Claude API limit for this month ($20) is reached. You can change it on the Usage and keys "
                    "page."},
          {"out", true}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerRunner& t = *this;
        std::ignore = std::remove((fixture.data() / "usage.json").c_str());
        std::ignore = std::remove((fixture.data() / "keys.json").c_str());
        std::ignore = std::remove((fixture.data() / "settings.json").c_str());
        keeper->set_secret(std::nullopt);
        if (c.prepare) c.prepare(t);
        std::optional<std::string> folder;
        if (c.with_folder) folder = picked_folder();
        auto answer = ask(c.pick, {user("hi")}, c.use_key, folder);
        EXPECT_EQ(write_json(answer.end), write_json(c.end));
        EXPECT_EQ(first_is_paid(answer.news), c.paid);
    }
}

TEST_F(AnswerRunner, a_plan_out_of_usage_offers_the_key_or_moves_to_it) {
    auto plain = ask(claude(), {user(kLimitScenario)});
    EXPECT_EQ(plain.end, (json::object{{"error", kLimitText}, {"out", true}}));

    ASSERT_TRUE(save_api_key(*app->store, "claude", "sk-ant-test-4321"));
    settings(json::object{{"claude_key", false}});
    auto offered = ask(claude(), {user(kLimitScenario)});
    EXPECT_EQ(offered.end, (json::object{{"error", kLimitText}, {"out", true}, {"canPay", true}}));

    settings(json::object{{"claude_key", false}, {"backup", json::object{{"auto", true}}}});
    auto moved = ask(claude(), {user(kLimitScenario)});
    EXPECT_EQ(moved.end, (json::object{{"error", "Claude on your API key stopped: " + kLimitText}}));
    EXPECT_TRUE(std::any_of(moved.news.begin(), moved.news.end(),
                            [](const json::value& v) { return v == json::value(json::object{{"paid", true}}); }));
    EXPECT_EQ(home.starts().back().at("key"), "sk-ant-test-4321");
}

TEST_F(AnswerRunner, the_checks_before_any_engine_end_the_answer) {
    EXPECT_EQ(ask(claude(), {user("hi")}, false, "/not/picked").end,
              (json::object{{"error", "Pick that folder again"}}));

    Message gone = user("look");
    gone.files.push_back(Attached{.name = "a.png", .image = "image/png", .path = (fixture.data() / "pictures/x.png").string()});
    EXPECT_EQ(ask(claude(), {gone}).end, (json::object{{"error", "A picture in this chat is not there any more"}}));

    Message outside = user("look");
    const auto elsewhere = home.home / "x.png";
    std::ofstream(elsewhere) << "png";
    outside.made.push_back(Attached{.name = "x.png", .image = "image/png", .path = elsewhere.string()});
    EXPECT_EQ(ask(claude(), {outside}).end, (json::object{{"error", "A picture in this chat is not there any more"}}));

    {
        std::lock_guard guard(app->model_groups_lock);
        app->model_groups = json::array{json::object{
            {"id", "claude"},
            {"models", json::array{json::object{{"id", "claude-sonnet-4-6"}, {"levels", json::array{"low", "high"}}}}}}};
    }
    EXPECT_EQ(ask({.kind = "claude", .model = "claude-old"}, {user("hi")}).end,
              (json::object{{"error", "That model is not available any more. Pick another one."}}));
    EXPECT_EQ(ask({.kind = "claude", .model = "claude-sonnet-4-6", .level = "max"}, {user("hi")}).end,
              (json::object{{"error", "That model is not available any more. Pick another one."}}));
    EXPECT_EQ(ask({.kind = "claude", .model = "claude-sonnet-4-6", .level = "high"}, {user("hi")}).end,
              json::object{});
    EXPECT_TRUE(home.turn_texts().size() == 1u);
}

// What the listed groups say about a pick before anything runs.
TEST_F(AnswerRunner, the_model_list_refuses_a_pick_with_the_groups_own_reason) {
    struct Case {
        const char* name;
        const char* groups;
        Pick pick;
        json::object end;
    };
    const json::object gone{{"error", std::string(kModelGoneText)}};
    const Case cases[] = {
        {"the agent is missing", R"([{"id":"claude","models":[],"problem":"Claude Code is not installed on this computer"}])",
         claude(), {{"error", "Claude Code is not installed on this computer"}}},
        {"a missing agent's last list does not hold the pick",
         R"([{"id":"claude","models":[{"id":"opus"}],"problem":"Claude took too long to list its models"}])", claude(),
         {{"error", "Claude took too long to list its models"}}},
        {"the agent listed no models", R"([{"id":"claude","models":[],"plan":"Claude plan"}])", claude(), {}},
        {"a model that is no longer listed", R"([{"id":"claude","models":[{"id":"opus"}]}])", claude(), gone},
        {"no group of the pick's kind", R"([{"id":"codex","models":[]}])", claude(), gone},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard guard(app->model_groups_lock);
            app->model_groups = *parse_json(c.groups);
        }
        EXPECT_EQ(ask(c.pick, {user("hi")}).end, c.end) << c.name;
    }
}

TEST_F(AnswerRunner, a_slash_message_loads_the_skill_for_this_answer_only) {
    app->skill_for_agent = [](std::string_view name) -> std::optional<std::string> {
        if (name == "review") return std::string("Check the code.");
        return std::nullopt;
    };
    auto answer = ask(claude(), {user("  /review  the parser  ")});
    EXPECT_EQ(answer.end, json::object{});
    ASSERT_EQ(home.turn_texts().size(), 1u);
    EXPECT_EQ(home.turn_texts()[0],
              "[The user loaded a skill for this message. Follow it.]\n<skill>\nCheck the code.\n</skill>\n\nthe parser");
}

TEST(SkillMessage, only_a_known_skill_after_a_slash_changes_the_text) {
    auto skills = [](std::string_view name) -> std::optional<std::string> {
        if (name == "review") return std::string("S");
        return std::nullopt;
    };
    const std::string frame = "[The user loaded a skill for this message. Follow it.]\n<skill>\nS\n</skill>\n\n";
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/review fix it", frame + "fix it"},
        {"/review", frame + "Use this skill now."},
        {"/review   ", frame + "Use this skill now."},
        {"\u3000 /review\u00a0please\n", frame + "please"},
        {"/reviewer fix", std::nullopt},
        {"/other fix", std::nullopt},
        {"review fix", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(skill_message(c.text, skills), c.expected) << c.text;
    EXPECT_EQ(skill_message("/review x", nullptr), std::nullopt);
}

TEST(NewsUsage, usage_values_book_whole_counts_and_any_number_as_cost) {
    struct Case {
        json::value usage;
        std::uint64_t in, out;
        std::optional<double> usd;
    };
    const std::vector<Case> cases = {
        {json::object{{"in", 10}, {"out", 5}}, 10, 5, std::nullopt},
        {json::object{{"in", -3}, {"out", 2}, {"usd", 1}}, 0, 2, 1.0},
        {json::object{{"in", 1.5}, {"out", "7"}, {"usd", 0.25}}, 0, 0, 0.25},
        {json::value("usage"), 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto booked = usage_of_news(c.usage);
        EXPECT_EQ(booked.input_tokens, c.in);
        EXPECT_EQ(booked.output_tokens, c.out);
        EXPECT_EQ(booked.usd, c.usd);
    }
}

}  // namespace
}  // namespace qv
