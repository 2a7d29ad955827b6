#include "models/prices.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TurnCost, long_prompt_rates_start_just_past_their_thresholds) {
    struct Case {
        const char* model;
        TokenCounts counts;
        double dollars;
    };
    const Case cases[] = {
        {"claude-haiku-5-5", {100'000, 0, 1'000'000}, (0.1 * 100'000 + 0.5 * 1'000'000) / 1e6},
        {"claude-haiku-5-5", {100'001, 0, 1'000'000}, (0.5 * 100'001 + 2.5 * 1'000'000) / 1e6},
        {"gpt-6.2-sol", {272'000, 0, 0}, 2 * 272'000 / 1e6},
        {"gpt-6.2-sol", {272'001, 1, 1'000'000}, (4 * 272'000 + 0.2 * 1 + 15 * 1'000'000) / 1e6},
        {"gpt-6-sol", {1'000'000, 200'000, 100'000}, 4.78},
        // Some counters report more cached tokens than input: nothing is uncached.
        {"claude-sonnet-4-6", {1'000, 1'200, 0}, 0.3 * 1'200 / 1e6},
    };
    for (const auto& c : cases) {
        auto cost = turn_cost(c.model, c.counts);
        ASSERT_TRUE(cost) << c.model;
        EXPECT_NEAR(*cost, c.dollars, 1e-9) << c.model << " " << c.counts.input;
    }
}

TEST(TurnCost, only_an_exact_model_name_has_a_price) {
    for (const char* name : {"Claude-Haiku-5-5", "claude-haiku-5-5-20260101", "claude-haiku-5-5 ", "", "gpt-6"})
        EXPECT_FALSE(turn_cost(name, {})) << name;
    EXPECT_EQ(turn_cost("gemini-4-neon", {}), 0.0);
}

}  // namespace
}  // namespace qv
