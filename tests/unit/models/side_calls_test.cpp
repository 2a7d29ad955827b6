// The side calls against the stand-in Claude: the warm screen helper, reused
// while the pick stays and replaced when it changes, and its preparation and
// usage sinks; the review of one action on a child of its own.
#include "models/side_calls.h"

#include "agents/claude_launch.h"
#include "agents/claude_turns.h"
#include "agents/engine_state.h"
#include "core/keys.h"
#include "platform/proc.h"
#include "support/fake_secret_store.h"
#include "support/news_collector.h"
#include "support/run_task.h"
#include "tools/files_state.h"

#include "support/bare_engines.h"
#include "support/fake_claude_home.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::run_task;
using testing::ScopedEnv;
using testing::TempDir;

class ScreenHelper : public ::testing::Test, protected testing::BareEngines {
protected:
    explicit ScreenHelper(bool with_claude = true) : BareEngines(with_claude) {}

    std::expected<ClaudeRef, std::string> start(Pick pick) {
        auto started = run_task(runtime, start_screen_helper(*engines, std::move(pick)));
        if (!started) return std::unexpected(std::string("<did not finish>"));
        return std::move(*started);
    }
    std::optional<ClaudeRef> slot() {
        std::lock_guard guard(engines->screen_helper_lock);
        return engines->screen_helper;
    }
};

TEST_F(ScreenHelper, the_same_pick_reuses_the_helper_and_a_new_level_replaces_it) {
    const Pick low{.kind = "claude", .model = "claude-haiku-5-5", .level = "low"};
    auto first = start(low);
    ASSERT_TRUE(first) << first.error();
    auto again = start(low);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(slot(), *first);

    Pick high = low;
    high.level = "high";
    auto replaced = start(high);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_NE(*replaced, *first);
    EXPECT_TRUE((*first)->child->gone()) << "the old helper is stopped";
    EXPECT_EQ(slot(), *replaced);
    testing::eventually([&] { return claude_home.live_children() == 1; });
    // The prompt goes whole to the child, quotation marks and all.
    testing::eventually(
        [&] { return claude_home.record().find("reply done \\\"the answer\\\"") != std::string::npos; });
}

TEST_F(ScreenHelper, replacing_a_helper_ends_its_running_turn_as_stopped) {
    ScopedEnv turn("FAKE_CLAUDE_TURN", "stream_then_hang");
    const Pick low{.kind = "claude", .model = "claude-haiku-5-5", .level = "low"};
    auto first = start(low);
    ASSERT_TRUE(first) << first.error();
    auto outcome = std::make_shared<std::optional<RunOutcome>>();
    auto outcome_lock = std::make_shared<std::mutex>();
    ClaudeRef helper = *first;
    runtime.spawn("helper turn", [this, helper, outcome, outcome_lock]() -> asio::awaitable<void> {
        auto sent = claude_send_turn(runtime, *helper, ClaudeTurn{"click the button", {}}, [](json::value) {});
        RunOutcome ended = co_await std::move(sent);
        std::lock_guard guard(*outcome_lock);
        *outcome = std::move(ended);
    });
    ASSERT_TRUE(testing::eventually([&] { return claude_run_in_progress(*helper); }));

    Pick high = low;
    high.level = "high";
    auto replaced = start(high);
    ASSERT_TRUE(replaced) << replaced.error();
    testing::eventually([&] {
        std::lock_guard guard(*outcome_lock);
        return outcome->has_value();
    });
    std::lock_guard guard(*outcome_lock);
    ASSERT_TRUE(outcome->has_value());
    ASSERT_FALSE(**outcome);
    EXPECT_EQ((*outcome)->error(), turn_stopped());
}

TEST_F(ScreenHelper, a_helper_that_ended_is_replaced) {
    const Pick pick{.kind = "claude", .model = "claude-haiku-5-5", .level = "low"};
    auto first = start(pick);
    ASSERT_TRUE(first) << first.error();
    kill_child_group(*(*first)->child);
    auto second = start(pick);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*second, *first);
}

class ScreenHelperWithoutClaude : public ScreenHelper {
protected:
    ScreenHelperWithoutClaude() : ScreenHelper(false) {}
};

TEST_F(ScreenHelperWithoutClaude, a_failed_start_gives_its_sentence_and_leaves_the_slot_empty) {
    auto started = start(Pick{.kind = "claude", .model = "claude-haiku-5-5", .level = "low"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), agent_missing_text("claude"));
    EXPECT_FALSE(slot());
}

TEST_F(ScreenHelper, preparing_starts_only_a_claude_helper_and_waits_for_its_handshake) {
    auto prepare = [&](Pick pick) {
        auto prepared = run_task(runtime, screen_helper_prepare(*engines, std::move(pick)));
        EXPECT_TRUE(prepared && *prepared) << (prepared && !*prepared ? prepared->error() : "<did not finish>");
    };
    prepare(Pick{.kind = "codex", .model = "gpt-6.1-sol"});
    EXPECT_FALSE(slot());
    EXPECT_TRUE(claude_home.records().empty()) << "nothing was started";

    const Pick pick{.kind = "claude", .model = "claude-haiku-5-5", .level = "low", .fast = true};
    prepare(pick);
    auto helper = slot();
    ASSERT_TRUE(helper && *helper);
    EXPECT_FALSE((*helper)->take_init_answer()) << "the handshake's answer was taken";
    EXPECT_NE(claude_home.record().find("\"subtype\":\"initialize\""), std::string::npos);
    // A second preparation finds the answer taken and returns at once with the same helper.
    prepare(pick);
    EXPECT_EQ(slot(), helper);
}

TEST(ScreenHelperSinks, a_steps_news_reach_the_persona_unchanged_and_its_usage_is_booked) {
    testing::TempDir data;
    StoreRef store = open_store(data.path());
    testing::CollectedNews persona;
    const Pick helper{.kind = "claude", .model = "claude-sonnet", .level = "low"};
    const Pick other{.kind = "codex", .model = "gpt-6.1-sol"};
    const std::vector<std::string> values = {R"({"text":"click 10 20"})", R"({"usage":{"in":120,"out":7,"usd":0.01}})",
                                             R"({"step":{"id":"s1","done":true}})"};
    NewsSink on_key = screen_helper_usage_sink(store, "api", helper, persona.sink());
    NewsSink on_plan = screen_helper_plan_usage_sink(store, other, persona.sink());
    for (const auto& value : values) on_key(*parse_json(value));
    for (const auto& value : values) on_plan(*parse_json(value));
    std::vector<std::string> seen;
    for (const auto& value : persona.news) seen.push_back(write_json(value));
    std::vector<std::string> twice = values;
    twice.insert(twice.end(), values.begin(), values.end());
    EXPECT_EQ(seen, twice);
    json::array month = usage_this_month(*store);
    ASSERT_EQ(month.size(), 2u) << write_json(month);
    EXPECT_EQ(write_json(month[0].at("from")) + write_json(month[0].at("model")) + write_json(month[0].at("in")),
              R"("api""claude-sonnet"120)");
    EXPECT_EQ(write_json(month[1].at("from")) + write_json(month[1].at("kind")) + write_json(month[1].at("model")),
              R"("plan""codex""gpt-6.1-sol")");
}

class Review : public ::testing::Test, protected testing::BareEngines {
protected:
    std::expected<std::string, std::string> review(std::string question) {
        auto answered = run_task(runtime, review_action(engines, std::move(question)));
        if (!answered) return std::unexpected(std::string("<did not finish>"));
        return std::move(*answered);
    }
    // The stand-in child that read a turn holding `text`; 0 when none did.
    int reader_of(std::string_view text) {
        for (const auto& line : claude_home.records()) {
            const auto* input = line.as_object().if_contains("input");
            if (input && input->at("type") == "user" && write_json(*input).find(text) != std::string::npos)
                return static_cast<int>(line.at("pid").to_number<std::int64_t>());
        }
        return 0;
    }
    static bool ended(int pid) {
        std::string cmdline = testing::read_text("/proc/" + std::to_string(pid) + "/cmdline");
        return cmdline.empty();
    }
    ScopedEnv allow{"FAKE_CLAUDE_REVIEW", "allow"};
};

TEST_F(Review, the_answer_comes_back_and_only_a_reviewer_on_the_key_books_its_usage) {
    auto on_plan = review("May it edit notes.md?");
    ASSERT_TRUE(on_plan) << on_plan.error();
    EXPECT_EQ(*on_plan, R"({"allow":true,"why":"it does what the user asked"})");
    EXPECT_TRUE(usage_this_month(*store).empty());
    EXPECT_NE(claude_home.record().find("You review one action"), std::string::npos);

    auto keeper = std::make_shared<testing::MemorySecretStore>();
    use_secret_store_for_tests(keeper);
    ASSERT_TRUE(save_api_key(*store, "claude", "sk-ant-review-key-9876"));
    ScopedEnv refuse("FAKE_CLAUDE_REVIEW", "refuse");
    auto on_key = review("May it delete build/?");
    json::array month = usage_this_month(*store);
    use_secret_store_for_tests(nullptr);
    ASSERT_TRUE(on_key) << on_key.error();
    EXPECT_EQ(*on_key, R"({"allow":false,"why":"it goes beyond what the user asked"})");
    ASSERT_EQ(month.size(), 1u) << write_json(month);
    EXPECT_EQ(month[0].at("from"), "api");
    EXPECT_EQ(month[0].at("model"), json::value(side_call_model().model));
    EXPECT_EQ(month[0].at("n"), 1);
}

TEST_F(Review, a_reviewer_past_its_limit_is_late_and_its_child_ends) {
    ScopedEnv late("FAKE_CLAUDE_REVIEW", "late");
    ScopedEnv slow("FAKE_CLAUDE_REVIEW_MS", "20000");
    // Long enough for the child to start and read the question.
    ScopedEnv limit("QUORVANE_TEST_REVIEWER_MS", "4000");
    auto answered = review("May it run the tests?");
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), kLateText);
    const int pid = reader_of("May it run the tests?");
    ASSERT_NE(pid, 0);
    EXPECT_TRUE(testing::eventually([&] { return ended(pid); }));
}

TEST_F(Review, two_reviews_never_share_a_child_and_a_review_after_shut_down_is_refused) {
    ASSERT_TRUE(review("first question"));
    ASSERT_TRUE(review("second question"));
    const int first = reader_of("first question");
    const int second = reader_of("second question");
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_TRUE(testing::eventually([&] { return ended(first) && ended(second); }));
    // The pool is topped up for the next one.
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard guard(engines->reviewers_lock);
        return engines->reviewers.size() == kWarmReviewers;
    }));

    std::weak_ptr<EngineState> gone = std::make_shared<EngineState>(store, engines->files);
    auto closing = run_task(runtime, review_action(gone, "third question"));
    ASSERT_TRUE(closing);
    ASSERT_FALSE(*closing);
    EXPECT_EQ(closing->error(), "Quorvane is closing");
}

}  // namespace
}  // namespace qv
