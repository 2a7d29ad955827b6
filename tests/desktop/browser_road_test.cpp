// One road through the real program: the stand-in Claude Code calls the
// browser tools of its endpoint, which drive a real WebKit panel; a site off
// this computer asks first; the page's own commands open a page and run the
// folder's dev server.
#include "support/program.h"
#include "support/site_servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::PythonServer;
using testing::TempDir;

using testing::encoded;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BrowserRoad : public ::testing::Test {
protected:
    BrowserRoad() {
        testing::install_fake_claude(home.path());
    }

    // Starts an answer of a chat in the folder, in which the stand-in calls one tool.
    void call_tool(Program& program, const std::string& pane, const std::string& tool, json::object arguments) {
        const std::string text =
            "scenario:call:" + encoded(write_json(json::object{{"name", tool}, {"arguments", std::move(arguments)}}));
        json::array messages{json::object{{"role", "user"}, {"text", text}, {"files", json::array{}}}};
        json::object pick{{"kind", "claude"}, {"model", "claude-sonnet-4-6"}};
        // A chat the page does not show keeps its browser only while it answers.
        const std::string id = write_json(json::value(pane));
        const std::string script = "const shown = all().some((v) => paneOf(v.chat).id === " + id + ");"
                                   "if (!shown) busy[" + id + "] = {m: {}};"
                                   "window.quorvane.ask(" + id + ", " + write_json(pick) + ", " + write_json(messages) +
                                   ", false, " + write_json(json::value(folder.string())) +
                                   ", 'ask').then(() => { if (!shown) delete busy[" + id + "]; }); return 1";
        ASSERT_TRUE(program.eval(script).ok);
    }

    // The answer's text once it has ended.
    std::string answer_text(Program& program, const std::string& pane) {
        std::string text;
        for (;;) {
            auto event = program.wait_event([&](const Program::Event& e) {
                return e.event == "reply" && e.payload.at("pane") == json::value(pane);
            }, std::chrono::seconds(40));
            if (!event) {
                ADD_FAILURE() << "the answer did not end";
                return text;
            }
            if (event->payload.as_object().contains("end")) return text + write_json(event->payload.at("end"));
            if (const auto* piece = event->payload.at("news").as_object().if_contains("text")) text += piece->as_string();
        }
    }

    std::optional<Program::Event> browser_event(Program& program, const std::function<bool(const json::object&)>& match) {
        return program.wait_event(
            [&](const Program::Event& e) { return e.event == "browser" && match(e.payload.as_object()); },
            std::chrono::seconds(30));
    }

    TempDir home, data;
    const fs::path folder = home.path() / "app";
    PythonServer site{testing::site_server_arguments()};
    PythonServer proxy{testing::site_proxy_arguments()};
};

TEST_F(BrowserRoad, the_agent_browses_asks_before_a_site_and_the_page_runs_the_dev_server) {
    fs::create_directories(folder / ".claude");
    const std::string served = "http://localhost:" + std::to_string(site.port()) + "/next.html";
    std::ofstream(folder / ".claude/launch.json")
        << write_json(json::object{{"configurations",
                                    json::array{json::object{{"runtimeExecutable", "sh"},
                                                             {"runtimeArgs", json::array{"-c", "echo serving at " + served +
                                                                                                   "; exec sleep 300"}}}}}});
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});

    Program program(home.path(), data.path(),
                    {{"QUORVANE_TEST_PANEL_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())},
                     // The page asks for the models: the one the answers use must be among them.
                     {"FAKE_CLAUDE_MODELS", R"([{"value": "claude-sonnet-4-6", "displayName": "Sonnet"}])"}});
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    // The chat on screen: the page keeps the browser of a chat it shows.
    std::string pane;
    for (int i = 0; i < 200 && pane.empty(); ++i) {
        auto shown = program.eval("return typeof all === 'function' && all().length ? paneOf(all()[0].chat).id : ''");
        if (shown.ok && shown.ok->is_string()) pane = std::string(shown.ok->as_string());
        if (pane.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(pane.empty());

    // A local page opens at once; its items are clicked by number.
    call_tool(program, pane, "browser_open", json::object{{"url", site.address("items.html")}});
    std::string text = answer_text(program, pane);
    EXPECT_NE(text.find("Called browser_open: Page: Items"), std::string::npos) << text;
    EXPECT_NE(text.find("[1] a \"Next page\" -> next.html"), std::string::npos) << text;
    call_tool(program, pane, "browser_click", json::object{{"ref", 1}});
    text = answer_text(program, pane);
    EXPECT_NE(text.find("Done. The page now:\nPage: Next"), std::string::npos) << text;

    // A site off this computer waits for the user's yes, once. (A chat the
    // page does not show: its browser closes between the answers.)
    const std::string away = "p-away";
    call_tool(program, away, "browser_open", json::object{{"url", "http://shop.test/"}});
    auto card = program.wait_event([](const Program::Event& e) {
        if (e.event != "reply") return false;
        const auto* news = e.payload.as_object().if_contains("news");
        const auto* change = news && news->is_object() ? news->as_object().if_contains("change") : nullptr;
        return change && change->at("act") == json::value("site") && change->at("state") == json::value("waiting");
    }, std::chrono::seconds(30));
    ASSERT_TRUE(card);
    const json::value id = card->payload.at("news").at("change").at("id");
    EXPECT_EQ(card->payload.at("news").at("change").at("file"), json::value("shop.test"));
    ASSERT_TRUE(program.call("decide", json::object{{"id", id}, {"answer", "yes"}}).ok);
    text = answer_text(program, away);
    EXPECT_NE(text.find("Page: shop.test"), std::string::npos) << text;
    EXPECT_EQ(read_file(data.path() / "browser.json"), write_json(json::object{{away, json::array{"shop.test"}}}));
    // The page lets go of that chat's browser once the answer is over.
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
        auto state = program.call("browser_state", json::object{{"pane", away}});
        closed = state.ok && state.ok->is_object() && state.ok->as_object().empty();
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(closed) << "the page kept the browser of a chat it does not show";
    call_tool(program, away, "browser_open", json::object{{"url", "http://shop.test/more"}});
    text = answer_text(program, away);
    EXPECT_NE(text.find("Page: shop.test\nAddress: http://shop.test/more"), std::string::npos)
        << text << write_json(program.call("browser_state", json::object{{"pane", pane}}).ok.value_or(nullptr));

    // The page's own commands: an address typed in the bar, then the folder's dev server.
    // The typed page ends its load first: two loads begun at once may end at either.
    program.drop_events("browser");
    auto went = program.call("browser_go", json::object{{"pane", pane}, {"url", site.address("items.html")}});
    ASSERT_TRUE(went.ok) << went.error.value_or("");
    EXPECT_EQ(*went.ok, json::value(site.address("items.html")));
    ASSERT_TRUE(browser_event(program, [&](const json::object& e) {
        return e.at("pane") == json::value(pane) && e.contains("loading") && e.at("loading") == json::value(false) &&
               e.if_contains("url") && e.at("url") == json::value(site.address("items.html"));
    }));
    auto plan = program.call("browser_dev", json::object{{"folder", folder.string()}});
    ASSERT_TRUE(plan.ok && plan.ok->is_object()) << plan.error.value_or("");
    ASSERT_TRUE(program.call("browser_dev_start",
                             json::object{{"pane", pane}, {"folder", folder.string()}, {"show", plan.ok->at("show")}})
                    .ok);
    auto opened = browser_event(program, [](const json::object& e) {
        const auto* dev = e.if_contains("dev");
        return e.contains("open") && dev && dev->as_object().contains("url");
    });
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->payload.at("dev").at("url"), json::value(served));
    auto loaded = browser_event(program, [&](const json::object& e) {
        return e.at("pane") == json::value(pane) && e.contains("loading") && e.at("loading") == json::value(false) &&
               e.if_contains("url") && e.at("url") == json::value(served);
    });
    ASSERT_TRUE(loaded) << "browser events no wait took:\n"
                        << program.unclaimed_events("browser")
                        << write_json(program.call("browser_state", json::object{{"pane", pane}}).ok.value_or(nullptr));
    auto state = program.call("browser_state", json::object{{"pane", pane}});
    ASSERT_TRUE(state.ok);
    EXPECT_EQ(state.ok->at("url"), json::value(served));
    EXPECT_EQ(state.ok->at("dev"), json::value(true));
    ASSERT_TRUE(program.call("browser_dev_stop", json::object{{"pane", pane}}).ok);
    EXPECT_TRUE(browser_event(program, [](const json::object& e) {
        const auto* dev = e.if_contains("dev");
        return dev && dev->at("state") == json::value("stopped");
    }));
}

}  // namespace
}  // namespace qv
