// Pemmo's two roads through the real program, with the stand-in Claude Code
// as its screen helper and as the chat's own model: in a test run the real
// screen stays off, so Pemmo cannot start and the chat's model answers; on a
// desktop of its own without the marker Pemmo looks, clicks in Dry run and
// ends the chat's answer with its done text, Escape pressed twice on the
// keyboard stops it while a card waits and while its model thinks, and under
// a window manager a line allowed on a card in Quorvane's window runs in the
// terminal that had the keyboard before.
#include "support/program.h"
#include "support/screen_road.h"
#include "support/test_desktop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace qv {
namespace {

using testing::EnvList;
using testing::Program;
using testing::TempDir;

constexpr auto kRoadLimit = std::chrono::seconds(40);
const std::string kPane = "p1";

// What the chat got of one answer: its news values in order and its end record.
struct ChatAnswer {
    std::vector<json::object> news;
    json::value end;

    std::string text() const {
        std::string all;
        for (const auto& value : news)
            if (const auto* piece = value.if_contains("text")) all += piece->as_string();
        return all;
    }
    std::vector<json::value> values(std::string_view key) const {
        std::vector<json::value> found;
        for (const auto& value : news)
            if (const auto* member = value.if_contains(key)) found.push_back(*member);
        return found;
    }
};

class PemmoInProgram : public ::testing::Test {
protected:
    PemmoInProgram() {
        testing::install_fake_claude(home.path());
        std::ofstream(home / "pemmo.json")
            << R"({"steps": [{"pieces": ["click 100 100 \"O", "K\"\nsay \"I would click OK\""]},
                             {"pieces": ["done \"Clicked OK\""]}]})";
    }

    EnvList program_env(EnvList env = {}) const {
        env.emplace_back("FAKE_CLAUDE_MODELS", R"([{"value": "claude-sonnet-4-6", "displayName": "Sonnet"}])");
        env.emplace_back("FAKE_CLAUDE_PEMMO", (home / "pemmo.json").string());
        return env;
    }

    // The user's message in the chat, as the page sends it.
    void start(Program& program, std::string text) {
        json::array messages{json::object{{"role", "user"}, {"text", std::move(text)}, {"files", json::array{}}}};
        json::object pick{{"kind", "claude"}, {"model", "claude-sonnet-4-6"}};
        auto asked = program.eval("window.quorvane.ask(" + write_json(json::value(kPane)) + ", " + write_json(pick) + ", " +
                                  write_json(messages) + ", false, null, 'ask'); return 1");
        EXPECT_TRUE(asked.ok) << asked.error.value_or("");
    }

    // What came back until the answer ended: `on_news` sees each value as it
    // comes, `meanwhile` runs whenever none came for a moment.
    ChatAnswer follow(Program& program, const std::function<void(const json::object&)>& on_news = {},
                      const std::function<void()>& meanwhile = {}) {
        ChatAnswer answer;
        const auto deadline = std::chrono::steady_clock::now() + kRoadLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = program.wait_event(
                [](const Program::Event& e) { return e.event == "reply" && e.payload.at("pane") == json::value(kPane); },
                meanwhile ? std::chrono::milliseconds(300) : std::chrono::duration_cast<std::chrono::milliseconds>(kRoadLimit));
            if (!event) {
                if (!meanwhile) break;
                meanwhile();
                continue;
            }
            if (const auto* end = event->payload.as_object().if_contains("end")) {
                answer.end = *end;
                return answer;
            }
            answer.news.push_back(event->payload.at("news").as_object());
            if (on_news) on_news(answer.news.back());
        }
        ADD_FAILURE() << "the answer did not end: " << answer.text();
        return answer;
    }

    ChatAnswer ask(Program& program, std::string text) {
        start(program, std::move(text));
        return follow(program);
    }

    // The helper's turns so far.
    std::size_t turns() const {
        std::ifstream file(home / "pemmo.json.turns");
        std::size_t count = 0;
        for (std::string line; std::getline(file, line);) count += !line.empty();
        return count;
    }

    void script(const std::string& steps) { std::ofstream(home / "pemmo.json") << steps; }

    void switch_on(Program& program, std::string_view mode) {
        auto set = program.call("screen_set", json::object{{"pane", kPane}, {"on", true}, {"mode", mode}});
        ASSERT_TRUE(set.ok) << set.error.value_or("");
    }

    TempDir home, data;
};

TEST_F(PemmoInProgram, in_a_test_run_pemmo_cannot_start_and_the_chats_own_model_answers) {
    Program program(home.path(), data.path(), program_env());
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    switch_on(program, "dry");
    const ChatAnswer answer = ask(program, "Click OK");
    EXPECT_EQ(answer.end, json::object{});
    EXPECT_EQ(answer.text(), "Hello") << "the chat's own model answered";
    EXPECT_EQ(answer.values("who"), (std::vector<json::value>{"Pemmo, Claude Haiku 5.5", nullptr}));
    bool told = false;
    for (const auto& step : answer.values("step"))
        if (step.as_object().at("id").as_string().starts_with("pemmo-")) {
            told = true;
            EXPECT_EQ(step.at("text"),
                      "Pemmo's model could not start, so this chat's model does it: The real screen is off in test runs");
            EXPECT_EQ(step.at("kind"), "screen");
        }
    EXPECT_TRUE(told) << "the chat is told why its own model answers";
    EXPECT_FALSE(std::filesystem::exists(home / "pemmo.json.turns")) << "the screen helper was never asked";
}

TEST_F(PemmoInProgram, on_its_own_desktop_pemmo_clicks_in_dry_run_and_ends_with_its_done_text) {
    testing::TestDesktop desktop;
    Program program(home.path(), data.path(), program_env(testing::x11_env(desktop)), Program::Marker::None);
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    switch_on(program, "dry");
    const ChatAnswer answer = ask(program, "Click OK");
    EXPECT_EQ(answer.end, json::object{});
    EXPECT_EQ(answer.text(), "Clicked OK\n\nThis was a Dry run: nothing was done. Switch Pemmo to Drive to let it use "
                             "your mouse and keyboard.");
    EXPECT_EQ(answer.values("who"), (std::vector<json::value>{"Pemmo, Claude Haiku 5.5"}));

    std::vector<std::string> looks, runs;
    for (const auto& step : answer.values("step")) {
        const auto& item = step.as_object();
        if (item.contains("kind") && item.at("kind") == "look") {
            looks.emplace_back(item.at("text").as_string());
            if (looks.size() == 1) {
                ASSERT_TRUE(item.contains("pics")) << "the first look shows the screen";
                EXPECT_TRUE(std::filesystem::exists(std::string(item.at("pics").at(0).at("path").as_string())));
            }
        }
        if (item.contains("out")) runs.emplace_back(item.at("out").as_string());
    }
    // The program's own window may change between the looks, so only the first is sure to be whole.
    ASSERT_EQ(looks.size(), 2u);
    EXPECT_EQ(looks[0], "the screen");
    ASSERT_FALSE(runs.empty()) << "the click ran as a screen step";
    EXPECT_NE(runs.back().find("click 100 100 \"OK\""), std::string::npos) << runs.back();
}

// The user's hand: Escape down and up twice, each held long enough for a watch that reads every 25 ms.
void press_escape_twice(const testing::TestDesktop& desktop) {
    desktop.run({"xdotool", "keydown", "Escape", "sleep", "0.1", "keyup", "Escape", "sleep", "0.1", "keydown",
                 "Escape", "sleep", "0.1", "keyup", "Escape"});
}

// The state a screen card of the answer is in, when `news` is one.
std::optional<std::string> card_state(const json::object& news) {
    const auto* change = news.if_contains("change");
    if (!change || !change->is_object() || change->at("act") != json::value("screen")) return std::nullopt;
    return std::string(change->at("state").as_string());
}

TEST_F(PemmoInProgram, escape_twice_on_the_keyboard_stops_a_job_while_its_card_waits_and_while_its_model_thinks) {
    script(R"({"steps": [{"pieces": ["click 100 100 \"OK\""]},
                         {"pieces": ["point 50 50 \"Here\""]},
                         {"wait": 60000, "pieces": ["done \"Too late\""]}]})");
    testing::TestDesktop desktop;
    Program program(home.path(), data.path(), program_env(testing::x11_env(desktop)), Program::Marker::None);
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    const std::string stopped = "You stopped Pemmo. This chat is back to Dry run.";

    // The Drive card waits for the user, who presses Escape twice instead.
    switch_on(program, "drive");
    start(program, "Click OK");
    std::vector<std::string> states;
    const ChatAnswer on_card = follow(
        program, [&](const json::object& news) { if (auto state = card_state(news)) states.push_back(*state); },
        [&] { if (states == std::vector<std::string>{"waiting"}) press_escape_twice(desktop); });
    EXPECT_EQ(states, (std::vector<std::string>{"waiting", "refused"}));
    EXPECT_NE(on_card.text().find(stopped), std::string::npos) << on_card.text();
    EXPECT_EQ(testing::screen_state(program, kPane), json::parse(R"({"on":true,"mode":"dry","driveOk":false})"));
    // The chats' switches and menus hear of it, though no run was going on.
    auto told = program.wait_event([](const Program::Event& e) { return e.event == "pemmobar-screen"; }, kRoadLimit);
    ASSERT_TRUE(told) << "no pemmobar-screen came";
    EXPECT_EQ(told->payload.at("panes").at(0).at("settings").at("mode"), json::value("dry"));

    // A pointing step needs no card and runs; while the model thinks about the next step, Escape twice stops it.
    switch_on(program, "drive");
    start(program, "Show me the spot");
    const ChatAnswer thinking = follow(program, {}, [&] { if (turns() == 3) press_escape_twice(desktop); });
    EXPECT_NE(thinking.text().find(stopped), std::string::npos) << thinking.text();
    EXPECT_EQ(thinking.text().find("Too late"), std::string::npos) << "the model's late answer is dropped";
    bool pointed = false;
    for (const auto& step : thinking.values("step"))
        if (const auto* out = step.as_object().if_contains("out"))
            pointed = pointed || out->as_string().find("point 50 50 \"Here\"  (done)") != std::string::npos;
    EXPECT_TRUE(pointed) << "the pointing step ran before the stop";
    EXPECT_EQ(testing::screen_state(program, kPane), json::parse(R"({"on":true,"mode":"dry","driveOk":false})"));
}

// The window xdotool finds by `args`, and its frame.
struct Found {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Found> find_window(const testing::TestDesktop& desktop, std::vector<std::string> args) {
    std::optional<Found> found;
    const auto deadline = std::chrono::steady_clock::now() + kRoadLimit;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> search{"xdotool", "search", "--onlyvisible"};
        search.insert(search.end(), args.begin(), args.end());
        auto child = desktop.start(search, {}, true);
        auto [out, status] = child->output_and_exit(std::chrono::seconds(10));
        if (status == 0 && !out.empty()) {
            Found window{.id = out.substr(0, out.find('\n'))};
            std::istringstream shell(desktop.run({"xdotool", "getwindowgeometry", "--shell", window.id}));
            for (std::string line; std::getline(shell, line);) {
                const auto eq = line.find('=');
                if (eq == std::string::npos) continue;
                const int value = std::atoi(line.c_str() + eq + 1);
                const std::string name = line.substr(0, eq);
                if (name == "X") window.x = value;
                if (name == "Y") window.y = value;
                if (name == "WIDTH") window.width = value;
                if (name == "HEIGHT") window.height = value;
            }
            if (window.width > 1) found = window;
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return found;
}

TEST_F(PemmoInProgram, a_line_allowed_in_quorvanes_window_runs_in_the_terminal_that_had_the_keyboard_before) {
    testing::TestDesktop desktop;
    auto window_manager = desktop.start_window_manager();
    Program program(home.path(), data.path(), program_env(testing::x11_env(desktop)), Program::Marker::None);
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    ASSERT_TRUE(find_window(desktop, {"--name", "^Quorvane$"})) << "the main window did not show";

    // A terminal started after the main window lies above it.
    const auto ran = home / "ran-from-the-terminal";
    auto xterm = desktop.start({"xterm", "-geometry", "60x12+700+420", "-e", "bash", "--norc", "--noprofile"},
                               {{"HOME", home.path().string()}, {"PS1", "$ "}});
    const auto terminal = find_window(desktop, {"--class", "xterm"});
    ASSERT_TRUE(terminal) << "xterm did not show";
    const std::string click = "click " + std::to_string(terminal->x + terminal->width / 2) + " " +
                              std::to_string(terminal->y + terminal->height / 2) + " \"xterm\"";
    script(R"({"steps": [{"pieces": [)" + write_json(json::value(click)) + R"(]},
                         {"pieces": [)" + write_json(json::value("type \"touch " + ran.string() + "\"")) + R"(]},
                         {"pieces": ["press return"]},
                         {"pieces": ["done \"It ran\""]}]})");
    switch_on(program, "drive");
    start(program, "Run it in the terminal");
    // Every card is allowed as the user allows it: with a click that gives Quorvane's window the keyboard.
    int allowed = 0;
    const ChatAnswer answer = follow(program, [&](const json::object& news) {
        if (card_state(news) != "waiting") return;
        (void)desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvane$", "windowactivate", "--sync"});
        const auto& id = news.at("change").at("id");
        ASSERT_TRUE(program.call("decide", json::object{{"id", id}, {"answer", "yes"}}).ok);
        ++allowed;
    });
    EXPECT_GE(allowed, 2) << "the Drive card and the Return's card";
    EXPECT_NE(answer.text().find("It ran"), std::string::npos) << answer.text();
    EXPECT_TRUE(testing::poll_until([&] { return std::filesystem::exists(ran); }, std::chrono::seconds(10)))
        << "the allowed Return did not reach the terminal: " << answer.text();
    std::string outs;
    for (const auto& step : answer.values("step"))
        if (const auto* out = step.as_object().if_contains("out")) outs += out->as_string();
    EXPECT_NE(outs.find("press return  (done)"), std::string::npos) << outs;
}

}  // namespace
}  // namespace qv
