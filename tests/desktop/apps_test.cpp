// One of the user's own MCP servers, named in the test home's Claude
// settings, used by an agent inside the real program.
#include "support/program.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;

// Made absolute because the path is written into a launcher script, which need not run in the
// directory where __FILE__ was a valid relative path.
const fs::path kPeers = fs::absolute(fs::path(__FILE__).parent_path() / "../peers");

// Gives nothing for events that carry no change object. Comparing that empty optional with
// "waiting" or "done" is simply false, so the result can serve directly as an event filter. A
// change that does turn up must have a text "state", or at() and as_string() throw.
std::optional<std::string> change_state(const Program::Event& e) {
    if (e.event != "reply") return std::nullopt;
    const auto* news = e.payload.as_object().if_contains("news");
    const auto* change = news && news->is_object() ? news->as_object().if_contains("change") : nullptr;
    if (!change || !change->is_object()) return std::nullopt;
    return std::string(change->at("state").as_string());
}

TEST(AppsInProgram, an_agent_calls_a_changing_tool_of_the_users_server_after_the_users_yes) {
    const fs::path everything = kPeers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    ASSERT_TRUE(fs::exists(everything)) << "the npm test peers are not installed: run scripts/install-test-peers";
    TempDir home, data;
    testing::install_fake_claude(home.path());
    // The server as the user set it up, started through a script that notes its process id.
    const fs::path launcher = home.path() / "everything.sh";
    const fs::path pid_file = home.path() / "everything.pid";
    // The shell writes its own process id and exec then puts node in its place under the same id,
    // so the number in the file is the server's. Without exec it would be the id of a shell
    // waiting for node.
    std::ofstream(launcher) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec node '" << everything.string()
                            << "' stdio\n";
    // A newly written file is not executable. The stream above was a temporary, already closed at
    // the end of its statement, so the script can be run.
    fs::permissions(launcher, fs::perms::owner_all);
    json::object settings{{"mcpServers", json::object{{"everything", json::object{{"command", launcher.string()}}}}}};
    std::ofstream(home.path() / ".claude.json") << write_json(settings);

    Program program(home.path(), data.path());
    ASSERT_TRUE(program.connected());
    // There are two layers of arguments: the outer ones tell mcp_call which server and tool to
    // use, and the inner empty object is what the tool itself receives.
    json::object call{{"name", "mcp_call"},
                      {"arguments", json::object{{"server", "everything"},
                                                 {"tool", "toggle-simulated-logging"},
                                                 {"arguments", json::object()}}}};
    json::array messages{json::object{{"role", "user"}, {"text", "scenario:call:" + write_json(call)}, {"files", json::array{}}}};
    json::object pick{{"kind", "claude"}, {"model", "claude-sonnet-4-6"}};
    // Compact JSON has no blank, so the scenario takes it as it stands.
    const std::string ask = "window.quorvane.ask('p1', " + write_json(pick) + ", " + write_json(messages) +
                            ", false, null, 'ask')";
    for (int i = 0; i < 200; ++i) {
        auto ready = program.eval("return !!window.quorvane");
        if (ready.ok && ready.ok->is_bool() && ready.ok->as_bool()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The promise is parked rather than awaited, because the answer cannot end before the card
    // below gets its yes.
    ASSERT_TRUE(program.eval("window.pending = " + ask + "; return 1").ok);

    auto waiting = program.wait_event([](const auto& e) { return change_state(e) == "waiting"; });
    ASSERT_TRUE(waiting) << "no tool card waited for the user";
    const auto& card = waiting->payload.at("news").at("change");
    EXPECT_EQ(card.at("file"), "everything: toggle-simulated-logging");
    EXPECT_EQ(card.at("act"), "tool");
    EXPECT_EQ(card.at("always"), json::value(false));
    // The id comes from the waiting event itself, so the yes goes to exactly the card that was
    // checked above.
    ASSERT_TRUE(program.call("decide", json::object{{"id", card.at("id")}, {"answer", "yes"}}).ok);
    EXPECT_TRUE(program.wait_event([](const auto& e) { return change_state(e) == "done"; }));

    auto end = program.eval("return await window.pending");
    ASSERT_TRUE(end.ok) << end.error.value_or("");
    EXPECT_EQ(write_json(*end.ok), "{}");
    const std::string text = program.news_text();
    EXPECT_NE(text.find("Called mcp_call: Started simulated, random-leveled logging"), std::string::npos) << text;

    // The number stays 0 if the launcher never wrote its file, and the check below then fails
    // before a process is looked up.
    pid_t server = 0;
    std::ifstream(pid_file) >> server;
    ASSERT_GT(server, 0);
    // The server must be seen running before it is switched off; otherwise its absence afterwards
    // would prove nothing about server_set.
    ASSERT_TRUE(testing::alive(server));
    auto off = program.call("server_set", json::object{{"name", "everything"}, {"on", false}});
    ASSERT_TRUE(off.ok) << off.error.value_or("");
    EXPECT_EQ(*off.ok, json::value(false));
    EXPECT_TRUE(testing::ends_within(server)) << "the switched-off server still runs";
}

}  // namespace
}  // namespace qv
