#include "agents/claude_events.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace qv {
namespace {

// The error text of a run's result; "<ok>" for success, "<none>" without a result.
std::string error_of(const std::optional<RunOutcome>& result) {
    if (!result) return "<none>";
    return result->has_value() ? "<ok>" : result->error().text;
}

json::value parse(std::string_view text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::value();
}

// One child's shared state with a run whose news is collected.
struct Harness {
    explicit Harness(std::optional<double> budget = std::nullopt, std::string model = "claude-sonnet-4-6") :
        shared(budget, std::move(model)) {
        open_run();
    }
    void open_run() {
        auto [sender, receiver] = make_oneshot<RunOutcome>();
        outcome.emplace(std::move(receiver));
        std::lock_guard guard(shared.run_lock);
        shared.run.emplace(shared.model, [this](json::value value) {
            std::lock_guard lock(news_lock);
            news.push_back(write_json(value));
        }, std::move(sender));
    }
    void feed(std::string_view line) { claude_line(shared, parse(line)); }
    std::vector<std::string> take_news() {
        std::lock_guard lock(news_lock);
        return std::exchange(news, {});
    }
    bool run_open() {
        std::lock_guard guard(shared.run_lock);
        return shared.run.has_value();
    }
    // The run's result once it has ended.
    std::optional<RunOutcome> result() {
        Runtime runtime;
        auto got = testing::run_task(runtime, outcome->receive());
        return got ? *got : std::nullopt;
    }

    ClaudeShared shared;
    std::optional<OneshotReceiver<RunOutcome>> outcome;
    std::mutex news_lock;
    std::vector<std::string> news;
};

TEST(ClaudeStreamEvents, each_line_gives_its_news) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // all fed; only the last line's news is compared
        std::vector<std::string> news;
    };
    const std::vector<Case> cases = {
        {"text delta", {R"({"event":{"type":"content_block_delta","delta":{"text":"Hi"}}})"}, {R"({"text":"Hi"})"}},
        {"empty text delta", {R"({"event":{"type":"content_block_delta","delta":{"text":""}}})"}, {}},
        {"first text block has no break", {R"({"event":{"type":"content_block_start","content_block":{"type":"text"}}})"}, {}},
        {"second text block has a break",
         {R"({"event":{"type":"content_block_delta","delta":{"text":"a"}}})",
          R"({"event":{"type":"content_block_start","content_block":{"type":"text"}}})"},
         {R"({"text":"\n\n"})"}},
        {"thinking opens a numbered step",
         {R"({"event":{"type":"content_block_start","content_block":{"type":"thinking"}}})"},
         {R"({"status":"Thinking","step":{"id":"think1","kind":"think","text":""}})"}},
        {"thinking delta extends it",
         {R"({"event":{"type":"content_block_start","content_block":{"type":"thinking"}}})",
          R"({"event":{"type":"content_block_delta","delta":{"thinking":"hmm","text":"x"}}})"},
         {R"({"step":{"id":"think1","more":"hmm"}})", R"({"text":"x"})"}},
        {"any block stop closes the latest thinking",
         {R"({"event":{"type":"content_block_start","content_block":{"type":"thinking"}}})",
          R"({"event":{"type":"content_block_start","content_block":{"type":"thinking"}}})",
          R"({"event":{"type":"content_block_stop"}})"},
         {R"({"step":{"id":"think2","done":true}})"}},
        {"block stop without thinking", {R"({"event":{"type":"content_block_stop"}})"}, {}},
        {"web search block", {R"({"event":{"type":"content_block_start","content_block":{"type":"server_tool_use","name":"WebSearch"}}})"},
         {R"({"status":"Searching the web"})"}},
        {"message delta counts tokens",
         {R"({"event":{"type":"message_delta","usage":{"output_tokens":7}}})",
          R"({"event":{"type":"message_delta","usage":{"output_tokens":3}}})"},
         {R"({"tokens":10})"}},
        {"thinking tokens add to the shown count",
         {R"({"event":{"type":"message_delta","usage":{"output_tokens":7}}})",
          R"({"subtype":"thinking_tokens","estimated_tokens":5})"},
         {R"({"tokens":12})"}},
        {"retry with a status", {R"({"type":"system","subtype":"api_retry","error_status":429})"},
         {R"({"status":"Claude's server did not answer (error 429), trying again"})"}},
        {"retry without a status", {R"({"type":"system","subtype":"api_retry"})"},
         {R"({"status":"Claude's server did not answer (no connection), trying again"})"}},
        {"a search call and an own tool",
         {R"({"type":"assistant","parent_tool_use_id":"task9","message":{"content":[
              {"type":"tool_use","id":"w1","name":"WebSearch","input":{"query":"cats"}},
              {"type":"tool_use","id":"t1","name":"mcp__quorvane__read_file","input":{"path":"a.txt"}},
              {"type":"tool_use","id":"t2","name":"mcp__quorvane__checklist","input":{}},
              {"type":"tool_use","id":"t3","name":"TodoWrite","input":{}},
              {"type":"tool_use","id":"t4","name":"mcp__quorvanX_read_file_long","input":{}}]}})"},
         {R"({"step":{"id":"w1","kind":"web","text":"cats"}})",
          R"({"tool":{"id":"t1","name":"read_file","kind":"read","state":"run","mcp":true,"input":"a.txt","parent":"task9"}})",
          R"({"tool":{"id":"t4","name":"mcp__quorvanX_read_file_long","kind":"other","state":"run","parent":"task9"}})"}},
        {"a tool result with links",
         {R"({"type":"user","tool_use_result":{"results":[{"content":[
              {"title":"A","url":"https://a"},{"title":"B","url":"ftp://b"},{"url":5},{"title":"C","url":"http://c"}]}]},
              "message":{"content":[{"type":"tool_result","tool_use_id":"w1","content":"found"}]}})"},
         {R"({"step":{"id":"w1","done":true,"links":[{"title":"A","url":"https://a"},{"title":"C","url":"http://c"}]}})",
          R"({"tool":{"id":"w1","state":"done","out":"found"}})"}},
        {"a new task and its update",
         {R"({"type":"user","tool_use_result":{"task":{"id":"1","subject":"Plan"}},"message":{"content":[]}})",
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"u","name":"TaskUpdate","input":{"taskId":"1","status":"in_progress"}}]}})"},
         {R"({"plan":[{"text":"Plan","state":"in_progress"}]})"}},
        {"an update of an unknown task",
         {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"u","name":"TaskUpdate","input":{"taskId":"nope","status":"done"}}]}})"},
         {}},
        {"plan usage has no cost",
         {R"({"type":"result","subtype":"success","total_cost_usd":0.5,"usage":{"input_tokens":10,"cache_read_input_tokens":2,"cache_creation_input_tokens":1,"output_tokens":4}})"},
         {R"({"usage":{"in":13,"out":4,"usd":null}})"}},
        {"not an object", {R"([1,2])"}, {}},
    };
    for (const auto& c : cases) {
        Harness h;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            if (i + 1 == c.lines.size()) h.take_news();
            h.feed(c.lines[i]);
        }
        EXPECT_EQ(h.take_news(), c.news) << c.name;
    }
}

// The reader takes the plain text pieces in place and parses every other
// line: both roads must give the same news and leave the run the same.
TEST(ClaudeStreamEvents, a_line_read_in_place_gives_the_news_of_its_parse) {
    struct Case {
        const char* name;
        std::string line;
        bool in_place;  // whether the reader takes it without parsing
    };
    const std::string head = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":)";
    const std::string tail = R"(},"session_id":"s1","parent_tool_use_id":null,"uuid":"u1"})";
    auto delta = [&](std::string fields) { return head + fields + tail; };
    const std::vector<Case> cases = {
        {"text piece", delta(R"({"type":"text_delta","text":"Hi"})"), true},
        {"thinking piece", delta(R"({"type":"thinking_delta","thinking":"hmm"})"), true},
        {"tool input piece", delta(R"({"type":"input_json_delta","partial_json":"{\"a\":"})"), true},
        {"signature", delta(R"({"type":"signature_delta","signature":"abc"})"), true},
        {"empty text", delta(R"({"type":"text_delta","text":""})"), true},
        {"no delta fields", delta("{}"), true},
        {"escapes", delta(R"({"text":"a\n\"b\"\u00e9\ud83d\ude00\\\/\u0000"})"), true},
        {"escaped key", delta(R"({"t\u0065xt":"x"})"), true},
        {"bare line", R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"text":"a"}}})", true},
        {"parent tool", R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"type":"content_block_delta","delta":{"text":"a"}}})",
         true},
        {"white space", " \t{ \"type\" : \"stream_event\" , \"event\" : { \"type\" : \"content_block_delta\" , "
                        "\"delta\" : { \"text\" : \"a b\" } } } \r",
         true},
        {"plain piece alone", R"({"type":"stream_event","event":{"type":"content_block_delta","index":12,"delta":{"type":"text_delta","text":"Hi there"}}})",
         true},
        {"plain piece of a tool's agent",
         head + R"({"type":"text_delta","text":"x"})" + R"(},"parent_tool_use_id":"t1","session_id":"s1"})", true},
        {"plain piece in other letters", delta("{\"type\":\"text_delta\",\"text\":\"h\xc3\xa9llo \xf0\x9f\x98\x80\"}"), true},
        {"plain piece with an escape", delta(R"({"type":"text_delta","text":"a\nb"})"), true},
        {"plain piece and white space after it", delta(R"({"type":"text_delta","text":"a"})") + " ", true},
        {"long plain piece with an escape", delta(R"({"type":"text_delta","text":"a longer piece\twith a tab"})"), true},
        {"long plain piece with a control byte", delta("{\"type\":\"text_delta\",\"text\":\"0123456789\x7f\x1f\"}"), false},
        {"plain piece with a member twice",
         head + R"({"type":"text_delta","text":"x"})" + R"(},"uuid":"u1","uuid":"u2"})", false},
        {"plain piece with a null id", head + R"({"type":"text_delta","text":"x"})" + R"(},"uuid":null})", false},
        {"plain piece with bad UTF-8", delta("{\"type\":\"text_delta\",\"text\":\"a\xed\xa0\x80\"}"), false},
        {"plain piece with a control byte in its id",
         head + R"({"type":"text_delta","text":"x"})" + "},\"uuid\":\"u\x01\"}", false},
        {"plain piece with a big block number",
         R"({"type":"stream_event","event":{"type":"content_block_delta","index":123456789012345678901,"delta":{"type":"text_delta","text":"a"}}})",
         false},
        {"key twice in the delta", delta(R"({"text":"a","text":"b"})"), false},
        {"escaped key twice", delta(R"({"text":"a","t\u0065xt":"b"})"), false},
        {"type twice", R"({"type":"stream_event","type":"user","event":{"type":"content_block_delta","delta":{"text":"a"}}})",
         false},
        {"event twice", head + R"({"text":"a"}},"event":{"type":"content_block_delta","delta":{"text":"b"}}})", false},
        {"lone surrogate", delta(R"({"text":"a\ud800b"})"), false},
        {"bad UTF-8", delta("{\"text\":\"a\xff\"}"), false},
        {"cut UTF-8", delta("{\"text\":\"a\xc3\"}"), false},
        {"raw tab in text", delta("{\"text\":\"a\tb\"}"), false},
        {"bad escape", delta(R"({"text":"a\qb"})"), false},
        {"trailing garbage", delta(R"({"text":"a"})") + " x", false},
        {"second value", delta(R"({"text":"a"})") + " {}", false},
        {"cut short", head + R"({"text":"a"})", false},
        {"text not a string", delta(R"({"text":5})"), false},
        {"index below zero", R"({"type":"stream_event","event":{"type":"content_block_delta","index":-1,"delta":{"text":"a"}}})",
         false},
        {"index too large", R"({"type":"stream_event","event":{"type":"content_block_delta","index":18446744073709551616,"delta":{"text":"a"}}})",
         false},
        {"index with a leading zero", R"({"type":"stream_event","event":{"type":"content_block_delta","index":01,"delta":{"text":"a"}}})",
         false},
        {"another key", R"({"type":"stream_event","subtype":"init","event":{"type":"content_block_delta","delta":{"text":"a"}}})",
         false},
        {"another line type", R"({"type":"assistant","event":{"type":"content_block_delta","delta":{"text":"a"}}})", false},
        {"no line type", R"({"event":{"type":"content_block_delta","delta":{"text":"a"}}})", false},
        {"another event", R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":7}}})", false},
        {"event not an object", R"({"type":"stream_event","event":[1]})", false},
        {"not an object", "[1,2]", false},
        {"not JSON", "hello", false},
    };
    auto news_of = [](const std::string& line, bool in_place, bool& taken) {
        Harness h(10.0);
        auto feed = [&](std::string_view text, bool reader) {
            bool took = reader && claude_delta_line(h.shared, text);
            if (!took)
                if (auto value = parse_json(text)) claude_line(h.shared, *value);
            return took;
        };
        feed(R"({"event":{"type":"message_start","message":{"usage":{"input_tokens":1000}}}})", false);
        taken = feed(line, in_place);
        // What the piece left in the run: the break before a next text block, the estimated tokens.
        feed(R"({"event":{"type":"content_block_start","content_block":{"type":"text"}}})", false);
        finish_claude_run(h.shared, std::unexpected(std::string("Stopped")));
        return h.take_news();
    };
    for (const auto& c : cases) {
        bool taken = false;
        bool parsed = false;
        auto read = news_of(c.line, true, taken);
        EXPECT_EQ(read, news_of(c.line, false, parsed)) << c.name;
        EXPECT_EQ(taken, c.in_place) << c.name;
    }
}

TEST(ClaudeStreamEvents, nine_results_give_eight_links) {
    std::string items;
    for (int i = 0; i < 9; ++i) items += std::string(i ? "," : "") + R"({"title":"t","url":"https://x/)" + std::to_string(i) + "\"}";
    Harness h;
    h.feed(R"({"type":"user","tool_use_result":{"results":[{"content":[)" + items +
           R"(]}]},"message":{"content":[{"type":"tool_result","tool_use_id":"w"}]}})");
    auto news = h.take_news();
    ASSERT_FALSE(news.empty());
    EXPECT_EQ(parse(news[0]).at("step").at("links").as_array().size(), 8u);
}

TEST(ClaudeStreamEvents, a_deleted_task_leaves_the_plan) {
    Harness h;
    h.feed(R"({"type":"user","tool_use_result":{"task":{"id":"1","subject":"One"}},"message":{"content":[]}})");
    h.feed(R"({"type":"user","tool_use_result":{"task":{"id":"2","subject":"Two"}},"message":{"content":[]}})");
    h.take_news();
    h.feed(R"({"type":"assistant","message":{"content":[{"name":"TaskUpdate","input":{"taskId":"1","status":"deleted"}}]}})");
    EXPECT_EQ(h.take_news(), std::vector<std::string>{R"({"plan":[{"text":"Two","state":"pending"}]})"});
}

// A call of our tools that the child has made waits for the line that
// announces it: the line's own news go first, then the call's.
TEST(ClaudeStreamEvents, a_line_announcing_a_call_of_our_tools_lets_the_calls_news_out_after_its_own) {
    const std::string ours =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"r1","name":"mcp__quorvane__read_file","input":{"path":"a"}}]}})";
    const std::string ours_shown =
        R"({"tool":{"id":"r1","name":"read_file","kind":"read","state":"run","mcp":true,"input":"a"}})";
    struct Case {
        const char* name;
        int calls;  // made before the lines are read, each telling {"call": n}
        std::vector<std::string> lines;
        std::vector<std::string> heard;
    };
    const std::vector<Case> cases = {
        {"our tool's use", 1, {ours}, {ours_shown, R"({"call":1})"}},
        {"another program's tool announces nothing", 1,
         {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b1","name":"Bash","input":{}}]}})"},
         {R"({"tool":{"id":"b1","name":"Bash","kind":"run","state":"run"}})"}},
        {"a use seen twice announces one call", 2, {ours, ours}, {ours_shown, R"({"call":1})", ours_shown}},
        {"a tool of ours that shows no tool line still announces its call", 1,
         {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c1","name":"mcp__quorvane__checklist","input":{}}]}})"},
         {R"({"call":1})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> heard;
        auto order = std::make_shared<NewsOrder>([&](json::value value) { heard.push_back(write_json(value)); });
        order->wait_for_announcements();
        ClaudeShared shared(std::nullopt, "claude-sonnet-4-6");
        auto [sender, receiver] = make_oneshot<RunOutcome>();
        {
            std::lock_guard guard(shared.run_lock);
            shared.run.emplace(shared.model, order->agent_sink(), std::move(sender));
            shared.run->order = order;
        }
        // The endpoint got the calls before the reader read their announcements.
        for (int call = 1; call <= c.calls; ++call) {
            (void)order->call_made();
            order->tool_sink()(json::object{{"call", call}});
        }
        for (const auto& line : c.lines) claude_line(shared, parse(line));
        EXPECT_EQ(heard, c.heard);
    }
}

TEST(ClaudeRunEnd, the_result_line_ends_the_run_with_its_text) {
    struct Case {
        const char* line;
        std::optional<std::string> error;  // none: success
    };
    const Case cases[] = {
        {R"({"type":"result","subtype":"success","is_error":false})", std::nullopt},
        {R"({"type":"result","is_error":true,"result":"","errors":["It",3,"broke"]})", "It broke"},
        {R"({"type":"result","is_error":true,"result":"Bad thing"})", "Bad thing"},
        {R"({"type":"result","is_error":true,"subtype":"error_during_execution"})", "error_during_execution"},
        {R"({"type":"result","is_error":true})", "Claude stopped"},
        {R"({"type":"result","subtype":"error_max_budget_usd","is_error":true})", std::string(kMonthlyLimitText)},
    };
    for (const auto& c : cases) {
        Harness h;
        h.feed(c.line);
        EXPECT_FALSE(h.run_open()) << c.line;
        auto result = h.result();
        ASSERT_TRUE(result) << c.line;
        if (c.error)
            EXPECT_EQ(error_of(result), *c.error) << c.line;
        else
            EXPECT_TRUE(result->has_value()) << c.line;
    }
}

TEST(ClaudePayment, the_init_line_must_match_how_the_child_pays) {
    struct Case {
        std::optional<double> budget;
        const char* line;
        bool refused;
    };
    const Case cases[] = {
        {std::nullopt, R"({"type":"system","subtype":"init","apiKeySource":"ANTHROPIC_API_KEY"})", true},
        {std::nullopt, R"({"type":"system","subtype":"init","apiKeySource":"none"})", false},
        {std::nullopt, R"({"type":"system","subtype":"init"})", false},
        {5.0, R"({"type":"system","subtype":"init","apiKeySource":"/login managed key"})", true},
        {5.0, R"({"type":"system","subtype":"init"})", true},
        {5.0, R"({"type":"system","subtype":"init","apiKeySource":"ANTHROPIC_API_KEY"})", false},
    };
    for (const auto& c : cases) {
        Harness during(c.budget);
        during.feed(c.line);
        EXPECT_TRUE(during.take_news().empty());
        EXPECT_EQ(!during.run_open(), c.refused) << c.line;
        if (c.refused) {
            EXPECT_EQ(error_of(during.result()), kWrongPaymentText);
        }
        // The same line before any turn marks the child, so that its first turn is refused.
        ClaudeShared before(c.budget, "m");
        claude_line(before, parse(c.line));
        EXPECT_EQ(before.refusal.has_value(), c.refused) << c.line;
    }
}

TEST(ClaudePayment, a_refused_key_ends_the_run_only_on_the_key) {
    for (int status : {401, 402, 403}) {
        Harness on_key(5.0);
        on_key.feed(R"({"type":"system","subtype":"api_retry","error_status":)" + std::to_string(status) + "}");
        EXPECT_EQ(error_of(on_key.result()), kKeyRefusedText);
    }
    Harness on_plan;
    on_plan.feed(R"({"type":"system","subtype":"api_retry","error_status":401})");
    EXPECT_TRUE(on_plan.run_open());
    Harness other_status(5.0);
    other_status.feed(R"({"type":"system","subtype":"api_retry","error_status":500})");
    EXPECT_TRUE(other_status.run_open());
}

TEST(ClaudeCost, on_the_key_a_turn_books_the_increase_of_the_total) {
    Harness h(10.0);
    const char* result = R"({"type":"result","total_cost_usd":%s,"usage":{"input_tokens":1,"output_tokens":1}})";
    auto line = [&](const char* total) {
        std::string text = result;
        text.replace(text.find("%s"), 2, total);
        return text;
    };
    h.feed(line("0.75"));
    EXPECT_EQ(h.take_news(), std::vector<std::string>{R"({"usage":{"in":1,"out":1,"usd":0.75}})"});
    h.open_run();
    h.feed(line("1.0"));
    EXPECT_EQ(h.take_news(), std::vector<std::string>{R"({"usage":{"in":1,"out":1,"usd":0.25}})"});
    h.open_run();
    h.feed(line("0.5"));
    EXPECT_EQ(h.take_news(), std::vector<std::string>{R"({"usage":{"in":1,"out":1,"usd":0.0}})"});
    // A result without a total on the key books nothing itself.
    h.open_run();
    h.feed(R"({"type":"result","usage":{"input_tokens":1,"output_tokens":1}})");
    EXPECT_TRUE(h.take_news().empty());
}

// The line the real program prints when a turn's budget runs out: the
// counts of the whole turn are in "modelUsage", and "usage" holds zeros.
constexpr const char* kBudgetStopLine =
    R"({"type":"result","subtype":"error_max_budget_usd","duration_ms":5123,"duration_api_ms":4800,)"
    R"("is_error":true,"num_turns":2,"session_id":"1f0c9a3e-6b1d-4f7e-9c2a-5d8e7b6a4c31","total_cost_usd":0.0412,)"
    R"("usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0,)"
    R"("server_tool_use":{"web_search_requests":0,"web_fetch_requests":0},"service_tier":"standard",)"
    R"("cache_creation":{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":0}},)"
    R"("modelUsage":{"claude-sonnet-4-6":{"inputTokens":1200,"outputTokens":80,"cacheReadInputTokens":300,)"
    R"("cacheCreationInputTokens":0,"webSearchRequests":0,"costUSD":0.0412,"contextWindow":200000}},)"
    R"("permission_denials":[],"uuid":"7d1e2f3a-4b5c-4d6e-8f90-a1b2c3d4e5f6","errors":[]})";

TEST(ClaudeCost, a_turn_ended_by_its_budget_books_the_tokens_the_stream_counted) {
    const struct {
        std::optional<double> budget;
        const char* usage;
    } cases[] = {
        {std::nullopt, R"({"usage":{"in":1500,"out":80,"usd":null}})"},
        {10.0, R"({"usage":{"in":1500,"out":80,"usd":0.0412}})"},
    };
    for (const auto& c : cases) {
        Harness h(c.budget);
        h.feed(R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":1200,"cache_read_input_tokens":300,"cache_creation_input_tokens":0}}}})");
        h.feed(R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":80}}})");
        h.take_news();
        h.feed(kBudgetStopLine);
        EXPECT_EQ(h.take_news(), std::vector<std::string>{c.usage});
        EXPECT_EQ(error_of(h.result()), kMonthlyLimitText);
    }
}

TEST(ClaudeCost, a_stopped_run_on_the_key_is_priced_from_the_stream) {
    Harness h(10.0, "claude-sonnet-4-6");
    h.feed(R"({"event":{"type":"message_start","message":{"usage":{"input_tokens":1000,"cache_read_input_tokens":1000,"cache_creation_input_tokens":0}}}})");
    h.feed(R"({"event":{"type":"message_delta","usage":{"output_tokens":100}}})");
    h.feed(R"({"event":{"type":"content_block_delta","delta":{"text":"abcdefg"}}})");  // 7 bytes: 3 more tokens
    h.take_news();
    finish_claude_run(h.shared, std::unexpected(std::string("Stopped")));
    auto news = h.take_news();
    ASSERT_EQ(news.size(), 1u);
    auto usage = parse(news[0]).at("usage");
    EXPECT_EQ(usage.at("in").to_number<std::uint64_t>(), 2000u);
    EXPECT_EQ(usage.at("out").to_number<std::uint64_t>(), 103u);
    EXPECT_NEAR(usage.at("usd").as_double(), (3.0 * 1000 + 0.3 * 1000 + 15.0 * 103) / 1e6 * 1.25, 1e-12);
    EXPECT_EQ(error_of(h.result()), "Stopped");
    // A second end finds the slot empty and reports nothing.
    finish_claude_run(h.shared, {});
    EXPECT_TRUE(h.take_news().empty());
}

TEST(ClaudeRunEnd, lines_after_the_end_show_nothing) {
    Harness h;
    h.feed(R"({"type":"result","subtype":"success"})");
    h.take_news();
    h.feed(R"({"event":{"type":"message_delta","usage":{"output_tokens":7}}})");
    EXPECT_TRUE(h.take_news().empty());
}

TEST(ClaudeControl, answers_go_to_their_waiter_by_id) {
    Runtime runtime;
    ClaudeShared shared(std::nullopt, "m");
    auto [ok_sender, ok_receiver] = make_oneshot<ControlAnswer>();
    auto [no_sender, no_receiver] = make_oneshot<ControlAnswer>();
    shared.waiters.emplace("usage", std::move(ok_sender));
    shared.waiters.emplace("init", std::move(no_sender));
    claude_line(shared, parse(R"({"type":"control_response","response":{"request_id":"gone","subtype":"success"}})"));
    claude_line(shared, parse(R"({"type":"control_response","response":{"request_id":"usage","subtype":"success","response":{"n":1}}})"));
    claude_line(shared, parse(R"({"type":"control_response","response":{"request_id":"init","subtype":"error"}})"));
    auto ok = testing::run_task(runtime, ok_receiver.receive());
    auto no = testing::run_task(runtime, no_receiver.receive());
    ASSERT_TRUE(ok && *ok && no && *no);
    EXPECT_EQ(write_json(***ok), R"({"n":1})");
    EXPECT_EQ((*no)->error(), "Claude said no");
    EXPECT_TRUE(shared.waiters.empty());
}

TEST(ClaudeExit, the_note_ends_the_run_and_the_waiters_without_the_key) {
    Harness h(5.0);
    h.shared.api_key = "sk-ant-secret";
    auto [sender, receiver] = make_oneshot<ControlAnswer>();
    h.shared.waiters.emplace("usage", std::move(sender));
    claude_exit_note(h.shared, "401 for sk-ant-secret, key sk-ant-secret");
    EXPECT_EQ(error_of(h.result()), "401 for [key], key [key]");
    Runtime runtime;
    auto answer = testing::run_task(runtime, receiver.receive());
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->error(), "401 for [key], key [key]");
}

TEST(HideKey, replaces_every_occurrence_and_leaves_other_text) {
    EXPECT_EQ(hide_key("abc abcabc", std::string("abc")), "[key] [key][key]");
    EXPECT_EQ(hide_key("nothing here", std::string("abc")), "nothing here");
    EXPECT_EQ(hide_key("text", std::string("")), "text");
    EXPECT_EQ(hide_key("text", std::nullopt), "text");
}

}  // namespace
}  // namespace qv
