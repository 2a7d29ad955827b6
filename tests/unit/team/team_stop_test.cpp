/*
 * Drives the commands that edit, cancel and stop a team job, and checks the answers, the job's
 * state and the events sent. The table tests build a job by hand with made(), put it on the
 * process-wide list and act on it through call(), so the tasks are set by the test and not by a
 * worker. The last test plans and approves a job through the commands and stops it while three
 * workers are busy. Job fields are set and copied under job->lock, which snapshot() takes for
 * itself, so its callers let go of that lock first.
 */
#include "team/team_stop.h"

#include "team_fixture.h"
#include "util/text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::TeamFixture;

class TeamStop : public TeamFixture {
public:
    // A job in `state` with t1, t2 (needs t1) and t3 (needs t1 and t2), made by hand.
    std::string made(TeamJobState state) {
        auto job = std::make_shared<TeamJob>();
        job->id = "stop-job-" + std::to_string(++count);
        job->state = state;
        job->folder = repo;
        // The tasks are added in the order t1, t2, t3. The tests rely on it: they reach into
        // job->tasks by position and compare task lists in this order.
        for (auto [id, needs] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"t1", {}}, {"t2", {"t1"}}, {"t3", {"t1", "t2"}}}) {
            TeamTask task;
            task.id = id;
            task.depends_on = needs;
            // The pane name joins job and task, so t2 of the first job made gets
            // "team:stop-job-1:t2".
            task.pane = "team:" + job->id + ":" + id;
            job->tasks.push_back(task);
        }
        // The job is complete before it is added. Until this call nothing else can reach it, so
        // the lines above need no lock.
        add_team_job(job);
        return job->id;
    }
    // Builds the JSON under the job's lock, so state and tasks belong to the same moment. An
    // unknown id makes value() throw, which fails the test.
    json::object snapshot(const std::string& id) {
        auto job = find_team_job(id).value();
        std::lock_guard guard(job->lock);
        return team_job_snapshot(*job);
    }
    std::string call(std::string name, json::object args) { return fixture.answer_text(std::move(name), std::move(args)); }
    // The job list lives as long as the process, so ids stay unique across the tests of one run.
    inline static int count = 0;
};

TEST_F(TeamStop, cancel_and_edit_act_only_before_approval) {
    struct Case {
        TeamJobState state;
        std::string cancelled_state;
        std::string edit_answer;
    };
    // Cancelling works from Plan and from Failed, but editing only from Plan. A cancel that comes
    // too late still answers "null", so the answer alone does not show whether it acted; the state
    // has to be read as well.
    const std::vector<Case> cases{
        {TeamJobState::Plan, "cancelled", "null"},
        {TeamJobState::Failed, "cancelled", "The plan can only be changed before you approve it"},
        {TeamJobState::Running, "running", "The plan can only be changed before you approve it"},
        {TeamJobState::Ready, "ready", "The plan can only be changed before you approve it"},
        {TeamJobState::Planning, "planning", "The plan can only be changed before you approve it"},
    };
    for (const auto& c : cases) {
        const std::string id = made(c.state);
        const std::string_view name = team_job_state_name(c.state);
        // The edit comes before the cancel, so that it meets the job in the state of its case and
        // not in the one the cancel leaves behind.
        EXPECT_EQ(call("team_edit", {{"job", id}, {"edits", json::array{json::object{{"id", "t1"}, {"tier", "quick"}}}}}),
                  c.edit_answer)
            << name;
        // Counted after the edit, because an accepted edit sends an event of its own. The
        // difference further down then belongs to the cancel alone.
        const auto before = snapshots(id).size();
        EXPECT_EQ(call("team_cancel", {{"job", id}}), "null") << name;
        EXPECT_EQ(snapshot(id).at("state"), json::value(c.cancelled_state)) << name;
        // A cancel that acts sends exactly one event and one that does not act sends none: from n,
        // Plan goes to n + 1 and Running stays at n.
        EXPECT_EQ(snapshots(id).size(), before + (c.cancelled_state == "cancelled" ? 1 : 0)) << name;
    }
    for (std::string_view command : {"team_edit", "team_cancel", "team_stop"})
        EXPECT_EQ(call(std::string(command), {{"job", "nope"}, {"edits", json::array()}}),
                  "That team job is not there any more");
}

TEST_F(TeamStop, edits_remove_tasks_and_their_waits_and_set_only_known_tiers) {
    struct Case {
        json::array edits;
        std::string tasks;  // id:tier:needs, in order
    };
    // Removing t2 also takes it out of t3's waits, so t1+t2 becomes t1. Only a JSON true removes;
    // the text "true" changes nothing. With remove and a tier in one entry, the removal wins. In
    // the fifth case an unknown tier, a tier in the wrong case, an unknown id, an entry that is no
    // object and one without an id are passed over without an error. Removing all three leaves an
    // empty list.
    const std::vector<Case> cases{
        {{json::object{{"id", "t2"}, {"remove", true}}}, "t1:code:,t3:code:t1"},
        {{json::object{{"id", "t2"}, {"remove", "true"}}}, "t1:code:,t2:code:t1,t3:code:t1+t2"},
        {{json::object{{"id", "t2"}, {"remove", true}, {"tier", "quick"}}}, "t1:code:,t3:code:t1"},
        {{json::object{{"id", "t1"}, {"tier", "think"}}, json::object{{"id", "t3"}, {"tier", "quick"}}},
         "t1:think:,t2:code:t1,t3:quick:t1+t2"},
        {{json::object{{"id", "t1"}, {"tier", "fast"}}, json::object{{"id", "t1"}, {"tier", "Code"}},
          json::object{{"id", "t9"}, {"tier", "quick"}}, json::value("t1"), json::object{{"tier", "quick"}}},
         "t1:code:,t2:code:t1,t3:code:t1+t2"},
        {{json::object{{"id", "t1"}, {"remove", true}}, json::object{{"id", "t2"}, {"remove", true}},
          json::object{{"id", "t3"}, {"remove", true}}},
         ""},
    };
    for (const auto& c : cases) {
        const std::string id = made(TeamJobState::Plan);
        const auto before = snapshots(id).size();
        EXPECT_EQ(call("team_edit", {{"job", id}, {"edits", c.edits}}), "null");
        // The count also grows by one for the cases whose entries change nothing.
        EXPECT_EQ(snapshots(id).size(), before + 1) << "one event for the whole list";
        std::vector<std::string> tasks;
        const auto after = snapshots(id).back();
        for (const auto& task : after.at("tasks").as_array()) {
            // Writes each task as one text: t3 with two needs becomes "t3:code:t1+t2", and a task
            // without needs ends in a bare colon, as in "t1:code:".
            std::vector<std::string> needs;
            for (const auto& need : task.at("depends_on").as_array()) needs.emplace_back(need.as_string());
            tasks.push_back(std::string(task.at("id").as_string()) + ":" + std::string(task.at("tier").as_string()) +
                            ":" + join_texts(needs, "+"));
        }
        EXPECT_EQ(join_texts(tasks, ","), c.tasks) << write_json(c.edits);
    }
}

TEST_F(TeamStop, stop_cancels_the_job_or_only_the_working_task_it_names) {
    struct Case {
        std::optional<std::string> task;
        bool job_stopped;
        std::vector<bool> task_stopped;  // t1 working, t2 checking, t3 waiting
    };
    // Stopping the whole job cancels its own token and those of the working and the checking task,
    // but not that of t3, which has not started. Naming t2 leaves t1 and the job going. Naming the
    // waiting t3 or the unknown t9 cancels nothing and is still no error.
    const std::vector<Case> cases{
        {std::nullopt, true, {true, true, false}},
        {"t2", false, {false, true, false}},
        {"t3", false, {false, false, false}},
        {"t9", false, {false, false, false}},
    };
    for (const auto& c : cases) {
        const std::string id = made(TeamJobState::Running);
        auto job = find_team_job(id).value();
        // Copies of these tokens go into the job. The test can follow them from here because a
        // copy and its source share one cancelled state.
        std::vector<CancelToken> tokens(3);
        {
            // The block ends the lock before snapshot() takes it again below.
            std::lock_guard guard(job->lock);
            job->tasks[0].status = TeamTaskStatus::Working;
            job->tasks[1].status = TeamTaskStatus::Checking;
            for (std::size_t i = 0; i < 3; ++i) job->task_tokens[job->tasks[i].id] = tokens[i];
        }
        json::object args{{"job", id}};
        if (c.task) args["task"] = *c.task;
        EXPECT_EQ(call("team_stop", args), "null");
        EXPECT_EQ(job->stop_token.is_cancelled(), c.job_stopped) << c.task.value_or("job");
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(tokens[i].is_cancelled(), c.task_stopped[i]) << c.task.value_or("job") << " t" << i + 1;
        EXPECT_EQ(snapshot(id).at("state"), "running") << "stopping changes no state by itself";
    }
    // A job that has already finished accepts the stop without an error and stays done.
    const std::string done = made(TeamJobState::Done);
    EXPECT_EQ(call("team_stop", {{"job", done}}), "null");
    EXPECT_EQ(snapshot(done).at("state"), "done");
}

TEST_F(TeamStop, a_stopped_job_stops_its_working_turns_and_ends_stopped_without_a_review) {
    json::object workers;
    // The long wait keeps the three turns open until the stop arrives. Workers that ended by
    // themselves could let the job finish first.
    for (std::string_view title : {"A", "B", "C"}) workers[title] = json::object{{"wait", 60'000}};
    // D gets no entry among the workers: it waits for t1, which does not finish, so its turn never
    // comes.
    answers(json::object{
        {"planner", plan_text(json::array{json::object{{"id", "t1"}, {"title", "A"}, {"brief", "a"}},
                                          json::object{{"id", "t2"}, {"title", "B"}, {"brief", "b"}},
                                          json::object{{"id", "t3"}, {"title", "C"}, {"brief", "c"}},
                                          json::object{{"id", "t4"}, {"title", "D"}, {"brief", "d"},
                                                       {"depends_on", json::array{"t1"}}}})},
        {"workers", workers}});
    // Saved before the job is planned, so that t1, t2 and t3 may work side by side. With a lower
    // limit the wait for three working tasks would not be met.
    ASSERT_TRUE(save_store_file_locked(*app->store, "settings", json::object{{"team", json::object{{"parallel", 3}}}}));
    job_id = plan();
    const auto planned = wait_state(job_id, "plan");
    allow_changes(planned);
    ASSERT_EQ(call("team_approve", {{"job", job_id}}), "null");
    // An empty list means no event has come yet; it has to be ruled out first, because back()
    // needs at least one element.
    testing::eventually([&] {
        auto all = snapshots(job_id);
        if (all.empty()) return false;
        const auto now = all.back();
        int working = 0;
        for (const auto& task : now.at("tasks").as_array()) working += task.at("status") == "working";
        return working == 3;
    });
    // Each worker's turn has reached the stand-in.
    testing::eventually([&] {
        // Worker turns are told from others by the opening words of the worker prompt.
        int turns = 0;
        for (auto& text : claude.turn_texts()) turns += text.starts_with("You are one helper");
        return turns == 3;
    });
    ASSERT_EQ(call("team_stop", {{"job", job_id}}), "null");
    auto stopped = wait_state(job_id, "stopped");
    // t4 never had a turn, yet it ends as stopped just like the three that were working.
    for (std::string_view id : {"t1", "t2", "t3", "t4"}) EXPECT_EQ(task_of(stopped, id).at("status"), "stopped") << id;
    for (auto& text : claude.turn_texts()) EXPECT_FALSE(text.starts_with("You review the work"));
}

}  // namespace
}  // namespace qv
