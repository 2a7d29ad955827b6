// A team job to its end inside the real program: planned by the stand-in
// Claude Code and approved, each worker's change allowed on its card, one
// task's check failing once and passing after the worker's second turn, the
// reviewer approving, and the finish merging every branch into the folder's.
#include "support/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;
using testing::change_state_is;
using testing::git;

const json::value* find_task(const json::value& job, std::string_view id) {
    for (const auto& task : job.at("tasks").as_array())
        if (task.at("id") == json::value(id)) return &task;
    return nullptr;
}

std::string task_field(const json::value& job, std::string_view id, std::string_view field) {
    const json::value* task = find_task(job, id);
    return task && task->at(field).is_string() ? std::string(task->at(field).as_string()) : std::string();
}

json::object writes(std::string path, std::string text) {
    return json::object{{"write", json::array{json::object{{"path", std::move(path)}, {"text", std::move(text)}}}}};
}

TEST(TeamInProgram, a_job_is_planned_worked_checked_reviewed_and_merged_into_the_folders_branch) {
    TempDir home, data;
    testing::install_fake_claude(home.path());
    const fs::path repo = fs::canonical(home.path()) / "app";
    fs::create_directories(repo);
    git(repo, "init -q -b main");
    std::ofstream(repo / "README.md") << "The app.\n";
    std::ofstream(repo / "check.sh") << "grep -qx hello hello.txt || { echo 'hello.txt does not say hello'; exit 3; }\n";
    git(repo, "add -A");
    git(repo, "commit -q -m first");
    const std::string base = git(repo, "rev-parse HEAD");

    json::array tasks{
        json::object{{"id", "t1"},
                     {"title", "Write the greeting"},
                     {"brief", "Put hello in hello.txt."},
                     {"files", json::array{"hello.txt"}},
                     {"check", "Greeting"}},
        json::object{{"id", "t2"}, {"title", "Answer the greeting"}, {"brief", "Put the answer in answer.txt."},
                     {"files", json::array{"answer.txt"}}, {"depends_on", json::array{"t1"}}}};
    json::object greeting = writes("hello.txt", "helo\n");
    greeting["again"] = writes("hello.txt", "hello\n");
    json::object answers{
        {"planner", "The plan:\n" + write_json(json::object{{"tasks", tasks}})},
        {"reviewer", R"(Looks right. {"verdict":"approve","summary":"Both files say what the job asked."})"},
        {"workers", json::object{{"Write the greeting", greeting},
                                 {"Answer the greeting", writes("answer.txt", "hello to you\n")}}}};
    std::ofstream(home.path() / "team.json") << write_json(answers);
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{repo.string()}}});
    std::ofstream(data.path() / "models.json") << R"([{"id":"claude","name":"Claude","models":[)"
                                                  R"({"id":"claude-opus-4-7","levels":["high"]},)"
                                                  R"({"id":"claude-sonnet-4-6","levels":["medium"]}]}])";
    // The stand-in lists the same models when it starts, so a task's second turn keeps its model.
    const std::string listed = R"([{"value":"claude-opus-4-7","supportsEffort":true,"supportedEffortLevels":["high"]},)"
                               R"({"value":"claude-sonnet-4-6","supportsEffort":true,"supportedEffortLevels":["medium"]}])";

    Program program(home.path(), data.path(),
                    {{"FAKE_CLAUDE_TEAM", (home.path() / "team.json").string()},
                     {"FAKE_CLAUDE_MODELS", listed},
                     {"GIT_CONFIG_GLOBAL", "/dev/null"},
                     {"GIT_CONFIG_NOSYSTEM", "1"}});
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);

    // The user allows the check's command once, on the card of a goal check.
    json::array list{json::object{{"name", "Greeting"}, {"run", "sh check.sh"}, {"on", true}}};
    ASSERT_TRUE(program.call("commands_set", json::object{{"folder", repo.string()}, {"list", list}}).ok);
    auto allowed = testing::goal_check_with_yes(program, repo.string(), "Greeting");
    ASSERT_TRUE(allowed.ok) << allowed.error.value_or("");

    auto planned = program.call("team_plan", json::object{{"job", "Say hello and answer it"}, {"folder", repo.string()}});
    ASSERT_TRUE(planned.ok) << planned.error.value_or("");
    const std::string id(planned.ok->at("id").as_string());

    // Every snapshot of the job in the order the events came; every change
    // card of its tasks is answered yes as it comes.
    std::vector<json::value> snapshots;
    std::map<std::string, int> cards;
    const std::string panes = "team:" + id + ":";
    auto until = [&](std::string_view state) -> std::optional<json::value> {
        while (auto e = program.wait_event([&](const Program::Event& e) {
                   if (change_state_is(e, "waiting"))
                       return std::string(e.payload.at("pane").as_string()).starts_with(panes);
                   const auto* job = e.event == "team" ? e.payload.as_object().if_contains("job") : nullptr;
                   return job && job->at("id") == json::value(id);
               })) {
            if (e->event == "reply") {
                cards[std::string(e->payload.at("pane").as_string()).substr(panes.size())] += 1;
                auto decided = program.call(
                    "decide", json::object{{"id", e->payload.at("news").at("change").at("id")}, {"answer", "yes"}});
                EXPECT_TRUE(decided.ok) << decided.error.value_or("");
                continue;
            }
            snapshots.push_back(e->payload.at("job"));
            if (snapshots.back().at("state") == json::value(state)) return snapshots.back();
        }
        return std::nullopt;
    };
    auto plan = until("plan");
    ASSERT_TRUE(plan) << "the plan did not come";
    ASSERT_EQ(plan->at("tasks").as_array().size(), 2u);
    EXPECT_EQ(task_field(*plan, "t1", "check"), "Greeting");

    auto approved = program.call("team_approve", json::object{{"job", id}});
    ASSERT_TRUE(approved.ok) << approved.error.value_or("");
    auto ready = until("ready");
    ASSERT_TRUE(ready) << "the job did not end ready; states so far: " << snapshots.size();
    const json::value job = *ready;
    EXPECT_EQ(task_field(job, "t1", "status"), "done") << task_field(job, "t1", "note");
    EXPECT_EQ(task_field(job, "t2", "status"), "done") << task_field(job, "t2", "note");
    EXPECT_EQ(find_task(job, "t1")->at("round"), json::value(2)) << "the failed check gave the worker a second turn";
    EXPECT_EQ(find_task(job, "t2")->at("round"), json::value(1));
    EXPECT_EQ(cards, (std::map<std::string, int>{{"t1", 2}, {"t2", 1}}));
    EXPECT_EQ(job.at("verdict"), json::value("approved. Both files say what the job asked."));

    std::vector<std::string> states, t1;
    for (const auto& snapshot : snapshots) {
        std::string state(snapshot.at("state").as_string());
        if (states.empty() || states.back() != state) states.push_back(state);
        std::string status = task_field(snapshot, "t1", "status");
        if (!status.empty() && (t1.empty() || t1.back() != status)) t1.push_back(status);
        if (task_field(snapshot, "t2", "status") == "working") {
            EXPECT_EQ(task_field(snapshot, "t1", "status"), "done") << "t2 needs t1";
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"planning", "plan", "running", "reviewing", "ready"}));
    EXPECT_EQ(t1, (std::vector<std::string>{"waiting", "working", "checking", "working", "checking", "done"}));
    EXPECT_TRUE(std::ranges::any_of(snapshots, [](const json::value& s) {
        return task_field(s, "t1", "note") == "The check Greeting failed, so the helper tries once more.";
    }));

    std::map<std::string, std::string> branches, copies;
    for (const auto& t : job.at("tasks").as_array()) {
        branches[std::string(t.at("id").as_string())] = std::string(t.at("branch").as_string());
        copies[std::string(t.at("id").as_string())] = std::string(t.at("worktree").as_string());
    }
    // A commit of the task's work on its branch after each of its turns.
    for (const auto& [task, title, turns] :
         {std::tuple{"t1", "Write the greeting", 2}, std::tuple{"t2", "Answer the greeting", 1}}) {
        const std::string& branch = branches[task];
        EXPECT_TRUE(branch.starts_with("quorvane/team-say-hello-and-")) << branch;
        EXPECT_EQ(git(repo, "rev-list --count " + base + ".." + branch + " --grep='^Team: " + title + "$'"),
                  std::to_string(turns));
        EXPECT_TRUE(fs::is_directory(copies[task])) << copies[task];
    }
    EXPECT_EQ(git(repo, "show " + branches["t1"] + ":hello.txt"), "hello") << "the second turn's fix";
    EXPECT_EQ(git(repo, "show " + branches["t2"] + ":hello.txt"), "hello") << "t2 was built on t1";
    EXPECT_EQ(git(repo, "status --porcelain"), "") << "the main folder is untouched until the merge";

    auto finished = program.call("team_finish", json::object{{"job", id}, {"how", "merge"}});
    ASSERT_TRUE(finished.ok) << finished.error.value_or("");
    auto done = until("done");
    ASSERT_TRUE(done) << "the finish sent no done snapshot";
    EXPECT_EQ(done->at("merged").as_array().size(), 2u) << write_json(done->at("merged"));

    EXPECT_EQ(git(repo, "rev-parse --abbrev-ref HEAD"), "main");
    EXPECT_EQ(git(repo, "log --merges --format=%s " + base + "..main"),
              "Team: Answer the greeting (Say hello and answer it)\n"
              "Team: Write the greeting (Say hello and answer it)")
        << "two merge commits, t1 first";
    EXPECT_EQ(testing::read_text(repo / "hello.txt"), "hello\n");
    EXPECT_EQ(testing::read_text(repo / "answer.txt"), "hello to you\n");
    EXPECT_EQ(git(repo, "status --porcelain"), "");
    EXPECT_EQ(git(repo, "branch --list 'quorvane/*'"), "") << "the merged branches are gone";
    EXPECT_EQ(git(repo, "worktree list --porcelain"), "worktree " + repo.string() + "\nHEAD " +
                                                          git(repo, "rev-parse HEAD") + "\nbranch refs/heads/main")
        << "no copies are left";
    for (const auto& [task, copy] : copies) EXPECT_FALSE(fs::exists(copy)) << copy;
}

}  // namespace
}  // namespace qv
