// What the roads of the screen and of Pemmo's bar share: the program on a
// desktop of its own with the stand-in Claude Code, which makes the tool
// calls a message lists, and the answer read back from the chat's news.
#pragma once

#include "platform/input_backend.h"
#include "support/program.h"
#include "support/test_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <thread>

namespace qv::testing {

inline constexpr auto kRoadLimit = std::chrono::seconds(30);
inline const std::string kRoadPane = "p1";

// Polls `done` until it holds; false when `limit` passed first.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kRoadLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

// The middle of the points of `r` where the accessibility bus names `name`,
// for a button of a dialog's bottom row. Each point is one round trip on the
// bus, slow on a busy machine, so rows are read from the bottom up and the
// search ends with the first row past the button.
template <class Box>
std::optional<std::pair<int, int>> element_named(ScreenInput& input, const Box& r, const std::string& name,
                                                 std::chrono::milliseconds limit = kRoadLimit) {
    std::optional<std::pair<int, int>> found;
    const auto scan = [&] {
        long sum_x = 0, sum_y = 0, count = 0;
        for (int y = r.y + r.height - 3; y > r.y; y -= 6) {
            long in_row = 0;
            for (int x = r.x + 2; x < r.x + r.width; x += 8)
                if (auto element = input.element_at(x, y); element && element->name == name) {
                    sum_x += x;
                    sum_y += y;
                    ++in_row;
                }
            if (in_row == 0 && count > 0) break;
            count += in_row;
        }
        if (count == 0) return false;
        found.emplace(static_cast<int>(sum_x / count), static_cast<int>(sum_y / count));
        return true;
    };
    poll_until(scan, limit);
    return found;
}

inline const json::object kLook{{"name", "look_at_screen"}, {"arguments", json::object{}}};

inline json::object screen_do(std::string lines, std::string goal) {
    return json::object{{"name", "screen_do"},
                        {"arguments", json::object{{"lines", std::move(lines)}, {"goal", std::move(goal)}}}};
}

// The program's environment on `desktop`, its windows on the desktop's X server.
inline EnvList x11_env(const TestDesktop& desktop) {
    EnvList env = desktop.env();
    env.emplace_back("GDK_BACKEND", "x11");
    return env;
}

// The screen settings of the chat's `pane`, without what this machine can capture and drive.
inline json::value screen_state(Program& program, std::string_view pane) {
    auto state = program.call("screen_get", json::object{{"pane", pane}});
    EXPECT_TRUE(state.ok) << state.error.value_or("");
    if (!state.ok) return nullptr;
    state.ok->as_object().erase("mac");
    return *state.ok;
}

class ScreenRoad : public ::testing::Test {
protected:
    ScreenRoad() {
        install_fake_claude(home.path());
        // Pemmo takes a screen-on chat's turns first; here it cannot start, so the chat's agent has them.
        std::ofstream(home / "pemmo.json") << R"({"steps": [{"fail": "Pemmo is not on this road"}]})";
    }

    EnvList program_env() const {
        EnvList env = x11_env(desktop);
        // The page asks for the models: the one the answers use must be among them.
        env.emplace_back("FAKE_CLAUDE_MODELS", R"([{"value": "claude-sonnet-4-6", "displayName": "Sonnet"}])");
        env.emplace_back("FAKE_CLAUDE_PEMMO", (home / "pemmo.json").string());
        return env;
    }

    // Starts an answer of the chat in which the stand-in makes `calls` one after another.
    void ask(Program& program, const json::array& calls) {
        json::array messages{json::object{
            {"role", "user"}, {"text", "scenario:call:" + encoded(write_json(calls))}, {"files", json::array{}}}};
        json::object pick{{"kind", "claude"}, {"model", "claude-sonnet-4-6"}};
        ASSERT_TRUE(program.eval("window.quorvane.ask(" + write_json(json::value(kRoadPane)) + ", " + write_json(pick) +
                                 ", " + write_json(messages) + ", false, null, 'ask'); return 1")
                        .ok);
    }

    // The answer's text once it has ended; `meanwhile` runs whenever no news came for a while.
    std::string answer_text(Program& program, const std::function<void()>& meanwhile = {}) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + kRoadLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = program.wait_event(
                [&](const Program::Event& e) {
                    return e.event == "reply" && e.payload.at("pane") == json::value(kRoadPane);
                },
                std::chrono::milliseconds(meanwhile ? 300 : 30'000));
            if (!event) {
                if (meanwhile) meanwhile();
                continue;
            }
            if (event->payload.as_object().contains("end")) return text;
            if (const auto* piece = event->payload.at("news").as_object().if_contains("text")) text += piece->as_string();
        }
        ADD_FAILURE() << "the answer did not end: " << text;
        return text;
    }

    TestDesktop desktop;
    TempDir home, data;
};

}  // namespace qv::testing
