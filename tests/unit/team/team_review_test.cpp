/*
 * Checks how the reviewer's answer becomes a verdict and a list of fix tasks, and how the diffs it
 * reads are put together. The plain tests take the steps one by one: read_team_verdict reads the
 * answer, review_fix_tasks turns its tasks into runnable ones, and append_review_section builds
 * the text that review_prompt wraps. The last test runs a whole job through the fixture, with
 * scripted planner, workers and reviewer, to see the same steps joined up.
 */
#include "team/team_review.h"

#include "team_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::TeamFixture;

// Leaves out depends_on, because review_fix_tasks fills in the dependencies itself.
json::object fix(std::string id) {
    return json::object{{"id", std::move(id)}, {"title", "Fix it"}, {"brief", "Make it right."}};
}
std::string fixes_answer(json::array tasks) {
    return write_json(json::object{{"verdict", "fixes"}, {"summary", "two bugs"}, {"tasks", std::move(tasks)}});
}

// Only the exact text "fixes" asks for fixes. "FIXES", a verdict that is not text, or an approval
// all count as approved, and tasks listed beside them are ignored. A summary that is not text
// reads as empty.
TEST(TeamReviewAnswer, the_verdict_is_read_from_the_first_to_the_last_brace) {
    struct Case {
        std::string answer;
        std::string outcome;  // the verdict, or the error
    };
    const std::vector<Case> cases{
        {R"(Looks fine. {"verdict":"approve","summary":"all good"} Bye.)", "approved. all good"},
        {R"({"verdict":"approve"} and {"verdict":"fixes"})", "The review could not be read"},
        {R"(no object here)", "The reviewer did not answer"},
        {R"(} before {)", "The review could not be read"},
        {R"({"verdict":"FIXES","summary":"x","tasks":[{"id":"f1","title":"A","brief":"B"}]})", "approved. x"},
        {R"({"verdict":"fixes","summary":"none listed"})", "0 fixes asked for. none listed"},
        {R"({"verdict":"approve","summary":7})", "approved. "},
        {R"({"verdict":true})", "approved. "},
        {"[1, 2]", "The reviewer did not answer"},
        {fixes_answer({fix("f1")}), "1 fix asked for. two bugs"},
        {fixes_answer({fix("f1"), fix("f2")}), "2 fixes asked for. two bugs"},
    };
    for (const auto& c : cases) {
        auto read = read_team_verdict(c.answer);
        if (!read) {
            EXPECT_EQ(read.error(), c.outcome) << c.answer;
            continue;
        }
        // The tasks are turned into fixes only when the verdict asks for them. The "approved. "
        // prefix is added by this test, while the wording for fixes comes from fixes_verdict.
        const auto fixes = read->fixes ? review_fix_tasks(read->tasks, {}, {"t1"}, {"t1"}) : std::vector<TeamTask>();
        EXPECT_EQ(read->fixes ? fixes_verdict(fixes.size(), read->summary) : "approved. " + read->summary, c.outcome)
            << c.answer;
    }
    // No verdict is given here, yet the answer can be read; its summary is cut to 200 characters.
    auto long_summary = read_team_verdict(write_json(json::object{{"summary", std::string(250, 's')}}));
    EXPECT_EQ(long_summary->summary, std::string(200, 's'));
}

// The third argument holds the ids already in use, and the fourth the reviewed tasks that every
// fix must wait for.
TEST(TeamReviewAnswer, fix_tasks_need_every_reviewed_task_and_are_renamed_on_a_clash) {
    json::array twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(fix("f" + std::to_string(i)));
    // Twelve fixes are cut to ten, the same limit as for a plan; six pass untouched.
    EXPECT_EQ(review_fix_tasks(twelve, {}, {}, {}).size(), 10u);
    json::array six(twelve.begin(), twelve.begin() + 6);
    EXPECT_EQ(review_fix_tasks(six, {}, {}, {}).size(), 6u);

    auto fixes = review_fix_tasks(json::array{fix("f1"), fix("t2"), fix("t1")}, {}, {"t1", "t2", "t3"}, {"t1", "t3"});
    ASSERT_EQ(fixes.size(), 3u);
    EXPECT_EQ(fixes[0].id, "f1");
    // The number is the fix's place in the list, counted from 1, not a count of clashes: t2 came
    // second and t1 third, while f1 was free and keeps its id.
    EXPECT_EQ(fixes[1].id, "fix2-t2");
    EXPECT_EQ(fixes[2].id, "fix3-t1");
    for (const auto& task : fixes) {
        EXPECT_TRUE(task.fix);
        EXPECT_EQ(task.depends_on, (std::vector<std::string>{"t1", "t3"}));
    }
    // A tasks value that is no list gives no fixes rather than an error.
    EXPECT_TRUE(review_fix_tasks(json::value(nullptr), {}, {}, {}).empty());
    EXPECT_TRUE(review_fix_tasks(json::value("not a list"), {}, {}, {}).empty());
}

TEST(TeamReviewDiff, each_diff_keeps_30000_characters_and_the_whole_stops_past_90000_bytes) {
    std::string combined;
    EXPECT_TRUE(append_review_section(combined, "t1", "Big", std::string(40'000, 'd')));
    EXPECT_EQ(combined, "\n=== Task t1: Big ===\n" + std::string(30'000, 'd') + "\n");

    std::string wide;
    std::string accents;
    // Each of these letters takes two bytes in UTF-8. Of the 30,001 letters 30,000 are kept, which
    // makes 60,000 bytes; a limit in bytes would have kept half of that.
    for (int i = 0; i < 30'001; ++i) accents += "é";
    append_review_section(wide, "t1", "Wide", accents);
    EXPECT_EQ(wide.size(), std::string("\n=== Task t1: Wide ===\n\n").size() + 60'000) << "characters, not bytes";

    combined.clear();
    std::vector<bool> went_on;
    for (int i = 1; i <= 5; ++i) {
        // A section here takes 30,021 bytes: 20 for the heading, 30,000 for the diff and 1 for the
        // line break. Two make 60,042 and the third brings it to 90,063, past the limit. That
        // third section is still kept whole, the note about the rest is added, and false tells the
        // caller to stop.
        const bool more = append_review_section(combined, "t" + std::to_string(i), "T", std::string(30'000, 'a'));
        went_on.push_back(more);
        if (!more) break;
    }
    EXPECT_EQ(went_on, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(combined.ends_with(std::string(30'000, 'a') + "\n\n(more of the diff left out)\n"));
    EXPECT_EQ(combined.find("=== Task t4"), std::string::npos);

    const std::string prompt = review_prompt("Do it", "DIFF");
    const auto job = prompt.find("\n\nThe job:\n<<<\nDo it\n>>>\n\nThe combined diff:\nDIFF");
    // The position found is also the length of the instruction before it, so any edit to that text
    // changes this number.
    EXPECT_EQ(job, 497u) << "the reviewer's text is 497 bytes";
    EXPECT_TRUE(prompt.ends_with("DIFF"));
}

class TeamReview : public TeamFixture {};

TEST_F(TeamReview, the_reviewer_sees_the_done_tasks_diffs_and_its_fixes_run_after_them) {
    // Scripted workers are looked up by task title, so these keys have to match the titles in the
    // plan below.
    json::object workers{{"Write A", json::object{{"write", json::array{json::object{{"path", "a.txt"}, {"text", "A\n"}}}}}},
                         {"Broken", json::object{{"fail", "no luck"}}}};
    answers(json::object{
        {"planner", plan_text(json::array{json::object{{"id", "t1"}, {"title", "Write A"}, {"brief", "Write a.txt."}},
                                          json::object{{"id", "t2"}, {"title", "Broken"}, {"brief", "Fail."}}})},
        {"reviewer", "Here: " + write_json(json::object{{"verdict", "fixes"},
                                                        {"summary", "t2 is missing"},
                                                        {"tasks", json::array{fix("t2")}}})},
        {"workers", workers}});
    job_id = plan();
    allow_changes(wait_state(job_id, "plan"));
    auto approved = fixture.call("team_approve", json::object{{"job", job_id}});
    ASSERT_TRUE(approved->value) << approved->error.value_or("");
    auto ready = wait_state(job_id, "ready");
    EXPECT_EQ(ready.at("verdict"), "1 fix asked for. t2 is missing");
    // The reviewer reused the id t2. The failed task still holds it, so the first fix is renamed.
    auto fixed = task_of(ready, "fix1-t2");
    EXPECT_EQ(fixed.at("status"), "done") << fixed.at("note");
    // Only t1 finished. Waiting for the failed t2 would keep the fix from ever running.
    EXPECT_EQ(fixed.at("depends_on"), (json::array{"t1"}));

    std::string review;
    // The reviewer's turn is recognised by its opening words.
    for (auto& text : claude.turn_texts())
        if (text.starts_with("You review the work")) review = text;
    EXPECT_NE(review.find("\n\nThe job:\n<<<\nBuild the thing\n>>>\n\nThe combined diff:\n\n=== Task t1: Write A ===\n"),
              std::string::npos);
    EXPECT_NE(review.find("+A"), std::string::npos);
    EXPECT_EQ(review.find("=== Task t2"), std::string::npos) << "a failed task is not reviewed";
}

}  // namespace
}  // namespace qv
