// The screen's road through the real program, on a desktop of its own and
// without the test-run marker: a chat in Drive lets the stand-in Claude Code
// look at the screen and act on zenity's dialogs behind the Drive card and a
// step card, and xdotool's Escape pressed twice stops it and puts the chat
// back to Dry run. With the marker the real screen stays off.
#include "platform/linux/x11_input.h"
#include "support/screen_road.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace qv {
namespace {

using testing::EnvList;
using testing::Program;
using testing::TempDir;
using testing::TestDesktop;

using testing::element_named;
using testing::kLook;
using testing::kRoadLimit;
using testing::poll_until;
using testing::screen_do;
const std::string& kPane = testing::kRoadPane;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The visible window titled `title`, as xdotool finds it.
std::optional<Rect> window_titled(const TestDesktop& desktop, const std::string& title) {
    std::optional<Rect> found;
    poll_until([&] {
        auto search = desktop.start({"xdotool", "search", "--onlyvisible", "--name", title}, {}, true);
        auto [out, status] = search->output_and_exit(std::chrono::seconds(10));
        if (status != 0 || out.empty()) return false;
        std::istringstream geometry(desktop.run({"xdotool", "getwindowgeometry", "--shell", out.substr(0, out.find('\n'))}));
        std::map<std::string, int> values;
        for (std::string line; std::getline(geometry, line);)
            if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        if (values["WIDTH"] <= 1) return false;
        found = Rect{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
        return true;
    });
    return found;
}


std::string point_text(int x, int y) {
    return std::to_string(x) + " " + std::to_string(y);
}


// The change card of one screen step, when `e` carries it in `state`.
const json::object* screen_card(const Program::Event& e, std::string_view state) {
    if (e.event != "reply" || e.payload.at("pane") != json::value(kPane)) return nullptr;
    const auto* news = e.payload.as_object().if_contains("news");
    const auto* change = news && news->is_object() ? news->as_object().if_contains("change") : nullptr;
    if (!change || !change->is_object() || change->at("act") != json::value("screen") ||
        change->at("state") != json::value(state))
        return nullptr;
    return &change->as_object();
}

class ScreenInProgram : public testing::ScreenRoad {
protected:
    // Says yes on the next screen card, which must show `file`.
    void say_yes_on_card(Program& program, std::string_view file) {
        auto waiting = program.wait_event([](const Program::Event& e) { return screen_card(e, "waiting") != nullptr; },
                                          kRoadLimit);
        ASSERT_TRUE(waiting) << "no screen card waited for " << file;
        const json::object& card = *screen_card(*waiting, "waiting");
        EXPECT_EQ(card.at("file"), json::value(file));
        EXPECT_EQ(card.at("manual"), json::value(true)) << "a screen card needs a click";
        ASSERT_TRUE(program.call("decide", json::object{{"id", card.at("id")}, {"answer", "yes"}}).ok);
    }
};

TEST_F(ScreenInProgram, the_agent_looks_clicks_and_types_in_drive_and_escape_twice_stops_it) {
    // zenity joins the accessibility bus that runs before it starts, where the test finds its buttons.
    const std::string elements_bus = desktop.accessibility_bus();
    testing::ScopedEnv bus("AT_SPI_BUS_ADDRESS", elements_bus.c_str());
    auto platform = make_x11_input_platform(desktop.display());
    ASSERT_EQ(platform->unavailable(), std::nullopt);
    auto finder = platform->open([](std::string_view) { return std::nullopt; });
    ASSERT_TRUE(finder) << finder.error();

    Program program(home.path(), data.path(), program_env(), Program::Marker::None);
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    // The main window shows once its page has loaded, which may come after the
    // page's scripts run: shown later it would lie above the dialogs.
    ASSERT_TRUE(window_titled(desktop, "^Quorvane$")) << "the main window did not show";
    auto set = program.call("screen_set", json::object{{"pane", kPane}, {"on", true}, {"mode", "drive"}});
    ASSERT_TRUE(set.ok) << set.error.value_or("");
    EXPECT_EQ(set.ok->at("mac"), json::parse(R"({"screen":null,"hands":null})"));

    // A look, then a click on zenity's Cancel behind the Drive card.
    {
        // On a busy machine a dialog that starts while the accessibility bus
        // is still waking may never join it: such a one is started again.
        std::unique_ptr<testing::DesktopChild> zenity;
        std::optional<std::pair<int, int>> cancel;
        for (int attempt = 0; attempt < 3 && !cancel; ++attempt) {
            zenity.reset();
            zenity = desktop.start({"zenity", "--entry", "--title=Quorvane road", "--text=Type here"}, {}, true);
            auto window = window_titled(desktop, "Quorvane road");
            ASSERT_TRUE(window) << "zenity's window did not show";
            cancel = element_named(**finder, *window, "Cancel", kRoadLimit / 2);
        }
        ASSERT_TRUE(cancel) << "zenity's Cancel is not on the accessibility bus";
        // The desktop is no wider than a picture: its pixels are the picture's.
        const std::string click = "click " + point_text(cancel->first, cancel->second) + " \"Cancel\"";
        ask(program, json::array{kLook, screen_do(click, "Close the dialog")});
        say_yes_on_card(program, "Use your mouse and keyboard");
        auto [out, status] = zenity->output_and_exit(kRoadLimit);
        EXPECT_EQ(status, 1) << "zenity did not end as Cancel";
        EXPECT_EQ(out, "");
        const std::string text = answer_text(program);
        EXPECT_NE(text.find("Called look_at_screen: The screen, 1280 x 800 pixels. Mode: Drive."), std::string::npos)
            << text;
        EXPECT_NE(text.find("Called screen_do: " + click + "  ->  done\n"), std::string::npos) << text;
        EXPECT_EQ(testing::screen_state(program, kPane), json::parse(R"({"on":true,"mode":"drive","driveOk":true})"));
    }

    // Typing needs no card; the Return that sends it waits on a step card.
    {
        auto zenity = desktop.start({"zenity", "--entry", "--title=Quorvane road two", "--text=Type here"}, {}, true);
        auto window = window_titled(desktop, "Quorvane road two");
        ASSERT_TRUE(window) << "zenity's window did not show";
        // Without a window manager the keyboard follows the pointer.
        const std::string lines = "move " + point_text(window->x + window->width / 2, window->y + window->height / 2) +
                                  "\ntype \"hello\"\npress return";
        ask(program, json::array{kLook, screen_do(lines, "Answer the dialog")});
        say_yes_on_card(program, "press return");
        auto [out, status] = zenity->output_and_exit(kRoadLimit);
        EXPECT_EQ(out, "hello\n");
        EXPECT_EQ(status, 0);
        const std::string text = answer_text(program);
        EXPECT_NE(text.find("type \"hello\"  ->  done\npress return  ->  done\n"), std::string::npos) << text;
    }

    // A long wait that Escape pressed twice stops: all screen work ends and the chat is back to Dry run.
    {
        ask(program, json::array{screen_do("wait 5000", "Wait a moment")});
        auto started = program.wait_event(
            [](const Program::Event& e) {
                const auto* news = e.event == "reply" ? e.payload.as_object().if_contains("news") : nullptr;
                const auto* status = news && news->is_object() ? news->as_object().if_contains("status") : nullptr;
                return status && *status == json::value("Using the screen");
            },
            kRoadLimit);
        ASSERT_TRUE(started) << "the run did not start";
        // The user's hand, again until the run's watch has seen it.
        const std::string text = answer_text(program, [&] {
            desktop.run({"xdotool", "keydown", "Escape", "sleep", "0.1", "keyup", "Escape", "sleep", "0.1", "keydown",
                         "Escape", "sleep", "0.1", "keyup", "Escape"});
        });
        EXPECT_NE(text.find("The user pressed Esc twice: everything stopped, and this chat is back to Dry run."),
                  std::string::npos)
            << text;
        EXPECT_EQ(testing::screen_state(program, kPane), json::parse(R"({"on":true,"mode":"dry","driveOk":false})"));
    }
}

TEST_F(ScreenInProgram, a_test_run_keeps_the_real_screen_off) {
    Program program(home.path(), data.path(), program_env());
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    ASSERT_TRUE(program.call("screen_set", json::object{{"pane", kPane}, {"on", true}, {"mode", "drive"}}).ok);
    ask(program, json::array{kLook});
    const std::string text = answer_text(program);
    EXPECT_NE(text.find("Called look_at_screen: The real screen is off in test runs"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv
