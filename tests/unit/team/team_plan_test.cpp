/*
 * Checks planning from the planner's raw text up to a job that waits for approval. The plain tests
 * call parse_team_plan, check_plan_order and the id, tag and prompt functions directly on literal
 * input. The TeamPlanCommand tests send team_plan through the shared fixture: answers sets what
 * the planner will say, the call returns a job that is still planning, and wait_state follows it
 * to plan or failed. The scripted answer therefore has to be in place before the job is planned.
 * Messages and the full planner prompt are compared as text, so a change of wording in the code
 * under test shows up here.
 */
#include "team/team_plan.h"

#include "team_fixture.h"

#include <gtest/gtest.h>

#include "util/uuid.h"

#include <re2/re2.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::parsed;
using testing::TeamFixture;

// Joins the ids with single spaces, so a whole plan compares as one string; an empty list gives an
// empty string.
std::string ids_of(const std::vector<TeamTask>& tasks) {
    std::string out;
    for (const auto& task : tasks) out += (out.empty() ? "" : " ") + task.id;
    return out;
}

// Folds both outcomes into one string so that a table row can expect either. The "ERROR: " prefix
// keeps a refusal from being mistaken for a list of ids.
std::string planned(std::string_view answer, std::vector<std::string> commands = {}) {
    auto tasks = parse_team_plan(answer, commands);
    return tasks ? ids_of(*tasks) : "ERROR: " + tasks.error();
}

// Makes every task but the first depend on the last one. With a count of 12, t2 to t12 all wait
// for t12, itself included, and t1 waits for nothing. The count must be at least 1, because the
// first task is changed after the loop.
std::string tasks_json(int count) {
    json::array tasks;
    for (int i = 1; i <= count; ++i)
        tasks.push_back(json::object{{"id", "t" + std::to_string(i)}, {"brief", "do " + std::to_string(i)},
                                     {"depends_on", json::array{"t" + std::to_string(count)}}});
    tasks[0].as_object()["depends_on"] = json::array();
    return write_json(json::object{{"tasks", tasks}});
}

// The text from the first opening brace to the last closing one is what gets read, so chat and
// code fences around a plan do no harm. An answer lacking either brace is no plan at all, while
// braces in the wrong order, or two objects with words between them, count as a plan that cannot
// be read.
TEST(TeamPlanParse, answers_are_read_into_tasks_or_refused_with_the_reason) {
    struct Case {
        std::string answer;
        std::string expected;
    };
    const std::string two = R"({"tasks":[{"id":"a","brief":"x"},{"id":"b","brief":"y"}]})";
    // An id is compared after cleaning, so "T1" and "t1 " clash. A missing id, or one that cleans
    // to nothing like "!!", becomes "t" plus the task's place in the list: "!!" in second place
    // gives t2, and for the same reason an explicit t2 followed by a task with no id is refused. A
    // null check is accepted, but null files spoil the plan. Twelve tasks are cut to ten rather
    // than refused.
    const std::vector<Case> cases = {
        {"Sure.\n```json\n" + two + "\n```\nThat is all.", "a b"},
        {"no braces at all", "ERROR: The planner did not answer with a plan"},
        {"{\"tasks\": [", "ERROR: The planner did not answer with a plan"},
        {"} before {", "ERROR: The planner's plan could not be read"},
        {R"({"tasks":[{"brief":"x"}]} and {"more":1})", "ERROR: The planner's plan could not be read"},
        {R"({"tasks":[]})", "ERROR: The plan has no tasks"},
        {R"({"tasks":{"id":"t1"}})", "ERROR: The plan has no tasks"},
        {R"({"jobs":[]})", "ERROR: The plan has no tasks"},
        {R"({"tasks":[{"brief":"x"},"t2"]})", "ERROR: A task in the plan could not be read"},
        {R"({"tasks":[{"brief":"x","files":null}]})", "ERROR: A task in the plan could not be read"},
        {R"({"tasks":[{"brief":"x","check":null}]})", "t1"},
        {R"({"tasks":[{"id":"x","brief":"   "}]})", "ERROR: Task x has no brief"},
        {R"({"tasks":[{"id":"T1","brief":"x"},{"id":"t1 ","brief":"y"}]})", "ERROR: Two tasks have the same id"},
        {R"({"tasks":[{"id":"t-1","brief":"x"},{"id":"!!","brief":"y"}]})", "t-1 t2"},
        {R"({"tasks":[{"id":"t2","brief":"x"},{"brief":"y"}]})", "ERROR: Two tasks have the same id"},
        {R"({"tasks":[{"id":"a","brief":"x","depends_on":["b"]},{"id":"b","brief":"y","depends_on":["a"]}]})",
         "ERROR: The tasks wait for each other in a loop"},
        {tasks_json(12), "t1 t2 t3 t4 t5 t6 t7 t8 t9 t10"},
    };
    for (const auto& c : cases) EXPECT_EQ(planned(c.answer), c.expected) << c.answer;
}

// Bad values inside a readable task are dropped or replaced one by one; they do not make the plan
// fail.
TEST(TeamPlanParse, fields_are_cleaned_and_defaulted) {
    const std::string answer = R"({"tasks":[
        {"id":"Task 1: API","title":"  ","brief":"Write the whole login API with its tests and its documentation.",
         "files":["src/a.rs"," ","../x","/tmp/x","docs/../b"],"depends_on":["Task 1: API","nobody","B","B"],
         "tier":"Think","check":"test"},
        {"id":"b","title":"Docs","brief":"Docs.","tier":"quick","check":"lint","extra":1}]})";
    auto tasks = parse_team_plan(answer, {"test"});
    ASSERT_TRUE(tasks) << tasks.error();
    ASSERT_EQ(tasks->size(), 2u);
    const TeamTask& first = (*tasks)[0];
    // The space, the colon and the next space each become a hyphen, hence the double one.
    EXPECT_EQ(first.id, "task-1--api");
    // A blank title is replaced by the start of the brief, here exactly its first 40 characters.
    EXPECT_EQ(first.title, "Write the whole login API with its tests");
    // Blank, absolute and ".." paths are dropped. That includes "docs/../b", although it would
    // resolve to a place inside the folder.
    EXPECT_EQ(first.files, std::vector<std::string>{"src/a.rs"});
    // Dependencies go through the same cleaning as ids, which is why "B" finds task b and "Task 1:
    // API" is seen to be the task itself. Repeats are kept.
    EXPECT_EQ(first.depends_on, (std::vector<std::string>{"b", "b"})) << "itself and unknown ids are dropped";
    // "Think" ends up as Code, while "quick" in the second task is taken as it stands.
    EXPECT_EQ(first.tier, TeamTier::Code);
    EXPECT_EQ(first.check, "test");
    EXPECT_EQ(first.status, TeamTaskStatus::Waiting);
    EXPECT_TRUE(first.pane.empty());
    const TeamTask& second = (*tasks)[1];
    EXPECT_EQ(second.title, "Docs");
    EXPECT_EQ(second.tier, TeamTier::Quick);
    EXPECT_FALSE(second.check) << "lint is no command of the folder";

    // The same answer read with no commands on offer: "test" is kept only when the caller lists
    // it.
    auto no_commands = parse_team_plan(answer, {});
    ASSERT_TRUE(no_commands);
    EXPECT_FALSE((*no_commands)[0].check);
}

// The cut to ten comes before dependencies are matched to ids. Otherwise t2 would still wait for
// t12, which will never run.
TEST(TeamPlanParse, a_dependency_on_a_task_past_the_tenth_is_dropped) {
    auto tasks = parse_team_plan(tasks_json(12), {});
    ASSERT_TRUE(tasks) << tasks.error();
    ASSERT_EQ(tasks->size(), 10u);
    EXPECT_TRUE((*tasks)[1].depends_on.empty()) << "t12 is not in the plan";
}

// Each pass takes the tasks whose needs were met before that pass began. In the first row t1 and
// t3 go first, then t2, then t4; if t2 could use a t1 placed in the same pass, the order would be
// t1 t2 t3 t4. Unlike parse_team_plan, this check refuses an unknown dependency instead of
// dropping it, and names the first one in list order.
TEST(TeamPlanOrder, tasks_are_ordered_in_passes_or_refused) {
    struct Case {
        std::vector<std::pair<std::string, std::vector<std::string>>> tasks;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"t1", {}}, {"t2", {"t1"}}, {"t3", {}}, {"t4", {"t2", "t3"}}}, "t1 t3 t2 t4"},
        {{}, ""},
        {{{"t1", {}}, {"t1", {}}}, "ERROR: Two tasks have the same id"},
        {{{"t1", {"t9"}}, {"t2", {"t8"}}}, "ERROR: Task t1 waits for t9, which is not in the plan"},
        {{{"t1", {"t1"}}}, "ERROR: The tasks wait for each other in a loop"},
        {{{"a", {}}, {"b", {"c"}}, {"c", {"b"}}}, "ERROR: The tasks wait for each other in a loop"},
    };
    for (const auto& c : cases) {
        std::vector<TeamTask> tasks;
        // Only the id and the needs are set; the other fields keep their defaults.
        for (const auto& [id, needs] : c.tasks) tasks.push_back(TeamTask{.id = id, .depends_on = needs});
        auto order = check_plan_order(tasks);
        std::string got;
        if (order)
            for (const auto& id : *order) got += (got.empty() ? "" : " ") + id;
        else
            got = "ERROR: " + order.error();
        EXPECT_EQ(got, c.expected);
    }
}

// An accented letter counts as one character, not two bytes, so "ÉTÉ 2" becomes "-t--2" and then
// loses its leading hyphen. Hyphens are trimmed before the cut to 24 characters: in the last row
// the 24th character is a hyphen and stays at the end.
TEST(TeamPlanIds, ids_are_lower_cased_with_every_other_character_a_hyphen) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Task 1: API", "task-1--api"}, {"!!", ""},      {"t-1", "t-1"},
        {"ÉTÉ 2", "t--2"},             {"ÉTÉ", "t"},    {"a-very-long-task-id-that-goes-on", "a-very-long-task-id-that"},
        {"abcdefghijklmnopqrstuvw-x", "abcdefghijklmnopqrstuvw-"},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(clean_task_id(text), id) << text;
}

TEST(TeamPlanTag, the_tag_is_three_words_and_four_hex_digits) {
    // Case and punctuation are gone, and the fourth word, "page", is left out.
    EXPECT_TRUE(RE2::FullMatch(team_job_tag("  Fix the login page, please"), "fix-the-login-[0-9a-f]{4}"));
    // No word here is longer than one letter, and the tag falls back to "job".
    EXPECT_TRUE(RE2::FullMatch(team_job_tag("a b c é"), "job-[0-9a-f]{4}"));
    // The accented letter splits its word into "caf" and "2go", which uses up the three words
    // before "work".
    EXPECT_TRUE(RE2::FullMatch(team_job_tag("Make café2go work"), "make-caf-2go-[0-9a-f]{4}"));
    // The same text gives two different tags, so the hex digits do not follow from the job text
    // alone.
    EXPECT_NE(team_job_tag("Fix it"), team_job_tag("Fix it"));
}

TEST(TeamPlanPrompt, the_planner_instruction_is_fixed) {
    // The length pins the middle of the text, which the two checks below do not look at. Any edit
    // to the instruction has to update this number.
    EXPECT_EQ(planner_prompt().size(), 727u);
    EXPECT_TRUE(planner_prompt().starts_with("You plan work for a small team of AI helpers."));
    EXPECT_TRUE(planner_prompt().ends_with("or empty."));
}

class TeamPlanCommand : public TeamFixture {};

// Each folder fails a different condition, so the exact message shows which check stopped the
// command.
TEST_F(TeamPlanCommand, the_folder_must_be_the_top_of_a_repository_on_a_branch_with_a_commit) {
    const fs::path plain = claude.home / "plain";
    const fs::path fresh = claude.home / "fresh";
    const fs::path detached = claude.home / "detached";
    const fs::path sub = repo / "web";
    for (const auto& folder : {plain, fresh, detached, sub}) fs::create_directories(folder);
    // A repository with a branch name but no commit yet.
    ASSERT_TRUE(copy_git_checked(fresh, {"init", "-q", "-b", "main"}));
    make_repo(detached);
    ASSERT_TRUE(copy_git_checked(detached, {"checkout", "-q", "--detach"}));

    // Counted before the calls, so the last check does not depend on how many jobs already exist.
    const std::size_t jobs = team_state().size();
    auto refused = [&](std::string job, std::string folder) {
        return fixture.error_of("team_plan", json::object{{"job", job}, {"folder", folder}});
    };
    // Both arguments are bad here, which shows that the job text is checked before the folder.
    EXPECT_EQ(refused("   ", ""), "Write the job first");
    EXPECT_EQ(refused("Do it", ""), "Pick a folder first");
    // The same folder gets past this message on the next line, where it comes through pick. A bare
    // path is not enough for the command.
    EXPECT_EQ(refused("Do it", plain.string()), "Pick that folder again");
    EXPECT_EQ(refused("Do it", pick(plain)), "Team mode only works in a git folder. This one is not.");
    EXPECT_EQ(refused("Do it", pick(sub)),
              "Pick the main folder of the git project, the one that holds the .git folder");
    EXPECT_EQ(refused("Do it", pick(fresh)), "This git folder has no commit yet. Make one first.");
    EXPECT_EQ(refused("Do it", pick(detached)), "Switch to a branch first. This folder is not on one.");
    // Leaving the folder out altogether is refused as a bad argument, unlike the empty string
    // above.
    EXPECT_TRUE(fixture.error_of("team_plan", json::object{{"job", "Do it"}}).starts_with("invalid args `folder`"));
    EXPECT_EQ(team_state().size(), jobs) << "a refused plan makes no job";
}

// A .git file instead of a .git directory is not by itself a reason to refuse: both folders here
// have one.
TEST_F(TeamPlanCommand, the_folder_must_work_with_git_data_of_its_own) {
    const fs::path other = claude.home / "other";
    const fs::path pointing = claude.home / "pointing";
    const fs::path linked = claude.home / "linked";
    fs::create_directories(other);
    fs::create_directories(pointing);
    make_repo(other);
    // This points straight at the other repository's own .git directory, so two folders would
    // share one index and HEAD.
    std::ofstream(pointing / ".git") << "gitdir: " << (other / ".git").string() << "\n";
    // Git gives a linked worktree its own index and HEAD under the main repository's
    // .git/worktrees, which is what sets it apart from the folder above.
    git(repo, {"worktree", "add", "-q", "-b", "side", linked.string(), "HEAD"});

    EXPECT_EQ(fixture.error_of("team_plan", json::object{{"job", "Do it"}, {"folder", pick(pointing)}}),
              "This folder's git data belongs to another folder, so Team mode cannot work in it");
    answers(json::object{{"planner", plan_text(json::array{json::object{{"id", "t1"}, {"brief", "Do it."}}})}});
    auto planned = fixture.call("team_plan", json::object{{"job", "Do it"}, {"folder", pick(linked)}});
    ASSERT_TRUE(planned->value) << planned->error.value_or("");
    EXPECT_EQ(planned->value->at("branch"), "side") << "a linked worktree is a folder of its own";
    // Planning goes on after the call has returned, so the test waits for it instead of ending in
    // the middle.
    wait_state(planned->value->at("id").as_string(), "plan");
}

TEST_F(TeamPlanCommand, the_planner_splits_the_job_into_tasks_waiting_for_approval) {
    // Committed so that the file is part of the repository; the prompt checked below must both
    // list it and quote its text as the folder's rules.
    std::ofstream(repo / "CLAUDE.md") << "Keep it small.";
    ASSERT_TRUE(copy_git_checked(repo, {"add", "-A"}));
    ASSERT_EQ(commit_copy_changes(repo, "rules").value_or(false), true);
    answers(json::object{{"planner", plan_text(json::array{
                                         json::object{{"id", "t1"}, {"title", "Login form"}, {"brief", "Make it."}},
                                         json::object{{"id", "t2"}, {"brief", "Test it."}, {"depends_on", json::array{"t1"}}}})}});

    auto answer = fixture.call("team_plan", json::object{{"job", "  Fix the login page  "}, {"folder", pick(repo)}});
    ASSERT_TRUE(answer->value) << answer->error.value_or("");
    const json::object& first = answer->value->as_object();
    // The reply is a snapshot taken while the planner still has to answer, so the tasks are read
    // from a later one.
    EXPECT_EQ(first.at("state"), "planning");
    EXPECT_EQ(first.at("text"), "Fix the login page");
    EXPECT_EQ(first.at("folder").as_string(), repo.string());
    EXPECT_EQ(first.at("branch"), "main");
    const std::string id(first.at("id").as_string());
    EXPECT_TRUE(is_uuid(id));

    auto plan = wait_state(id, "plan");
    ASSERT_EQ(plan.at("tasks").as_array().size(), 2u);
    auto job = find_team_job(id).value();
    std::string tag;
    {
        // The job is shared with the code that runs it, so its fields are read under its lock. The
        // tag is copied out for use after the lock is released.
        std::lock_guard guard(job->lock);
        tag = job->tag;
        EXPECT_EQ(job->base, git(repo, {"rev-parse", "HEAD"}));
        EXPECT_TRUE(job->sent) << "the planner's end sets the time of sending";
    }
    EXPECT_TRUE(tag.starts_with("fix-the-login-")) << tag;
    auto t2 = task_of(plan, "t2");
    // This task came without a title, so its short brief serves as one.
    EXPECT_EQ(t2.at("title"), "Test it.");
    EXPECT_EQ(t2.at("pane").as_string(), "team:" + id + ":t2");
    EXPECT_EQ(t2.at("branch").as_string(), "quorvane/team-" + tag + "/t2");
    EXPECT_EQ(plan.at("roles").at("planner").at("n"), 1);

    std::vector<std::string> texts;
    // Picks the planner's turns out of all those sent, by the instruction they open with; exactly
    // one is expected.
    for (auto& text : claude.turn_texts())
        if (text.starts_with(planner_prompt())) texts.push_back(text);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], std::string(planner_prompt()) +
                            "\nCommands for check: none\n\nThe folder's own rules:\nKeep it small.\n\n"
                            "Files in the folder:\nCLAUDE.md\nREADME.md\n\nThe job:\n<<<\nFix the login page\n>>>");
    bool ended = false;
    // Each event with an end overwrites the result, so it is the last one that must belong to the
    // planner's pane.
    for (auto& e : fixture.emitted("team"))
        if (e.payload.as_object().contains("end"))
            ended = e.payload.at("end") == parsed(R"({"pane":"team:)" + id + R"(:plan","error":""})");
    EXPECT_TRUE(ended) << "the planner's turn end was not sent";
}

// The parser's message reaches the job's error unchanged, and a failed job can no longer be
// approved.
TEST_F(TeamPlanCommand, a_planner_answer_that_is_no_plan_fails_the_job) {
    answers(json::object{{"planner", "I would rather not."}});
    const std::string id = plan();
    auto failed = wait_state(id, "failed");
    EXPECT_EQ(failed.at("error"), "The planner did not answer with a plan");
    EXPECT_TRUE(failed.at("tasks").as_array().empty());
    EXPECT_EQ(fixture.error_of("team_approve", json::object{{"job", id}}), "This plan was already answered");
}

}  // namespace
}  // namespace qv
