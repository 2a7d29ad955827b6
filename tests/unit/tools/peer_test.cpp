// The tool endpoint against the official MCP client, run under Node.
#include "node_peer.h"
#include "tools/catalogue.h"
#include "tools/timing.h"
#include "tools_fixture.h"
#include "util/scope_guard.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ToolEndpointPeer, the_official_client_connects_lists_and_calls_with_progress) {
    const std::string missing = testing::peers_missing();
    // Missing peers make the test fail, not skip, so a run without them cannot look like a pass.
    ASSERT_TRUE(missing.empty()) << missing;
    set_tool_times_for_tests(100ms, 0ms);
    // The times outlive a single test, so they are reset even when an ASSERT returns early.
    // Declared before the fixture, the guard runs after the fixture is gone.
    ScopeGuard restore([] { set_tool_times_for_tests(0ms, 0ms); });
    testing::ToolsFixture fixture;
    const std::string url = fixture.url("pane", "claude");
    testing::NewsLog news;
    open_tool_session(fixture.files(), "pane", fixture.folder(), news.sink());
    // Long enough for a few keep-alives of the shortened period.
    fixture.files().browser_tool.set([](std::string, std::string, json::value arguments,
                                        NewsSink) -> asio::awaitable<ContentResult> {
        // At a period of 100 ms, a wait of 450 ms leaves room for about four progress messages;
        // the test asks for at least one.
        co_await sleep_for(450ms);
        co_return json::array{json::object{{"type", "text"}, {"text", "read " + write_json(arguments)}}};
    });

    auto run = testing::run_node_peer("mcp_client.mjs", {"browser_read", R"({"again":true})"}, url);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The URL is handed over in the environment, and it must not turn up in what the peer prints
    // as errors either.
    EXPECT_EQ(run.err.find(url), std::string::npos);
    auto seen = parse_json(run.out);
    ASSERT_TRUE(seen) << run.out;
    // The name and version are compared literally, so a new server version has to be entered here
    // too.
    EXPECT_EQ(write_json(seen->at("server")), R"({"name":"quorvane","version":"0.4.0"})");
    EXPECT_TRUE(seen->at("protocol").is_string());

    std::vector<std::string> listed;
    for (const auto& name : seen->at("tools").as_array()) listed.emplace_back(name.as_string());
    std::vector<std::string> expected;
    for (const auto& tool : tools_catalogue("claude", {})) expected.emplace_back(tool.at("name").as_string());
    // Compares the order as well as the names with the catalogue for the same kind of chat.
    EXPECT_EQ(listed, expected);

    const auto& progress = seen->at("progress").as_array();
    ASSERT_FALSE(progress.empty()) << run.out;
    // The values must run 1, 2, 3 and so on, with no gap and no repeat.
    for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], json::value(i + 1)) << run.out;
    // The tool echoes its arguments, which shows that they arrived unchanged.
    EXPECT_EQ(write_json(seen->at("result")), R"({"content":[{"type":"text","text":"read {\"again\":true}"}],"isError":false})");
}

TEST(ToolEndpointPeer, the_official_client_sees_tool_errors_and_the_checklist_reaches_the_chat) {
    const std::string missing = testing::peers_missing();
    ASSERT_TRUE(missing.empty()) << missing;
    testing::ToolsFixture fixture;
    const std::string url = fixture.url("pane", "claude");
    testing::NewsLog news;
    open_tool_session(fixture.files(), "pane", fixture.folder(), news.sink());

    auto listed = testing::run_node_peer("mcp_client.mjs", {"checklist", R"({"steps":[{"text":"Read","state":"completed"}]})"}, url);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    auto seen = parse_json(listed.out);
    ASSERT_TRUE(seen) << listed.out;
    EXPECT_EQ(write_json(seen->at("result")), R"({"content":[{"type":"text","text":"Shown."}],"isError":false})");
    // The peer has ended by now, so its one call must have left exactly one piece of news, with
    // the steps as they were sent.
    ASSERT_EQ(news.all().size(), 1u);
    EXPECT_EQ(write_json(news.all()[0]), R"({"plan":[{"text":"Read","state":"completed"}]})");

    // A second client process connects to the same URL. A failing tool is still a normal answer
    // with isError set, so the client exits with 0 and the failure shows only in the result.
    auto refused = testing::run_node_peer("mcp_client.mjs", {"view_picture", R"({"path":"gone.png"})"}, url);
    ASSERT_EQ(refused.exit_code, 0) << refused.err;
    auto answer = parse_json(refused.out);
    ASSERT_TRUE(answer) << refused.out;
    EXPECT_EQ(write_json(answer->at("result")),
              R"({"content":[{"type":"text","text":"There is no file called gone.png"}],"isError":true})");
}

}  // namespace
}  // namespace qv
