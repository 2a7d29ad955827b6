// A scheduled prompt in the real program: the main window's poll claims a
// task whose time passed a minute ago, sends it to the stand-in Claude Code
// program as a new chat, and the chat is saved unread with its answer.
#include "support/program.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "HH:MM" of an instant on the UTC clock.
std::string clock_of(std::time_t at) {
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    char text[6];
    std::snprintf(text, sizeof text, "%02d:%02d", parts.tm_hour, parts.tm_min);
    return text;
}

// The saved chat that is a run of `task` (and has the id `chat`, when one
// is given), or null.
json::value saved_run(const fs::path& data, std::string_view task, std::string_view chat_id = {}) {
    auto chats = parse_json(read_file(data / "chats.json"));
    if (!chats || !chats->is_array()) return nullptr;
    for (const auto& chat : chats->as_array()) {
        const auto* run = chat.is_object() ? chat.as_object().if_contains("task") : nullptr;
        if (!run || !run->is_object() || run->at("id") != json::value(task)) continue;
        if (chat_id.empty() || chat.at("id") == json::value(chat_id)) return chat;
    }
    return nullptr;
}

// The answer of a saved run once it has ended, or null: the window saves
// the run first with the question alone, then with the answer being
// written, then with the ended answer.
json::value ended_answer(const json::value& run) {
    const auto* panes = run.is_object() ? run.as_object().if_contains("panes") : nullptr;
    const auto* messages = panes ? &panes->at(0).at("messages").as_array() : nullptr;
    if (!messages || messages->size() < 2 || messages->at(1).as_object().contains("status")) return nullptr;
    return messages->at(1);
}

// A daily task due a minute ago, on a model the stand-in lists.
json::object due_task(std::string id, std::string name, std::time_t now) {
    return json::object{{"id", std::move(id)},
                        {"name", std::move(name)},
                        {"prompt", "Say hello"},
                        {"pick", json::object{{"kind", "claude"}, {"model", "sonnet"}}},
                        {"when", json::object{{"kind", "daily"}, {"time", clock_of(now - 60)}}},
                        {"on", true},
                        {"done", false},
                        {"made", static_cast<std::int64_t>(now) - 180}};
}

TEST(ScheduleRoad, a_task_due_a_minute_ago_is_claimed_answered_and_arrives_unread) {
    TempDir home, data;
    testing::install_fake_claude(home.path());
    const std::time_t now = std::time(nullptr);
    json::object task = due_task("t-1", "Morning check", now);
    std::ofstream(data.path() / "schedule.json") << write_json(json::object{{"tasks", json::array{task}}});

    Program program(home.path(), data.path(), {{"TZ", "UTC"}});
    ASSERT_TRUE(program.connected());

    json::value run = nullptr;
    for (int i = 0; i < 400 && run.is_null(); ++i) {
        run = saved_run(data.path(), "t-1");
        if (ended_answer(run).is_null()) run = nullptr;
        if (run.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(run.is_object()) << "no answered run was saved; chats.json holds:\n" << read_file(data.path() / "chats.json");
    EXPECT_EQ(run.at("title"), "Morning check");
    EXPECT_EQ(run.at("unread"), true);
    const auto& messages = run.at("panes").at(0).at("messages").as_array();
    EXPECT_EQ(messages.at(0).at("text"), "Say hello");
    EXPECT_EQ(messages.at(1).at("text"), "Hello") << write_json(messages.at(1));

    auto stored = parse_json(read_file(data.path() / "schedule.json"));
    ASSERT_TRUE(stored);
    const auto& claimed = stored->at("tasks").at(0);
    EXPECT_TRUE(claimed.as_object().contains("last")) << "the run is claimed in the store";
    EXPECT_TRUE(claimed.as_object().contains("ran"));
    auto due = program.call("schedule_due");
    ASSERT_TRUE(due.ok) << due.error.value_or("");
    EXPECT_TRUE(due.ok->as_array().empty()) << "a claimed run is never given twice";
}

// A run's question is checked against the model list only once the page
// has listed the models, so a task on a model the agent does not list is
// answered or refused by who comes first. On a listed model every run is
// answered: several due at the start, while the list is still coming, then
// one more once it is in.
TEST(ScheduleRoad, runs_due_together_are_each_answered_before_and_after_the_model_list_comes) {
    constexpr int kRounds = 3;
    constexpr int kTasks = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        TempDir home, data;
        testing::install_fake_claude(home.path());
        const std::time_t now = std::time(nullptr);
        json::array tasks;
        for (int i = 0; i < kTasks; ++i)
            tasks.push_back(due_task("t-" + std::to_string(i), "Check " + std::to_string(i), now));
        std::ofstream(data.path() / "schedule.json") << write_json(json::object{{"tasks", std::move(tasks)}});

        Program program(home.path(), data.path(), {{"TZ", "UTC"}});
        ASSERT_TRUE(program.connected());
        std::vector<json::value> answers(kTasks, nullptr);
        for (int i = 0; i < 600; ++i) {
            bool all = true;
            for (int task = 0; task < kTasks; ++task) {
                if (answers[task].is_null())
                    answers[task] = ended_answer(saved_run(data.path(), "t-" + std::to_string(task)));
                all = all && !answers[task].is_null();
            }
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int task = 0; task < kTasks; ++task) {
            ASSERT_FALSE(answers[task].is_null()) << "run " << task << " did not end; chats.json holds:\n"
                                                  << read_file(data.path() / "chats.json");
            EXPECT_EQ(answers[task].at("text"), "Hello") << write_json(answers[task]);
        }

        bool listed = false;
        for (int i = 0; i < 400 && !listed; ++i) {
            auto known = program.eval("return typeof groups !== 'undefined' &&"
                                      " groups.some((g) => g.id === 'claude' && (g.models || []).length > 0)");
            listed = known.ok && known.ok->is_bool() && known.ok->as_bool();
            if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(listed) << "the page never listed Claude's models";
        auto ran = program.eval(
            "const task = await window.__SHELL__.core.invoke('schedule_run', { id: 't-0' });"
            "const chat = runTask(task); return chat ? chat.id : null;");
        ASSERT_TRUE(ran.ok && ran.ok->is_string()) << ran.error.value_or("the run before was still going");
        json::value again = nullptr;
        for (int i = 0; i < 400 && again.is_null(); ++i) {
            again = ended_answer(saved_run(data.path(), "t-0", ran.ok->as_string()));
            if (again.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(again.is_null()) << "the run after the model list did not end";
        EXPECT_EQ(again.at("text"), "Hello") << write_json(again);
    }
}

}  // namespace
}  // namespace qv
