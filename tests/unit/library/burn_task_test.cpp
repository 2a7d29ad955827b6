// The burn command's task: the weekly-limit readings it feeds to the scan,
// and the resets it keeps in the store `resets`.
#include "library/burn_task.h"

#include "support/app_fixture.h"
#include "support/parsed.h"
#include "support/usage_logs.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Passed to the merge as the present, so the 90-day edge can be hit to the second whatever the
// clock says.
constexpr std::int64_t kNow = 1'800'000'000;

// Only the times vary: `used` and `early` are the same in kept, found and expected marks, so a
// mismatch in a case built from these lists points at the times.
std::string marks_at(std::initializer_list<std::int64_t> times) {
    json::array marks;
    for (auto t : times) marks.push_back(json::object{{"at", t}, {"used", 50.0}, {"early", false}});
    return write_json(marks);
}

TEST(KeptResets, found_marks_join_the_kept_list_once_within_an_hour_and_leave_after_90_days) {
    struct Case {
        std::string name, kept, found, merged;
    };
    // In the first case the kept mark lies 10,000 seconds back. The found one at 6,401 back is
    // 3,599 away and is dropped; the one at 13,600 back is exactly 3,600 away and joins, ahead of
    // the kept mark because the result is sorted. 90 days are 7,776,000 seconds.
    // 18446744073709551615 does not fit a signed 64-bit time, so it counts as 0, which is far
    // older than 90 days.
    const std::vector<Case> cases = {
        {"a mark 3599 seconds from a kept one is the same reset; one 3600 away is another",
         marks_at({kNow - 10'000}), marks_at({kNow - 10'000 + 3599, kNow - 10'000 - 3600}),
         marks_at({kNow - 13'600, kNow - 10'000})},
        {"of two marks found 1000 seconds apart the second is the first one again",
         "[]", marks_at({kNow - 5000, kNow - 4000}), marks_at({kNow - 5000})},
        {"a mark exactly 90 days old goes, one a second younger stays",
         marks_at({kNow - 7'776'000, kNow - 7'775'999}), "[]", marks_at({kNow - 7'775'999})},
        {"the list comes back sorted even when it was kept unsorted",
         marks_at({kNow - 100, kNow - 90'000, kNow - 50'000}), "null", marks_at({kNow - 90'000, kNow - 50'000, kNow - 100})},
        {"marks without a whole time count as 0 and go",
         R"([{"at":1800000000.5},{"used":3},"x",{"at":18446744073709551615}])", R"([{"at":1.5}])", "[]"},
        {"a mark is kept with all it holds",
         "[]", R"([{"at":1799990000,"used":null,"early":true,"more":1}])",
         R"([{"at":1799990000,"used":null,"early":true,"more":1}])"},
    };
    for (const auto& c : cases) {
        // The kept marks go in as an array but the found ones as a plain JSON value, which is why
        // "null" can stand for nothing found. Comparing text also pins key order and number form,
        // such as 50.0.
        auto merged = merge_kept_resets(testing::parsed(c.kept).as_array(), testing::parsed(c.found), kNow);
        EXPECT_EQ(write_json(merged), c.merged) << c.name;
    }
}

// The middle number may be whole or a fraction, but the first and last must be whole JSON numbers
// that fit 64 signed bits: 3.0 is refused although its value is whole, and 9223372036854775808 is
// one too large.
TEST(LimitSamples, a_plans_readings_are_whole_triples_or_none_at_all) {
    auto read = limit_samples_from_json(testing::parsed("[[1,2,3],[4,5.5,-6]]"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<LimitSample>{{1, 2.0, 3}, {4, 5.5, -6}}));
    // An empty list is a good answer with no readings, distinct from the missing value that a
    // malformed list gives.
    EXPECT_EQ(limit_samples_from_json(testing::parsed("[]")), std::vector<LimitSample>{});
    for (const char* bad : {"[[1,2,3],[1.5,2,3]]", "[[1,2,3.0]]", "[[1,\"2\",3]]", "[[1,null,3]]", "[[1,2]]",
                            "[[1,2,3,4]]", "[[1,2,9223372036854775808]]", "[5]", "{}", "null"})
        EXPECT_FALSE(limit_samples_from_json(testing::parsed(bad))) << bad;
}

class BurnCommand : public ::testing::Test {
protected:
    void write(std::string_view name, std::string_view text) {
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a command can read it.
        std::ofstream(fixture.data() / (std::string(name) + ".json")) << text;
    }
    json::value stored(std::string_view name) {
        return testing::parsed(testing::read_text(fixture.data() / (std::string(name) + ".json")));
    }
    json::value burn(std::string_view kind) {
        auto answer = fixture.call("burn", json::object{{"kind", kind}});
        // The method returns a value, so a fatal ASSERT cannot be used here. A failed command is
        // reported with its error text and handed back as null.
        EXPECT_TRUE(answer->value) << answer->error.value_or("");
        return answer->value.value_or(nullptr);
    }

    // Members are built in this order and torn down in reverse, so `home` exists before `fixture`
    // and outlives it.
    testing::LogHome home;
    testing::AppFixture fixture;
    // The start of an hour between 24 and 25 hours ago. Readings at `base` and `base` + 1800 share
    // one hour whose row starts at `base`, and a window ending at `base` + 600 is already over.
    const std::int64_t base = unix_seconds_now() / 3600 * 3600 - 86'400;
    const std::string codex_log = ".codex/archived_sessions/2027/01/15/rollout-1.jsonl";
};

TEST_F(BurnCommand, the_answer_counts_the_logs_and_keeps_every_reset_it_found) {
    const auto at = [&](std::int64_t t) {
        return rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(base + t)));
    };
    // The hour's row is [base, 50, 100, 150]: 200 input less 150 cached leaves 50, then the
    // output, then the cached part. The second line comes 1,800 seconds in, after the announced
    // end at `base` + 600, so it marks a reset there with 50 percent used.
    home.write(codex_log,
               testing::codex_line(at(0), 300, {.input = 200, .cached = 150, .output = 100},
                                   testing::CodexWeek{.used = 50, .resets_at = base + 600}) +
                   testing::codex_line(at(1800), std::nullopt, {}, testing::CodexWeek{.used = 3, .resets_at = base + 700'000}));
    const std::int64_t earlier = base - 2 * 86'400;
    // The stored reading must be joined with those from the log: its window ended at `earlier` +
    // 100 and the log's first reading opens the next one, which gives the reset with 70 percent
    // used.
    write("limits", "{\"codex\":[[" + std::to_string(earlier) + ",70," + std::to_string(earlier + 100) +
                        "]],\"claude\":[[1.5,80,3],[9,80,99999999]]}");
    // Asking for codex must leave the other plans' entries as they are: a gemini mark far older
    // than 90 days stays, and so does a claude value that is no list.
    write("resets", R"({"gemini":[{"at":1,"used":9,"early":false}],"claude":"not a list"})");

    const std::string found = "[{\"at\":" + std::to_string(earlier + 100) + ",\"used\":70.0,\"early\":false},{\"at\":" +
                              std::to_string(base + 600) + ",\"used\":50.0,\"early\":false}]";
    json::value report = burn("codex");
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(write_json(report.at("hours")), "[[" + std::to_string(base) + ",50,100,150]]");
    EXPECT_EQ(write_json(report.at("resets")), found);
    EXPECT_EQ(write_json(stored("resets")),
              R"({"gemini":[{"at":1,"used":9,"early":false}],"claude":"not a list","codex":)" + found + "}");

    // The readings age out of the store and the logs go; the resets stay known.
    fs::remove(home / codex_log);
    write("limits", "{}");
    // With no log and no readings left, this answer can come only from the list kept by the first
    // call.
    EXPECT_EQ(write_json(burn("codex").at("resets")), found);

    // Claude's readings hold a time with a fraction, so none of them count.
    json::value claude = burn("claude");
    EXPECT_EQ(write_json(claude.at("hours")), "[]");
    EXPECT_EQ(write_json(claude.at("resets")), "[]");
    // The text that stood here for claude is replaced by an empty list once claude itself is asked
    // for.
    EXPECT_EQ(write_json(stored("resets").at("claude")), "[]");
    EXPECT_EQ(fixture.error_of("burn", json::object{{"kind", "local"}}), "No such plan");
}

TEST_F(BurnCommand, the_three_plans_asked_at_once_all_answer_and_no_reset_is_lost) {
    std::vector<std::shared_ptr<testing::Answer>> answers;
    // Claude and gemini each get a window that ended at `base` - 8000 and a reading in the next
    // one, so each has one reset. Codex has no readings and must still get its own empty list.
    write("limits", "{\"claude\":[[" + std::to_string(base - 9000) + ",60," + std::to_string(base - 8000) + "],[" +
                        std::to_string(base) + ",1," + std::to_string(base + 600'000) + "]],\"gemini\":[[" +
                        std::to_string(base - 9000) + ",30," + std::to_string(base - 8000) + "],[" +
                        std::to_string(base) + ",1," + std::to_string(base + 600'000) + "]]}");
    for (const char* kind : {"claude", "codex", "gemini"}) {
        auto answer = std::make_shared<testing::Answer>();
        CommandCall call{.name = "burn", .args = json::object{{"kind", kind}}, .window = "main",
                         .responder = std::make_unique<testing::RecordingResponder>(answer)};
        // The calls go straight to the shell so that all three are under way before any answer is
        // awaited. They share one store file, and a write based on an old read of it would drop
        // another plan's list.
        ASSERT_TRUE(fixture.shell().call(call));
        answers.push_back(answer);
    }
    EXPECT_TRUE(fixture.shell().run_until([&] {
        return std::all_of(answers.begin(), answers.end(), [](auto& a) {
            std::lock_guard guard(a->lock);
            return a->done;
        });
    }));
    for (auto& a : answers) EXPECT_TRUE(a->value) << a->error.value_or("");
    auto resets = stored("resets");
    EXPECT_EQ(resets.at("claude").as_array().size(), 1U);
    EXPECT_EQ(resets.at("codex").as_array().size(), 0U);
    EXPECT_EQ(resets.at("gemini").as_array().size(), 1U);
}

TEST_F(BurnCommand, resets_the_store_cannot_take_are_logged_and_still_answered) {
    const auto at = [&](std::int64_t t) {
        return rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(base + t)));
    };
    // The log's window has no later reading to close it, so the one reset expected is the stored
    // 70 percent at `earlier` + 100.
    home.write(codex_log, testing::codex_line(at(0), 300, {.input = 200, .cached = 150, .output = 100},
                                              testing::CodexWeek{.used = 50, .resets_at = base + 600}));
    const std::int64_t earlier = base - 2 * 86'400;
    write("limits", "{\"codex\":[[" + std::to_string(earlier) + ",70," + std::to_string(earlier + 100) + "]]}");
    // A folder where the store's file should be: it can be neither read nor replaced.
    fs::create_directory(fixture.data() / "resets.json");
    ::testing::internal::CaptureStderr();
    json::value report = burn("codex");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(write_json(report.at("resets")),
              "[{\"at\":" + std::to_string(earlier + 100) + ",\"used\":70.0,\"early\":false}]");
    // Only the fixed start of the message is matched; the reason that follows the last colon is
    // left open.
    EXPECT_NE(logged.find("quorvane: the resets of codex were not kept in resets.json: Could not save: "),
              std::string::npos)
        << logged;
    EXPECT_TRUE(fs::is_directory(fixture.data() / "resets.json"));
}

}  // namespace
}  // namespace qv
