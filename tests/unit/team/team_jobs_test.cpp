/*
 * Checks the JSON form of a team job and the list that holds jobs for the life of the process. The
 * snapshot test fills one job by hand and compares the whole text, so a renamed, added or moved
 * key fails it. The list test counts from the size it finds, because jobs from other tests may
 * already be there.
 */
#include "team/team_jobs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv {
namespace {

// The time differs on each run, so it is checked to be an integer and then set to 0. Assigning to
// an existing key keeps its place, so the order of the keys can still be compared.
std::string without_now(json::object snapshot) {
    EXPECT_TRUE(snapshot.at("now").is_int64());
    snapshot["now"] = 0;
    return write_json(snapshot);
}

TEST(TeamJobs, a_snapshot_lists_its_keys_in_order_with_no_check_and_unknown_costs_as_null) {
    TeamJob job;
    job.id = "6f1c1f5e-2f55-4d0e-9d7e-0b7c61f0a001";
    job.tag = "fix-the-login-1a2b";
    job.text = "Fix the login";
    job.folder = "/work/app";
    job.branch = "main";
    job.base = "0123456789abcdef";
    job.state = TeamJobState::Running;
    job.notes = {"Claude is out of usage, so this moved to ChatGPT."};
    job.checks = 2;
    job.roles["worker"] = RoleUsage{.n = 2, .tin = 30, .tout = 10, .usd = 0.5};
    // JSON has no way to write NaN or infinity, so a cost that is not a finite number comes out as
    // null. The planner is added after the worker but printed first, because the roles are sorted
    // by name.
    job.roles["planner"] = RoleUsage{.n = 1, .tin = 5, .tout = 1, .usd = std::numeric_limits<double>::quiet_NaN()};
    // The fields not named here keep their defaults, so this task also shows what an untouched one
    // looks like: tier code, status waiting and a check of null.
    TeamTask plain{.id = "t1", .title = "Login form", .brief = "Make the form.", .files = {"web/login.html"}};
    plain.pane = "team:" + job.id + ":t1";
    plain.branch = "quorvane/team-fix-the-login-1a2b/t1";
    plain.usd = std::numeric_limits<double>::infinity();
    TeamTask checked{.id = "t2", .title = "Tests", .brief = "Test it.", .depends_on = {"t1"}, .tier = TeamTier::Quick,
                     .check = "test"};
    checked.status = TeamTaskStatus::Done;
    checked.company = "claude";
    checked.model = "claude-haiku-4-5";
    checked.paid = true;
    checked.tin = 12;
    checked.tout = 3;
    checked.usd = 0.25;
    checked.started = 1000;
    checked.ended = 2000;
    checked.note = "No files were changed.";
    checked.moved = {"codex"};
    checked.fix = true;
    checked.round = 1;
    job.tasks = {plain, checked};
    // Neither the tokens nor the companies out of usage appear in the expected text. They are for
    // the backend alone, as are the job's tag and base.
    job.task_tokens["t1"] = CancelToken();
    job.out_of_usage.insert("codex");

    // team_job_snapshot reads the job without a lock of its own in these tests' use of it, so the
    // caller holds the lock.
    std::lock_guard guard(job.lock);
    EXPECT_EQ(
        without_now(team_job_snapshot(job)),
        R"({"id":"6f1c1f5e-2f55-4d0e-9d7e-0b7c61f0a001","text":"Fix the login","folder":"/work/app","branch":"main",)"
        R"("state":"running","error":"","tasks":[{"id":"t1","title":"Login form","brief":"Make the form.",)"
        R"("files":["web/login.html"],"depends_on":[],"tier":"code","check":null,"status":"waiting","company":"",)"
        R"("model":"","paid":false,"tin":0,"tout":0,"usd":null,"started":0,"ended":0,"note":"",)"
        R"("pane":"team:6f1c1f5e-2f55-4d0e-9d7e-0b7c61f0a001:t1","branch":"quorvane/team-fix-the-login-1a2b/t1",)"
        R"("worktree":"","moved":[],"fix":false,"round":0},{"id":"t2","title":"Tests","brief":"Test it.","files":[],)"
        R"("depends_on":["t1"],"tier":"quick","check":"test","status":"done","company":"claude",)"
        R"("model":"claude-haiku-4-5","paid":true,"tin":12,"tout":3,"usd":0.25,"started":1000,"ended":2000,)"
        R"("note":"No files were changed.","pane":"","branch":"","worktree":"","moved":["codex"],"fix":true,)"
        R"("round":1}],"roles":{"planner":{"n":1,"tin":5,"tout":1,"usd":null},"worker":{"n":2,"tin":30,"tout":10,)"
        R"("usd":0.5}},"checks":2,"verdict":"","notes":["Claude is out of usage, so this moved to ChatGPT."],)"
        R"("merged":[],"now":0})");
}

TEST(TeamJobs, the_list_keeps_every_job_and_finds_one_only_by_its_exact_id) {
    // The list lives as long as the process, so other tests' jobs may be in it.
    const std::size_t before = team_state().size();
    for (std::string id : {"aaaaaaaa-0000-4000-8000-000000000001", "aaaaaaaa-0000-4000-8000-000000000002"}) {
        auto job = std::make_shared<TeamJob>();
        job->id = id;
        job->state = TeamJobState::Done;
        add_team_job(job);
    }
    auto listed = team_state();
    ASSERT_EQ(listed.size(), before + 2);
    // New jobs go to the end in the order they were added, so the old size is the index of the
    // first one.
    EXPECT_EQ(listed[before].at("id"), "aaaaaaaa-0000-4000-8000-000000000001");
    EXPECT_EQ(listed[before + 1].at("state"), "done");
    EXPECT_EQ(team_state().size(), before + 2) << "a done job stays listed";

    auto found = find_team_job("aaaaaaaa-0000-4000-8000-000000000002");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->id, "aaaaaaaa-0000-4000-8000-000000000002");
    // The same id with capital letters is not found: the comparison is exact.
    EXPECT_EQ(find_team_job("AAAAAAAA-0000-4000-8000-000000000002").error(), "That team job is not there any more");
}

}  // namespace
}  // namespace qv
