// Gemini's view of the tool endpoint: schemas cleaned into Gemini's dialect,
// the declarations of a tool list, and the chat's tool lines of a call.
#include "models/gemini_tools.h"

#include "agents/claude_events.h"

#include "support/parsed.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::parsed;

TEST(GeminiSchema, refused_members_go_at_every_depth_and_string_types_are_upper_cased) {
    struct Case {
        const char* schema;
        const char* cleaned;
    };
    // A type is upper-cased only when it is a single string; a list of types stays as it is. Any
    // string is raised, not just known type names, so "x" becomes "X". Values that are not objects
    // or arrays pass through unchanged.
    const Case cases[] = {
        {R"({"type":"object","title":"Read","additionalProperties":false,
             "properties":{"path":{"type":"string","default":"a.txt"}}})",
         R"({"type":"OBJECT","properties":{"path":{"type":"STRING"}}})"},
        {R"({"type":["string","null"],"$schema":"x","examples":[1]})", R"({"type":["string","null"]})"},
        // The rule reads member names only: properties called title or default go too.
        {R"({"type":"object","properties":{"title":{"type":"string"},"default":{"type":"number"},"n":{"type":"integer"}}})",
         R"({"type":"OBJECT","properties":{"n":{"type":"INTEGER"}}})"},
        {R"({"type":"array","items":{"type":"object","additionalProperties":{"type":"string"}},"description":"Lines"})",
         R"({"type":"ARRAY","items":{"type":"OBJECT"},"description":"Lines"})"},
        {R"({"anyOf":[{"type":"string","title":"a"},{"type":"boolean"}],"":{"title":1,"type":"x"},"enum":["a",null,2]})",
         R"({"anyOf":[{"type":"STRING"},{"type":"BOOLEAN"}],"":{"type":"X"},"enum":["a",null,2]})"},
        {R"([{"title":"t"},3,"s",true,null])", R"([{},3,"s",true,null])"},
        {R"("string")", R"("string")"},
    };
    for (const auto& c : cases) {
        const json::value schema = parsed(c.schema);
        // The text is taken before the call, so that a cleaning done in place instead of on a copy
        // would be noticed.
        const std::string before = write_json(schema);
        // Both sides are parsed and written again, so the spacing in the literals above does not
        // matter.
        EXPECT_EQ(write_json(gemini_schema(schema)), write_json(parsed(c.cleaned))) << c.schema;
        EXPECT_EQ(write_json(schema), before) << "the input was changed";
    }
}

TEST(GeminiFunctions, every_tool_but_the_picture_tools_becomes_a_declaration_in_order) {
    // The picture tools stand first and third, so the list must close up without changing the
    // order of the rest. An entry that is not an object is skipped, while one with an odd or
    // missing name is kept: the 7 passes through, and missing members become null.
    const json::value tools = parsed(R"([
        {"name":"make_picture","description":"Make","inputSchema":{"type":"object"}},
        {"name":"read_file","description":"Read a file","inputSchema":{"type":"object","title":"R",
            "properties":{"path":{"type":"string"}}}},
        {"name":"view_picture","description":"View","inputSchema":{"type":"object"}},
        {"name":7,"inputSchema":{"type":"object"}},
        {"description":"nameless"},
        "not a tool"
    ])");
    EXPECT_EQ(write_json(gemini_functions(tools.as_array())),
              write_json(parsed(R"([
        {"name":"read_file","description":"Read a file","parameters":{"type":"OBJECT",
            "properties":{"path":{"type":"STRING"}}}},
        {"name":7,"description":null,"parameters":{"type":"OBJECT"}},
        {"name":null,"description":"nameless","parameters":null}
    ])")));
}

// The same call is built both ways and must give the same chat lines. Claude's event carries the
// tool name with the endpoint's prefix, while Gemini's side passes the bare name.
TEST(GeminiHistory, a_call_and_its_result_show_as_a_claude_agents_call_of_the_same_tool) {
    const json::value args = parsed(R"({"path":"notes/today.md"})");
    const json::value claude_call = parsed(R"({"type":"assistant","message":{"content":[
        {"type":"tool_use","id":"g0-0","name":"mcp__quorvane__read_file","input":{"path":"notes/today.md"}}]}})");
    // No result yet means that the call is still running.
    auto called = gemini_history("g0-0", "read_file", args, std::nullopt);
    auto expected = claude_tool_blocks(claude_call.as_object());
    ASSERT_EQ(called.size(), 1u);
    EXPECT_EQ(write_json(json::array(called.begin(), called.end())),
              write_json(json::array(expected.begin(), expected.end())));
    // Checked against fixed values as well, since two equally wrong results would pass the
    // comparison above.
    EXPECT_EQ(called[0].at("tool").at("state"), json::value("run"));
    EXPECT_EQ(called[0].at("tool").at("mcp"), json::value(true));

    struct Case {
        GeminiToolResult result;
        const char* state;
    };
    // The second value of the result marks an error and goes with the state failed. The text
    // reaches the chat line whole, line break included.
    const Case cases[] = {
        {{"first\nsecond", false}, "done"},
        {{"Error: That file usually holds passwords or keys", true}, "failed"},
    };
    for (const auto& c : cases) {
        auto finished = gemini_history("g0-0", "read_file", args, c.result);
        ASSERT_EQ(finished.size(), 1u);
        const auto& line = finished[0].at("tool");
        EXPECT_EQ(line.at("id"), json::value("g0-0"));
        EXPECT_EQ(line.at("state"), json::value(c.state));
        EXPECT_EQ(line.at("out"), json::value(c.result.text));
    }
}

TEST(GeminiHistory, tools_the_chat_does_not_show_give_no_lines) {
    // The answer is an empty list and not a line without content, so a caller must be ready for a
    // call that shows nothing.
    EXPECT_TRUE(gemini_history("g0-0", "checklist", json::object(), std::nullopt).empty());
}

}  // namespace
}  // namespace qv
