// The reader of one local chat exchange: answer text, thinking (also inline
// between tags), tool calls in pieces, token counts and stream errors.
#include "models/local_stream.h"

#include "support/parsed.h"
#include "support/news_collector.h"
#include "support/sse_lines.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::parsed;
using testing::CollectedNews;

json::value content(std::string_view text) {
    return json::object{{"choices", json::array{json::object{{"delta", json::object{{"content", text}}}}}}};
}

class LocalStream : public ::testing::Test {
protected:
    LocalStream() {
        turn.sink = news.sink();
        turn.server_name = "Desk";
    }
    std::optional<std::string> take(const json::value& value) { return take_stream_value(turn, exchange, value); }
    // Every news value written compactly, in order.
    std::vector<std::string> written() {
        std::lock_guard guard(news.lock);
        std::vector<std::string> out;
        for (const auto& value : news.news) out.push_back(write_json(value));
        return out;
    }

    CollectedNews news;
    LocalTurnNews turn;
    StreamExchange exchange;
};

TEST_F(LocalStream, thinking_tags_split_across_pieces_are_never_shown) {
    EXPECT_FALSE(take(content("<thi")));
    EXPECT_FALSE(take(content("nk>plan</th")));
    EXPECT_FALSE(take(content("ink>Hello")));
    finish_stream_exchange(turn, exchange);
    EXPECT_EQ(written(), (std::vector<std::string>{
                             R"({"status":"Thinking","step":{"id":"think1","kind":"think","more":"plan"}})",
                             R"({"step":{"id":"think1","done":true}})",
                             R"({"text":"Hello"})",
                         }));
    EXPECT_EQ(exchange.answer_text, "Hello");
    EXPECT_TRUE(turn.text_shown);
}

TEST_F(LocalStream, a_possible_tag_start_waits_and_is_text_when_the_stream_ends) {
    EXPECT_FALSE(take(content("a<th")));
    EXPECT_EQ(written(), std::vector<std::string>{R"({"text":"a"})"});
    finish_stream_exchange(turn, exchange);
    EXPECT_EQ(written(), (std::vector<std::string>{R"({"text":"a"})", R"({"text":"<th"})"}));
    EXPECT_EQ(exchange.answer_text, "a<th");
}

TEST_F(LocalStream, a_less_than_sign_that_cannot_start_the_tag_passes_at_once) {
    EXPECT_FALSE(take(content("a<b")));
    EXPECT_EQ(written(), std::vector<std::string>{R"({"text":"a<b"})"});
}

TEST_F(LocalStream, tool_calls_are_put_together_from_their_pieces) {
    EXPECT_FALSE(take(parsed(R"({"choices":[{"delta":{"tool_calls":[
        {"index":0,"id":"call_x","function":{"name":"read_","arguments":"{\"path\":"}}]}}]})")));
    EXPECT_FALSE(take(parsed(R"({"choices":[{"delta":{"tool_calls":[
        {"index":0,"function":{"name":"file","arguments":"\"a.txt\"}"}}]}}]})")));
    finish_stream_exchange(turn, exchange);
    ASSERT_EQ(exchange.calls.size(), 1u);
    EXPECT_EQ(exchange.calls[0].id, "call_x");
    EXPECT_EQ(exchange.calls[0].name, "read_file");
    EXPECT_EQ(exchange.calls[0].arguments, R"({"path":"a.txt"})");
}

TEST_F(LocalStream, a_far_index_makes_empty_calls_that_are_dropped_at_the_end) {
    EXPECT_FALSE(take(parsed(R"({"choices":[{"delta":{"tool_calls":[
        {"index":2,"function":{"name":"list_files","arguments":"{}"}}]}}]})")));
    EXPECT_EQ(exchange.calls.size(), 3u);
    // Without an index a piece belongs to the last call.
    EXPECT_FALSE(take(parsed(R"({"choices":[{"delta":{"tool_calls":[{"id":"late","index":-1}]}}]})")));
    finish_stream_exchange(turn, exchange);
    ASSERT_EQ(exchange.calls.size(), 1u);
    EXPECT_EQ(exchange.calls[0].name, "list_files");
    EXPECT_EQ(exchange.calls[0].id, "late");
}

TEST_F(LocalStream, arguments_given_as_an_object_replace_the_text_so_far) {
    EXPECT_FALSE(take(parsed(R"({"choices":[{"delta":{"tool_calls":[
        {"index":0,"function":{"name":"read_file","arguments":"{\"pa"}}]}}]})")));
    EXPECT_FALSE(take(parsed(R"({"choices":[{"delta":{"tool_calls":[
        {"index":0,"function":{"arguments":{"path":"b.txt","max":3}}}]}}]})")));
    EXPECT_EQ(exchange.calls[0].arguments, R"({"path":"b.txt","max":3})");
}

TEST_F(LocalStream, reasoning_comes_before_content_of_the_same_value) {
    EXPECT_FALSE(take(parsed(R"({"choices":[{"delta":{"reasoning_content":"hmm","content":"Yes"}}]})")));
    EXPECT_EQ(written(), (std::vector<std::string>{
                             R"({"status":"Thinking","step":{"id":"think1","kind":"think","more":"hmm"}})",
                             R"({"step":{"id":"think1","done":true}})",
                             R"({"text":"Yes"})",
                         }));
}

TEST_F(LocalStream, usage_counts_add_up_and_zero_still_reports) {
    turn.message_count = 3;
    EXPECT_FALSE(take(parsed(R"({"usage":{"prompt_tokens":120,"completion_tokens":7}})")));
    EXPECT_FALSE(take(parsed(R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})")));
    EXPECT_EQ(written(), (std::vector<std::string>{R"({"tokens":7})", R"({"tokens":7})"}));
    ASSERT_TRUE(turn.last_prompt);
    EXPECT_EQ(turn.last_prompt->first, 120u);
    EXPECT_EQ(turn.last_prompt->second, 3u);
}

TEST_F(LocalStream, an_error_value_ends_the_turn_with_the_servers_name) {
    struct Case {
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"error":"overloaded"})", "Desk stopped: overloaded"},
        {R"({"error":{"message":"out of memory","code":500}})", "Desk stopped: out of memory"},
        {R"({"error":{"code":500}})", "Desk stopped: an error"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(parsed(c.value)).value_or("<none>"), c.expected) << c.value;
    EXPECT_FALSE(take(parsed(R"({"error":null,"choices":[]})")));
}

TEST_F(LocalStream, leading_white_space_is_dropped_until_the_first_text) {
    EXPECT_FALSE(take(content("\n\nHello")));
    EXPECT_FALSE(take(content(" there")));
    EXPECT_EQ(written(), (std::vector<std::string>{R"({"text":"Hello"})", R"({"text":" there"})"}));

    LocalTurnNews fresh{.sink = news.sink(), .server_name = "Desk"};
    StreamExchange other;
    std::optional<std::string> open;
    std::string text;
    bool answered = false;
    local_think_news(fresh.step_counter, fresh.sink, false, " \n ", open, answered, text);
    EXPECT_FALSE(answered);
    local_think_news(fresh.step_counter, fresh.sink, false, "\n Word", open, answered, text);
    EXPECT_EQ(text, "Word");
}

TEST_F(LocalStream, thinking_after_an_answer_opens_a_new_step) {
    std::uint64_t counter = 0;
    std::optional<std::string> open;
    std::string text;
    bool answered = false;
    NewsSink sink = news.sink();
    local_think_news(counter, sink, true, "first", open, answered, text);
    local_think_news(counter, sink, false, "answer", open, answered, text);
    local_think_news(counter, sink, true, "second", open, answered, text);
    EXPECT_EQ(open.value_or(""), "think2");
    EXPECT_EQ(written().back(), R"({"status":"Thinking","step":{"id":"think2","kind":"think","more":"second"}})");
}

TEST_F(LocalStream, context_news_only_for_a_small_context_with_tools) {
    CtxNews context{.tools_on = true, .sink = news.sink(), .ollama = true, .server = "Desk"};
    ctx_news(context, 32'000);
    ctx_news(context, 8192);
    context.tools_on = false;
    ctx_news(context, 4096);
    EXPECT_EQ(written(), std::vector<std::string>{R"({"ctx":{"tokens":8192,"ollama":true,"server":"Desk"}})"});
}

// One road of the stream reader with its own turn, fed data texts in order.
struct StreamRoad {
    StreamRoad() {
        turn.sink = news.sink();
        turn.server_name = "Desk";
    }
    CollectedNews news;
    LocalTurnNews turn;
    StreamExchange exchange;
};

// The news a road has sent since the last look, and its state, written out
// to be compared.
std::string road_state(StreamRoad& road) {
    std::string out;
    {
        std::lock_guard guard(road.news.lock);
        for (const auto& value : road.news.news) out += write_json(value) + "\n";
        road.news.news.clear();
    }
    const auto& exchange = road.exchange;
    out += "pending " + exchange.pending_content + (exchange.inside_thinking ? " inside" : " outside") + " answer " +
           exchange.answer_text + " step " + exchange.open_step.value_or("-");
    for (const auto& call : exchange.calls) out += " call " + call.id + "/" + call.name + "/" + call.arguments;
    out += " tokens " + std::to_string(road.turn.tokens_total) + " shown " + (road.turn.text_shown ? "1" : "0");
    if (road.turn.last_prompt) out += " prompt " + std::to_string(road.turn.last_prompt->first);
    return out;
}

// The data texts of a stream, read in place where they are plain chunks,
// give the same news, calls, counts and errors as the whole value read the
// ordinary way, text after text.
TEST(LocalStreamTexts, every_text_reads_as_the_ordinary_road_reads_it) {
    const std::vector<std::string> events = {
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1767225600,"model":"qwen3:8b",)"
        R"("system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":"\n Hi <thi"},)"
        R"("finish_reason":null}]})",
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1767225601,"model":"qwen3:8b",)"
        R"("choices":[{"index":0,"delta":{"reasoning_content":"hm\u00e9","content":"nk>x</think> \"y\"\t"},)"
        R"("logprobs":null,"finish_reason":null}],"usage":null})",
        R"({"choices":[{"index":0,"delta":{"reasoning":"why","content":null,"refusal":null},"finish_reason":"stop"}],)"
        R"("system_fingerprint":null})",
        R"({"choices":[{"index":0,"delta":{"reasoning_content":"","content":"","role":null}}]})",
        R"({"choices":[{"delta":{"content":"two"}},{"delta":{"content":"three"}}]})",
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"ls","arguments":"{}"}}]}}]})",
        R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
        R"({"choices":[{"index":0}]})",
        R"({"error":{"message":"out of memory"}})",
    };
    std::vector<std::string> texts = testing::damaged_texts(events);
    const auto corpus = testing::corpus_data_texts();
    texts.insert(texts.end(), corpus.begin(), corpus.end());
    StreamRoad ordinary, in_place;
    for (const auto& text : texts) {
        std::optional<std::string> ended;
        if (auto value = parse_json(text)) ended = take_stream_value(ordinary.turn, ordinary.exchange, *value);
        EXPECT_EQ(take_stream_text(in_place.turn, in_place.exchange, text), ended) << ::testing::PrintToString(text);
        ASSERT_EQ(road_state(in_place), road_state(ordinary)) << ::testing::PrintToString(text);
    }
    finish_stream_exchange(ordinary.turn, ordinary.exchange);
    finish_stream_exchange(in_place.turn, in_place.exchange);
    EXPECT_EQ(road_state(in_place), road_state(ordinary));
}

}  // namespace
}  // namespace qv
