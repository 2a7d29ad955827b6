/*
 * Checks how raw tool calls, tool results and token counts become the small JSON news values that
 * are passed to a sink. The tool tests go from a call's name and input to one line with a kind and
 * a summary, and from its output blocks to the text of its result. The usage tests rely on scope:
 * a meter reports when it is destroyed, so each one sits in its own block and the news is read
 * after it. The last test puts a filter before a sink and stops it midway. Most results are
 * compared as written JSON, which makes the member order part of what is checked.
 */
#include "agents/news.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace qv {
namespace {

// The result is dereferenced unchecked, so the text passed in must be valid JSON.
json::value parse(std::string_view text) { return *parse_json(text); }

TEST(ToolLine, a_bash_call_shows_its_command_line) {
    auto line = tool_line("t1", "Bash", false, parse(R"({"command":"ls -la"})"), "run", std::nullopt, std::nullopt);
    EXPECT_EQ(write_json(line), R"({"id":"t1","name":"Bash","kind":"run","state":"run","input":"ls -la"})");
}

// The id keeps its JSON type, here a number. The output is trimmed, and one of blanks alone is
// left out like a missing one; an empty object or null as input gives no "input" member either.
TEST(ToolLine, optional_members_come_in_order_only_when_present) {
    auto line = tool_line(7, "mystery", true, json::object{}, "done", std::string_view("  out \n"),
                          std::string_view("p1"));
    EXPECT_EQ(write_json(line), R"({"id":7,"name":"mystery","kind":"other","state":"done","mcp":true,"out":"out","parent":"p1"})");
    auto blank = tool_line("x", "Read", false, nullptr, "done", std::string_view("   "), std::nullopt);
    EXPECT_EQ(write_json(blank), R"({"id":"x","name":"Read","kind":"read","state":"done"})");
}

// "Bash" is a "run" in the test above, while "bash" falls back to "other" like any unlisted name.
TEST(ToolKind, names_match_exactly_and_case_counts) {
    EXPECT_EQ(tool_kind("LS"), "find");
    EXPECT_EQ(tool_kind("ls"), "other");
    EXPECT_EQ(tool_kind("bash"), "other");
    EXPECT_EQ(tool_kind("write_to_file"), "edit");
    EXPECT_EQ(tool_kind("imageGeneration"), "make");
    EXPECT_EQ(tool_kind("collabAgentToolCall"), "agent");
    EXPECT_EQ(tool_kind("WebFetch"), "web");
}

// The order of the keys is the function's own, not that of the object: "path" wins although
// "file_path" stands first. Empty or non-text values are passed over for the next key. A range
// needs a usable start, so an end alone, or a start of -1, shows the bare path. An object without
// a known key is shown as its JSON, and a string that itself holds a JSON object is read as one.
TEST(ToolInputSummary, follows_the_key_order_and_line_ranges) {
    // Either side of the limit of 300: 400 characters are cut to 300 plus the ellipsis, exactly
    // 300 stay whole.
    std::string long_text(400, 'a');
    std::string exact(300, 'b');
    // Owning strings, because the last two cases are put together at run time.
    struct Case {
        std::string input;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {R"({"path":"a.txt","start":10,"end":20})", "a.txt (lines 10 to 20)"},
        {R"({"path":"a.txt","start":10})", "a.txt (from line 10)"},
        {R"({"path":"a.txt","end":20})", "a.txt"},
        {R"({"path":"a.txt","start":-1,"end":20})", "a.txt"},
        {R"({"command":["git","status","-s"]})", "git status -s"},
        {R"({"command":["git",3,"log"]})", "git log"},
        {R"({"path":"","query":"needle"})", "needle"},
        {R"({"path":5,"url":"http://x"})", "http://x"},
        {R"({"file_path":"b","path":"a"})", "a"},
        {R"({})", ""},
        {R"({"other":1})", R"({"other":1})"},
        {R"(null)", ""},
        {R"([1,2])", "[1,2]"},
        {R"(true)", "true"},
        {R"("  padded  ")", "padded"},
        {R"("{\"command\":\"echo hi\"}")", "echo hi"},
        {"\"" + long_text + "\"", std::string(300, 'a') + " \u2026"},
        {"\"" + exact + "\"", exact},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_input_summary(parse(c.input)), c.summary) << c.input;
}

// Each "é" takes two bytes in UTF-8, so five of them fit a limit of 5 although they fill 10 bytes.
TEST(ToolTextValue, counts_characters_not_bytes) {
    std::string accents;
    for (int i = 0; i < 5; ++i) accents += "é";
    EXPECT_EQ(tool_text_value(accents, 5), accents);
    EXPECT_EQ(tool_text_value(accents, 4), "éééé \u2026");
}

// A null "content" is passed over for "output", which in turn comes before "stdout". Empty parts
// add no blank line to the joined text.
TEST(ToolOutputText, reads_strings_records_and_blocks) {
    struct Case {
        const char* output;
        const char* text;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"([{"type":"text","text":"hello"},{"type":"image","source":{}}])", "hello\n[a picture]"},
        {R"({"content":null,"output":"o","stdout":"s"})", "o"},
        {R"({"aggregatedOutput":"agg"})", "agg"},
        {R"({"type":"other"})", ""},
        {R"(["a","",{"text":"b"}])", "a\nb"},
        {R"(42)", "42"},
        {R"(false)", "false"},
        {R"(null)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_output_text(parse(c.output)), c.text) << c.output;
}

TEST(ToolResultNews, walks_the_result_blocks_in_turn) {
    auto blocks = parse(R"([
        {"type":"text","text":"skip me"},
        {"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"out"},{"type":"image"}]},
        {"type":"tool_result","tool_use_id":"b","is_error":true,"content":"   "},
        {"type":"tool_result","content":""}
    ])").as_array();
    // The cursor lives with the caller: each call skips blocks that are no tool result and moves
    // it past the one it reports, until nothing is left and the loop ends.
    std::size_t next = 0;
    std::vector<std::string> seen;
    while (auto news = tool_result_news(blocks, next)) seen.push_back(write_json(*news));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], R"({"id":"a","state":"done","out":"out\n[a picture]"})");
    EXPECT_EQ(seen[1], R"({"id":"b","state":"failed"})");
    EXPECT_EQ(seen[2], R"({"id":null,"state":"done"})");
}

TEST(UsageMeter, reports_on_drop_only_what_it_holds) {
    std::vector<std::string> news;
    // A meter that counted nothing must stay silent when it is destroyed.
    NewsSink sink = [&](json::value value) { news.push_back(write_json(value)); };
    { UsageMeter empty("claude-sonnet-4-6", sink); }
    EXPECT_TRUE(news.empty());
    {
        UsageMeter priced("claude-sonnet-4-6", sink);
        priced.input = 1'000'000;
        priced.output = 0;
    }
    {
        // A model without a known price still reports its tokens, with a null cost instead of 0.
        UsageMeter unpriced("no-such-model", sink);
        unpriced.output = 5;
    }
    {
        // Both objects are destroyed here, but only the one moved to may report; otherwise the
        // news would number four.
        UsageMeter moved_from("claude-sonnet-4-6", sink);
        moved_from.output = 1;
        UsageMeter moved(std::move(moved_from));
    }
    ASSERT_EQ(news.size(), 3u);
    EXPECT_EQ(news[0], R"({"usage":{"in":1000000,"out":0,"usd":3.0}})");
    EXPECT_EQ(news[1], R"({"usage":{"in":0,"out":5,"usd":null}})");
    // The first 30 characters end right after "usd", which leaves the fractional price of one
    // token out of the comparison.
    EXPECT_EQ(news[2].substr(0, 30), R"({"usage":{"in":0,"out":1,"usd")");
}

TEST(UsageMeter, a_sink_that_throws_on_drop_is_logged_as_a_bug_and_the_drop_goes_on) {
    ::testing::internal::CaptureStderr();
    {
        // The sink runs inside the destructor, where an escaping exception would end the program,
        // so it has to be caught and logged there.
        UsageMeter meter("claude-sonnet-4-6", [](json::value) { throw std::runtime_error("the book is gone"); });
        meter.output = 1;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Quorvane bug: booking a turn's usage failed: the book is gone"), std::string::npos) << log;
}

TEST(NewsUntilStopped, after_the_stop_only_the_usage_of_a_value_passes) {
    CancelToken stop;
    std::vector<std::string> seen;
    NewsSink sink = news_until_stopped(stop, [&](json::value value) { seen.push_back(write_json(value)); });
    sink(parse(R"({"text":"Reading"})"));
    stop.cancel();
    // Of these five just the last gets through, cut down to its "usage" member: its text is
    // dropped, and a "tokens" count does not pass as usage.
    for (const char* late : {R"({"text":"One more"})", R"({"step":{"id":"s1","kind":"read","text":"a.txt"}})",
                             R"({"status":"Working"})", R"({"tokens":40})",
                             R"({"text":"x","usage":{"in":900,"out":40,"usd":null}})"})
        sink(parse(late));
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"text":"Reading"})", R"({"usage":{"in":900,"out":40,"usd":null}})"}));
}

}  // namespace
}  // namespace qv
