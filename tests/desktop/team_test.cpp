// A team job inside the real program: planned by the stand-in Claude Code,
// approved, each worker's change allowed on its card, and every task's work
// committed on its own branch.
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
using testing::git;

std::string task_state(const json::value& job, std::string_view id) {
    for (const auto& task : job.at("tasks").as_array())
        if (task.at("id") == json::value(id)) return std::string(task.at("status").as_string());
    return "";
}

TEST(TeamInProgram, a_planned_job_runs_its_tasks_on_their_branches_after_each_change_is_allowed) {
    TempDir home, data;
    testing::install_fake_claude(home.path());
    const fs::path repo = fs::canonical(home.path()) / "app";
    fs::create_directories(repo);
    git(repo, "init -q -b main");
    std::ofstream(repo / "README.md") << "The app.\n";
    git(repo, "add -A");
    git(repo, "commit -q -m first");
    const std::string base = git(repo, "rev-parse HEAD");

    json::array tasks{
        json::object{{"id", "t1"},
                     {"title", "Write the greeting"},
                     {"brief", "Put hello in hello.txt."},
                     {"files", json::array{"hello.txt"}}},
        json::object{{"id", "t2"}, {"title", "Answer the greeting"}, {"brief", "Put the answer in answer.txt."},
                     {"files", json::array{"answer.txt"}}, {"depends_on", json::array{"t1"}}}};
    auto write = [](std::string path, std::string text) {
        return json::object{{"write", json::array{json::object{{"path", std::move(path)}, {"text", std::move(text)}}}}};
    };
    json::object answers{
        {"planner", "The plan:\n" + write_json(json::object{{"tasks", tasks}})},
        {"workers", json::object{{"Write the greeting", write("hello.txt", "hello\n")},
                                 {"Answer the greeting", write("answer.txt", "hello to you\n")}}}};
    std::ofstream(home.path() / "team.json") << write_json(answers);
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{repo.string()}}});
    std::ofstream(data.path() / "models.json") << R"([{"id":"claude","name":"Claude","models":[)"
                                                  R"({"id":"claude-opus-4-7","levels":["high"]},)"
                                                  R"({"id":"claude-sonnet-4-6","levels":["medium"]}]}])";

    Program program(home.path(), data.path(),
                    {{"FAKE_CLAUDE_TEAM", (home.path() / "team.json").string()},
                     {"GIT_CONFIG_GLOBAL", "/dev/null"},
                     {"GIT_CONFIG_NOSYSTEM", "1"}});
    ASSERT_TRUE(program.connected());

    auto planned = program.call("team_plan", json::object{{"job", "Say hello and answer it"}, {"folder", repo.string()}});
    ASSERT_TRUE(planned.ok) << planned.error.value_or("");
    const std::string id(planned.ok->at("id").as_string());

    // Every snapshot of the job, in the order the events came.
    std::vector<json::value> snapshots;
    auto until = [&](std::string_view state) -> std::optional<json::value> {
        while (auto e = program.wait_event([&](const Program::Event& e) {
                   const auto* job = e.event == "team" ? e.payload.as_object().if_contains("job") : nullptr;
                   return job && job->at("id") == json::value(id);
               })) {
            snapshots.push_back(e->payload.at("job"));
            if (snapshots.back().at("state") == json::value(state)) return snapshots.back();
        }
        return std::nullopt;
    };
    auto plan = until("plan");
    ASSERT_TRUE(plan) << "the plan did not come";
    ASSERT_EQ(plan->at("tasks").as_array().size(), 2u);

    auto approved = program.call("team_approve", json::object{{"job", id}});
    ASSERT_TRUE(approved.ok) << approved.error.value_or("");

    for (std::string task : {"t1", "t2"}) {
        const std::string pane = "team:" + id + ":" + task;
        auto card = program.wait_event([&](const Program::Event& e) {
            if (e.event != "reply" || e.payload.at("pane") != json::value(pane)) return false;
            const auto* news = e.payload.as_object().if_contains("news");
            const auto* change = news && news->is_object() ? news->as_object().if_contains("change") : nullptr;
            return change && change->is_object() && change->as_object().contains("state") &&
                   change->at("state") == "waiting";
        });
        ASSERT_TRUE(card) << "no change card for " << task;
        const std::string change(card->payload.at("news").at("change").at("id").as_string());
        auto decided = program.call("decide", json::object{{"id", change}, {"answer", "yes"}});
        ASSERT_TRUE(decided.ok) << decided.error.value_or("");
    }

    auto ready = until("ready");
    ASSERT_TRUE(ready) << "the job did not end ready";
    const json::value job = *ready;
    EXPECT_EQ(task_state(job, "t1"), "done");
    EXPECT_EQ(task_state(job, "t2"), "done");

    std::vector<std::string> states;
    for (const auto& snapshot : snapshots) {
        std::string state(snapshot.at("state").as_string());
        if (states.empty() || states.back() != state) states.push_back(state);
        if (task_state(snapshot, "t2") == "working") {
            EXPECT_EQ(task_state(snapshot, "t1"), "done") << "t2 needs t1";
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"planning", "plan", "running", "reviewing", "ready"}));

    std::map<std::string, std::string> branches;
    for (const auto& t : job.at("tasks").as_array())
        branches[std::string(t.at("id").as_string())] = std::string(t.at("branch").as_string());
    for (const auto& [task, title, file] : {std::tuple{"t1", "Write the greeting", "hello.txt"},
                                            std::tuple{"t2", "Answer the greeting", "answer.txt"}}) {
        const std::string& branch = branches[task];
        EXPECT_TRUE(branch.starts_with("quorvane/team-say-hello-and-")) << branch;
        EXPECT_EQ(git(repo, "log -1 --format=%s " + branch), std::string("Team: ") + title);
        EXPECT_EQ(git(repo, "log --format=%s --grep='^Team: " + std::string(title) + "$' " + base + ".." + branch),
                  std::string("Team: ") + title)
            << "one commit of the task on its branch";
        EXPECT_NE(git(repo, "show " + branch + ":" + file), "");
    }
    EXPECT_EQ(git(repo, "show " + branches["t2"] + ":hello.txt"), "hello") << "t2 was built on t1";
    EXPECT_EQ(git(repo, "status --porcelain"), "") << "the main folder is untouched";
}

}  // namespace
}  // namespace qv
