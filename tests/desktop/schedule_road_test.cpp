// A scheduled prompt in the real program: the main window's poll claims a
// task whose time passed a minute ago, sends it to the stand-in Claude Code
// program as a new chat, and the chat is saved unread with its answer.
#include "support/program.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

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

// The saved chat that is a run of `task`, or null.
json::value saved_run(const fs::path& data, std::string_view task) {
    auto chats = parse_json(read_file(data / "chats.json"));
    if (!chats || !chats->is_array()) return nullptr;
    for (const auto& chat : chats->as_array()) {
        const auto* run = chat.is_object() ? chat.as_object().if_contains("task") : nullptr;
        if (run && run->is_object() && run->at("id") == json::value(task)) return chat;
    }
    return nullptr;
}

TEST(ScheduleRoad, a_task_due_a_minute_ago_is_claimed_answered_and_arrives_unread) {
    TempDir home, data;
    testing::install_fake_claude(home.path());
    const std::time_t now = std::time(nullptr);
    json::object task{{"id", "t-1"},
                      {"name", "Morning check"},
                      {"prompt", "Say hello"},
                      {"pick", json::object{{"kind", "claude"}, {"model", "claude-sonnet-4-6"}}},
                      {"when", json::object{{"kind", "daily"}, {"time", clock_of(now - 60)}}},
                      {"on", true},
                      {"done", false},
                      {"made", static_cast<std::int64_t>(now) - 180}};
    std::ofstream(data.path() / "schedule.json") << write_json(json::object{{"tasks", json::array{task}}});

    Program program(home.path(), data.path(), {{"TZ", "UTC"}});
    ASSERT_TRUE(program.connected());

    json::value run = nullptr;
    for (int i = 0; i < 400 && run.is_null(); ++i) {
        run = saved_run(data.path(), "t-1");
        const auto* panes = run.is_object() ? run.as_object().if_contains("panes") : nullptr;
        // Saved once the answer has ended: the question and Claude's whole answer.
        const auto* messages = panes ? &panes->at(0).at("messages").as_array() : nullptr;
        if (!messages || messages->size() < 2 || messages->at(1).as_object().contains("status")) run = nullptr;
        if (run.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(run.is_object()) << "no answered run was saved; chats.json holds:\n" << read_file(data.path() / "chats.json");
    EXPECT_EQ(run.at("title"), "Morning check");
    EXPECT_EQ(run.at("unread"), true);
    const auto& messages = run.at("panes").at(0).at("messages").as_array();
    EXPECT_EQ(messages.at(0).at("text"), "Say hello");
    EXPECT_EQ(messages.at(1).at("text"), "Hello");

    auto stored = parse_json(read_file(data.path() / "schedule.json"));
    ASSERT_TRUE(stored);
    const auto& claimed = stored->at("tasks").at(0);
    EXPECT_TRUE(claimed.as_object().contains("last")) << "the run is claimed in the store";
    EXPECT_TRUE(claimed.as_object().contains("ran"));
    auto due = program.call("schedule_due");
    ASSERT_TRUE(due.ok) << due.error.value_or("");
    EXPECT_TRUE(due.ok->as_array().empty()) << "a claimed run is never given twice";
}

}  // namespace
}  // namespace qv
