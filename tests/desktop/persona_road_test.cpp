// Pemmo's bar on its road through the real program, on a desktop of its own
// and without the test-run marker: Guide brings the bar and the overlay, a
// Guide step's points come out as numbered bubbles, words typed to the bar go
// to the chat, Dry run keeps the bar and answers its own line, and the bar's
// Stop takes it away.
#include "support/screen_road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace qv {
namespace {

using testing::EnvList;
using testing::Program;
using testing::TempDir;
using testing::TestDesktop;
using testing::encoded;

using testing::kLook;
using testing::kRoadLimit;
using testing::poll_until;
using testing::screen_do;
const std::string& kPane = testing::kRoadPane;

// The X windows titled `title` exactly, shown or not.
int windows_titled(const TestDesktop& desktop, const std::string& title, bool only_visible = false) {
    std::vector<std::string> args{"xdotool", "search"};
    if (only_visible) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--name", "^" + title + "$"});
    auto search = desktop.start(args, {}, true);
    auto [out, status] = search->output_and_exit(std::chrono::seconds(10));
    if (status != 0) return 0;
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

class PersonaRoad : public testing::ScreenRoad {};

TEST_F(PersonaRoad, guide_brings_the_bar_its_bubbles_and_words_dry_run_keeps_it_and_stop_takes_it_away) {
    Program program(home.path(), data.path(), program_env(), Program::Marker::None);
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    // Shown later, the main window would come up above the bar.
    ASSERT_TRUE(poll_until([&] { return windows_titled(desktop, "Quorvane", true) > 0; })) << "the main window did not show";

    auto set = program.call("screen_set", json::object{{"pane", kPane}, {"on", true}, {"mode", "guide"}});
    ASSERT_TRUE(set.ok) << set.error.value_or("");
    EXPECT_TRUE(poll_until([&] { return windows_titled(desktop, "Pemmo") == 2; })) << "the bar and the overlay did not come";
    EXPECT_TRUE(poll_until([&] { return windows_titled(desktop, "Pemmo", true) >= 1; })) << "the bar did not show";

    // Two points of a Guide step: the overlay hears of two numbered bubbles where they go.
    {
        ask(program, json::array{kLook, screen_do("point 300 200 \"File\"\npoint 640 400 \"Save\"", "Show the way")});
        auto bubbles = program.wait_event(
            [](const Program::Event& e) {
                if (e.event != "bubbles") return false;
                const auto* list = e.payload.as_object().if_contains("list");
                return list && list->is_array() && list->as_array().size() == 2;
            },
            kRoadLimit);
        ASSERT_TRUE(bubbles) << "no bubbles came";
        EXPECT_EQ(bubbles->target, json::value("pemmobubble"));
        const auto& list = bubbles->payload.at("list").as_array();
        // The desktop is no wider than a picture: the overlay's points are the picture's.
        const std::pair<int, int> at[] = {{300, 200}, {640, 400}};
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(list.at(i).at("n"), json::value(static_cast<std::int64_t>(i + 1))) << write_json(list);
            EXPECT_EQ(list.at(i).at("x").to_number<double>(), at[i].first) << write_json(list);
            EXPECT_EQ(list.at(i).at("y").to_number<double>(), at[i].second) << write_json(list);
        }
        const std::string text = answer_text(program);
        EXPECT_NE(text.find("point 300 200 \"File\""), std::string::npos) << text;
    }

    // Words typed to the bar in Guide go to the chat.
    {
        auto sent = program.call("pemmobar_send", json::object{{"text", "  where is the menu  "}}, "pemmobar");
        ASSERT_TRUE(sent.ok) << sent.error.value_or("");
        auto to_chat = program.wait_event([](const Program::Event& e) { return e.event == "pemmobar-send"; }, kRoadLimit);
        ASSERT_TRUE(to_chat) << "the words did not reach the chat";
        EXPECT_EQ(to_chat->payload, json::parse(R"({"pane":"p1","text":"where is the menu"})"));
    }

    // Dry run keeps the bar, which answers its own line.
    {
        ASSERT_TRUE(program.call("screen_set", json::object{{"pane", kPane}, {"on", true}, {"mode", "dry"}}).ok);
        auto state = program.wait_event(
            [](const Program::Event& e) {
                return e.event == "pemmobar" && e.payload.at("mode") == json::value("Dry run");
            },
            kRoadLimit);
        ASSERT_TRUE(state) << "the bar did not hear of Dry run";
        EXPECT_EQ(state->target, json::value("pemmobar"));
        EXPECT_EQ(state->payload.at("shown"), json::value(true));
        EXPECT_EQ(state->payload.at("pane"), json::value(kPane));
        EXPECT_EQ(windows_titled(desktop, "Pemmo", true), 2) << "the bar did not stay in Dry run";
        auto answered = program.call("pemmobar_send", json::object{{"text", "scroll down"}}, "pemmobar");
        ASSERT_TRUE(answered.ok) << answered.error.value_or("");
        // Scrolled in the middle of the screen, shown and not done.
        EXPECT_EQ(*answered.ok, json::parse(R"({"matched":true,"mode":"dry","line":"scroll 640 400 0 360"})"));
    }

    // The bar's Stop takes it away and tells the chats.
    {
        ASSERT_TRUE(program.call("pemmobar_stop", json::object{}, "pemmobar").ok);
        auto told = program.wait_event([](const Program::Event& e) { return e.event == "pemmobar-screen"; }, kRoadLimit);
        ASSERT_TRUE(told) << "no pemmobar-screen came";
        EXPECT_EQ(told->payload, json::parse(R"({"panes":[{"pane":"p1","settings":
            {"on":true,"mode":"dry","driveOk":false,"mac":{"screen":null,"hands":null}}}]})"));
        EXPECT_TRUE(poll_until([&] { return windows_titled(desktop, "Pemmo") == 0; })) << "the bar stayed";
    }
}

}  // namespace
}  // namespace qv
