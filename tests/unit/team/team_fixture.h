// The backend on the headless shell with the stand-in Claude Code in a
// temporary home, a real git repository picked as a folder, a model list
// in the data folder and the stand-in's team answers in a file.
#pragma once

#include "commands/chat_list_commands.h"
#include "core/store.h"
#include "team/copies.h"
#include "team/team_jobs.h"
#include "tools/sessions.h"

#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/parsed.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv::testing {

class TeamFixture : public ::testing::Test {
public:
    TeamFixture() {
        std::filesystem::create_directories(repo);
        make_repo(repo);
        models(claude_models());
    }

    // A repository on the branch main with one commit of README.md.
    static void make_repo(const std::filesystem::path& folder) {
        ASSERT_TRUE(copy_git_checked(folder, {"init", "-q", "-b", "main"}));
        std::ofstream(folder / "README.md") << "The app.\n";
        ASSERT_EQ(commit_copy_changes(folder, "first").value_or(false), true);
    }

    // The folder as the folder chooser keeps it.
    std::string pick(const std::filesystem::path& folder) {
        auto kept = remember_folder(*app->store, folder.string());
        EXPECT_TRUE(kept) << (kept ? "" : kept.error());
        return kept ? *kept : std::string();
    }

    void models(json::array groups) { ASSERT_TRUE(save_store_file_locked(*app->store, "models", groups)); }
    static json::array claude_models() {
        return json::array{json::object{
            {"id", "claude"},
            {"models", json::array{json::object{{"id", "claude-opus-4-7"}, {"levels", json::array{"low", "high"}}, {"level", "medium"}},
                                   json::object{{"id", "claude-sonnet-4-6"}, {"levels", json::array{"medium"}}},
                                   json::object{{"id", "claude-haiku-4-5"}}}}}};
    }

    // The stand-in's team answers.
    void answers(json::object team) { std::ofstream(scenario) << write_json(team); }
    // A planner's answer with these tasks.
    static std::string plan_text(json::array tasks) {
        return "Here is the plan:\n```json\n" + write_json(json::object{{"tasks", std::move(tasks)}}) + "\n```\nDone.";
    }

    // team_plan in the repository; the new job's id.
    std::string plan(const std::string& job = "Build the thing") {
        auto answer = fixture.call("team_plan", json::object{{"job", job}, {"folder", pick(repo)}});
        EXPECT_TRUE(answer->value) << answer->error.value_or("");
        return answer->value ? std::string(answer->value->at("id").as_string()) : std::string();
    }

    // Plans a job whose planner answers these tasks, lets its workers change
    // files without a card, approves it and waits for it to be ready; the
    // ready snapshot.
    json::object run_job(json::array tasks, json::object workers, int parallel = 3) {
        answers(json::object{{"planner", plan_text(std::move(tasks))}, {"workers", std::move(workers)}});
        EXPECT_TRUE(save_store_file_locked(*app->store, "settings",
                                           json::object{{"team", json::object{{"parallel", parallel}}}}));
        job_id = plan();
        allow_changes(wait_state(job_id, "plan"));
        auto approved = fixture.call("team_approve", json::object{{"job", job_id}});
        EXPECT_TRUE(approved->value && approved->value->is_null()) << approved->error.value_or("");
        return wait_state(job_id, "ready");
    }

    // The job's snapshots in the `team` events, in order.
    std::vector<json::object> snapshots(std::string_view id) {
        std::vector<json::object> found;
        for (auto& e : fixture.emitted("team")) {
            const auto* job = e.payload.as_object().if_contains("job");
            if (job && job->at("id") == json::value(id)) found.push_back(job->as_object());
        }
        return found;
    }
    // The first snapshot of the job in that state, waiting for it.
    json::object wait_state(std::string_view id, std::string_view state) {
        json::object found;
        eventually([&] {
            for (auto& snapshot : snapshots(id))
                if (snapshot.at("state") == json::value(state)) {
                    found = snapshot;
                    return true;
                }
            return false;
        });
        return found;
    }
    // The task of that id in a snapshot.
    static json::object task_of(const json::object& snapshot, std::string_view id) {
        for (const auto& task : snapshot.at("tasks").as_array())
            if (task.at("id") == json::value(id)) return task.as_object();
        ADD_FAILURE() << "no task " << id;
        return {};
    }

    // Every change of the job's workers goes through without a card.
    void allow_changes(const json::object& snapshot) {
        for (const auto& task : snapshot.at("tasks").as_array())
            set_pane_approve_mode(*app->files_state, task.at("pane").as_string(), "full", "");
    }

    std::string git(const std::filesystem::path& folder, std::vector<std::string> arguments) {
        auto out = copy_git_checked(folder, arguments);
        EXPECT_TRUE(out) << (out ? "" : out.error());
        return out ? *out : std::string();
    }

    FakeClaudeHome claude;
    std::string job_id;
    ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
    std::filesystem::path scenario = claude.home / "team.json";
    ScopedEnv team_answers{"FAKE_CLAUDE_TEAM", scenario.c_str()};
    AppFixture fixture;
    std::shared_ptr<App> app = fixture.app().state<App>();
    std::filesystem::path repo = std::filesystem::canonical(claude.home.path()) / "app";
};

}  // namespace qv::testing
