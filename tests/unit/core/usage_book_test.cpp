#include "core/usage_book.h"

#include "core/keys.h"
#include "support/fake_secret_store.h"
#include "support/temp_dir.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace qv {
namespace {

using testing::MemorySecretStore;
using testing::TempDir;

class UsageBook : public ::testing::Test {
protected:
    void SetUp() override { use_secret_store_for_tests(std::make_shared<MemorySecretStore>()); }
    void TearDown() override { use_secret_store_for_tests(nullptr); }

    void write(std::string_view name, std::string_view text) {
        std::ofstream(m_data / (std::string(name) + ".json")) << text;
    }
    json::value read(std::string_view name) {
        std::ifstream in(m_data / (std::string(name) + ".json"));
        return parse_json(std::string(std::istreambuf_iterator<char>(in), {})).value();
    }

    TempDir m_data;
    Store m_store{m_data.path()};
};

TEST_F(UsageBook, the_first_booking_of_a_month_starts_its_entry) {
    record_usage(m_store, "api", "claude", "claude-sonnet-4", {.input_tokens = 120, .output_tokens = 30, .usd = 0.25});
    record_usage(m_store, "plan", "codex", "gpt-5", {.input_tokens = 7, .output_tokens = 3});
    record_usage(m_store, "api", "gemini", "gemini-2.5-pro", {.input_tokens = 1, .output_tokens = 2});
    EXPECT_EQ(month_key(), local_month(std::chrono::system_clock::now()));
    EXPECT_EQ(write_json(read("usage")),
              "{\"" + month_key() +
                  "\":{\"api|claude|claude-sonnet-4\":{\"n\":1,\"in\":120,\"out\":30,\"usd\":0.25,\"unknown\":0},"
                  "\"plan|codex|gpt-5\":{\"n\":1,\"in\":7,\"out\":3,\"usd\":0.0,\"unknown\":0},"
                  "\"api|gemini|gemini-2.5-pro\":{\"n\":1,\"in\":1,\"out\":2,\"usd\":0.0,\"unknown\":1}}}");
}

TEST_F(UsageBook, dollars_are_summed_unrounded_and_a_bad_figure_never_lowers_the_month) {
    record_usage(m_store, "api", "claude", "m", {.usd = 0.1});
    record_usage(m_store, "api", "claude", "m", {.usd = 0.2});
    EXPECT_EQ(spent_this_month(m_store, "claude"), 0.1 + 0.2);

    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -5.0})
        record_usage(m_store, "api", "claude", "m", {.input_tokens = 1, .usd = bad});
    EXPECT_EQ(spent_this_month(m_store, "claude"), 0.1 + 0.2);
    json::value entry = read("usage").at(month_key()).at("api|claude|m");
    EXPECT_EQ(entry.at("n"), 5);
    EXPECT_EQ(entry.at("in"), 3);
    EXPECT_EQ(entry.at("unknown"), 3) << "a figure that cannot be used counts as unknown";
    EXPECT_TRUE(entry.at("usd").is_double());
}

TEST_F(UsageBook, stored_counters_are_read_leniently_and_only_the_five_are_kept) {
    const std::string month = month_key();
    write("usage", "{\"" + month +
                       "\":{\"api|codex|m\":{\"n\":2.9,\"in\":-4,\"out\":\"x\",\"usd\":1,\"unknown\":1,\"note\":true},"
                       "\"plan|codex|m\":[1,2]},\"2001-01\":{\"api|codex|m\":{\"usd\":500}}}");
    record_usage(m_store, "api", "codex", "m", {.input_tokens = 10, .output_tokens = 5, .usd = 0.5});
    record_usage(m_store, "plan", "codex", "m", {.input_tokens = 1});
    json::value book = read("usage");
    EXPECT_EQ(write_json(book.at(month)),
              "{\"api|codex|m\":{\"n\":3,\"in\":10,\"out\":5,\"usd\":1.5,\"unknown\":1},"
              "\"plan|codex|m\":{\"n\":1,\"in\":1,\"out\":0,\"usd\":0.0,\"unknown\":0}}");
    EXPECT_EQ(book.at("2001-01").at("api|codex|m").at("usd"), 500) << "old months stay for good";

    // A damaged month gives way to a fresh one instead of stopping the booking.
    write("usage", "{\"" + month + "\":\"damaged\"}");
    record_usage(m_store, "api", "codex", "m", {.usd = 2.0});
    EXPECT_EQ(spent_this_month(m_store, "codex"), 2.0);
}

// An estimated cost counts like any other; the entry keeps a mark of it
// that older entries and other entries never gain.
TEST_F(UsageBook, an_estimated_cost_counts_against_the_month_and_marks_its_entry) {
    const std::string month = month_key();
    write("usage", "{\"" + month + R"(":{"api|claude|claude-opus-5-6":{"n":1,"in":5,"out":1,"usd":0.5,"unknown":0},)"
                                   R"("api|claude|old":{"n":1,"in":1,"out":1,"usd":1,"unknown":0,"estimated":"yes"}}})");
    record_usage(m_store, "api", "claude", "claude-opus-5-6", {.input_tokens = 100, .usd = 0.25, .estimated = true});
    record_usage(m_store, "api", "claude", "claude-opus-5-6", {.input_tokens = 10, .usd = 0.25});
    record_usage(m_store, "api", "claude", "old", {.usd = 1});
    record_usage(m_store, "api", "claude", "unpriced", {.input_tokens = 1, .estimated = true});
    record_usage(m_store, "plan", "claude", "claude-sonnet-4-6", {.input_tokens = 1});
    EXPECT_EQ(write_json(read("usage").at(month)),
              R"({"api|claude|claude-opus-5-6":{"n":3,"in":115,"out":1,"usd":1.0,"unknown":0,"estimated":true},)"
              R"("api|claude|old":{"n":2,"in":1,"out":1,"usd":2.0,"unknown":0},)"
              R"("api|claude|unpriced":{"n":1,"in":1,"out":0,"usd":0.0,"unknown":1},)"
              R"("plan|claude|claude-sonnet-4-6":{"n":1,"in":1,"out":0,"usd":0.0,"unknown":0}})");
    EXPECT_EQ(spent_this_month(m_store, "claude"), 3.0);
    auto rows = usage_this_month(m_store);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].at("estimated"), true) << "the usage command's row carries the mark";
    EXPECT_FALSE(rows[1].as_object().contains("estimated"));
}

TEST_F(UsageBook, rows_split_the_entry_key_at_its_first_two_bars) {
    struct Case {
        std::string_view key;
        std::string_view row;
    };
    const Case cases[] = {
        {"api|local|llama|3:8b", R"({"from":"api","kind":"local","model":"llama|3:8b","n":1})"},
        {"api|local", R"({"from":"api","kind":"local","model":null,"n":1})"},
        {"whole", R"({"from":"whole","kind":null,"model":null,"n":1})"},
        {"||", R"({"from":"","kind":"","model":"","n":1})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(write_json(usage_month_rows(c.key, json::object{{"n", 1}})), c.row) << c.key;
    EXPECT_EQ(write_json(usage_month_rows("a|b|c", json::value("not counters"))),
              R"({"from":"a","kind":"b","model":"c"})");

    EXPECT_TRUE(usage_this_month(m_store).empty());
    record_usage(m_store, "api", "local", "llama|3:8b", {.input_tokens = 4});
    ASSERT_EQ(usage_this_month(m_store).size(), 1u);
    EXPECT_EQ(usage_this_month(m_store)[0].at("model"), "llama|3:8b");
}

// Limits, spending and the months they belong to, in one table.
TEST_F(UsageBook, limits_and_spending_by_company_and_month) {
    const std::string now = month_key();
    struct Case {
        const char* name;
        std::string backup;  // the `backup` setting, or empty for none
        std::string book;    // usage.json
        std::string_view company;
        double limit, spent;
        bool reached;
    };
    const std::string this_month = "\"" + now + "\":";
    const Case cases[] = {
        {"no setting, nothing spent", "", "{}", "claude", 20, 0, false},
        {"spent exactly the limit", "", "{" + this_month + R"({"api|claude|m":{"usd":20.0}}})", "claude", 20, 20, true},
        {"just under the limit", "", "{" + this_month + R"({"api|claude|m":{"usd":19.5}}})", "claude", 20, 19.5, false},
        {"a limit of 0 refuses", R"({"caps":{"gemini":0}})", "{}", "gemini", 0, 0, true},
        {"an older shared cap", R"({"cap":5,"caps":{"codex":50}})", "{}", "claude", 5, 0, false},
        {"a company's own cap wins", R"({"cap":5,"caps":{"codex":50}})", "{}", "codex", 50, 0, false},
        {"a negative cap falls back", R"({"cap":7,"caps":{"claude":-1}})", "{}", "claude", 7, 0, false},
        {"a cap that is no number falls back", R"({"caps":{"claude":"10"}})", "{}", "claude", 20, 0, false},
        {"plan and other companies do not count", "",
         "{" + this_month + R"({"plan|claude|m":{"usd":30},"api|codex|m":{"usd":30},"api|claude|m":{"usd":1}}})",
         "claude", 20, 1, false},
        {"another month does not count", "", R"({"1999-12":{"api|claude|m":{"usd":99}}})", "claude", 20, 0, false},
        {"a row edited to a negative figure adds nothing", "",
         "{" + this_month + R"({"api|claude|a":{"usd":-50},"api|claude|b":{"usd":20}}})", "claude", 20, 20, true},
    };
    for (const auto& c : cases) {
        write("settings", c.backup.empty() ? "{}" : "{\"backup\":" + c.backup + "}");
        write("usage", c.book);
        const double limit = read_caps(m_store).at(c.company).as_double();
        const double spent = spent_this_month(m_store, c.company);
        EXPECT_EQ(limit, c.limit) << c.name;
        EXPECT_EQ(spent, c.spent) << c.name;
        EXPECT_EQ(limit_reached(limit, spent), c.reached) << c.name;
    }
    write("settings", "{}");
    EXPECT_EQ(write_json(read_caps(m_store)), R"({"claude":20.0,"codex":20.0,"gemini":20.0})");
}

TEST(LimitText, shows_the_limit_in_plain_decimals) {
    struct Case {
        double cap;
        std::string_view shown;
    };
    for (const Case& c : {Case{20, "20"}, Case{12.5, "12.5"}, Case{0, "0"}, Case{0.1, "0.1"}, Case{1e21, "1000000000000000000000"}})
        EXPECT_EQ(limit_reached_text("ChatGPT", c.cap), "Your ChatGPT API limit for this month ($" + std::string(c.shown) +
                                                            ") is reached. You can change it on the Usage and keys page.");
}

TEST_F(UsageBook, the_backup_switch_is_on_only_for_true) {
    for (auto [setting, on] : {std::pair{"{}", false}, {R"({"backup":{"auto":true}})", true},
                               {R"({"backup":{"auto":"true"}})", false}, {R"({"backup":[]})", false}}) {
        write("settings", setting);
        BackupSettings backup = read_backup_settings(m_store);
        EXPECT_EQ(backup.automatic, on) << setting;
        EXPECT_EQ(backup.caps.size(), 3u);
    }
}

TEST_F(UsageBook, the_claude_agent_gets_its_key_and_budget_only_when_allowed) {
    const std::string kKey = "sk-ant-0123456789abcdef";
    const std::string kUnreadable =
        "This computer could not open your saved Claude key. Save it again on the Usage and keys page.";

    // Nothing saved.
    EXPECT_FALSE(claude_on_key(m_store));
    EXPECT_EQ(claude_cli_key(m_store, KeyNeed::IfAllowed).value(), std::nullopt);
    EXPECT_EQ(claude_cli_key(m_store, KeyNeed::Required).error(), "No API key saved for this company");

    ASSERT_TRUE(save_api_key(m_store, "claude", kKey));
    EXPECT_TRUE(claude_on_key(m_store));
    auto given = claude_cli_key(m_store, KeyNeed::IfAllowed);
    ASSERT_TRUE(given && *given);
    EXPECT_EQ((*given)->key, kKey);
    EXPECT_EQ((*given)->dollars_left, 20);

    write("settings", R"({"claude_key":false})");
    EXPECT_FALSE(claude_on_key(m_store));
    EXPECT_EQ(claude_cli_key(m_store, KeyNeed::IfAllowed).value(), std::nullopt);
    EXPECT_EQ(claude_cli_key(m_store, KeyNeed::Required).value()->key, kKey) << "paying with the key is forced";

    write("settings", "{}");
    write("usage", "{\"" + month_key() + R"(":{"api|claude|m":{"usd":19.5}}})");
    EXPECT_EQ(claude_cli_key(m_store, KeyNeed::IfAllowed).value()->dollars_left, 0.5);
    write("usage", "{\"" + month_key() + R"(":{"api|claude|m":{"usd":20}}})");
    EXPECT_EQ(claude_cli_key(m_store, KeyNeed::IfAllowed).error(), limit_reached_text("Claude", 20));

    json::value keys = read("keys");
    keys.as_object()["claude"].as_object()["locked"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    write("keys", write_json(keys));
    EXPECT_EQ(claude_cli_key(m_store, KeyNeed::IfAllowed).error(), kUnreadable);
}

}  // namespace
}  // namespace qv
