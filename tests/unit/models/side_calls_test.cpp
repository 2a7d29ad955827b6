// The warm screen helper against the stand-in Claude: reused while the pick
// stays, replaced when it changes, and the start's failure passed on.
#include "models/side_calls.h"

#include "agents/claude_launch.h"
#include "agents/claude_turns.h"
#include "agents/engine_state.h"
#include "agents/proc.h"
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
    EXPECT_EQ((*outcome)->error(), kStoppedText);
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

}  // namespace
}  // namespace qv
