#include "models/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// The values a whole stream gives, fed in the given chunks.
std::vector<std::string> read_stream(const std::vector<std::string>& chunks, std::string* left = nullptr) {
    std::string pending;
    std::vector<std::string> values;
    for (const auto& chunk : chunks) {
        auto got = sse_data_events(pending, chunk);
        EXPECT_TRUE(got) << got.error();
        if (!got) break;
        for (const auto& value : *got) values.push_back(write_json(value));
    }
    if (left) *left = pending;
    return values;
}

// Every way of cutting `stream` in two, and byte by byte.
std::vector<std::vector<std::string>> awkward_splits(const std::string& stream) {
    std::vector<std::vector<std::string>> splits{{stream}};
    for (std::size_t at = 1; at < stream.size(); ++at) splits.push_back({stream.substr(0, at), stream.substr(at)});
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    splits.push_back(bytes);
    return splits;
}

TEST(SseReader, streams_give_their_data_values_however_they_are_cut) {
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {"three lines with an event line between", "data: {\"a\":1}\nevent: x\ndata: [2]\ndata: \"t\"\n",
         {"{\"a\":1}", "[2]", "\"t\""}},
        {"no blank after the colon, and a carriage return", "data:{\"a\":1}\ndata: {\"a\":1}\r\n",
         {"{\"a\":1}", "{\"a\":1}"}},
        {"lines that are not one JSON value are skipped",
         "data: [DONE]\ndata:\ndata: hello\ndata: 1 2\ndata: 42\n", {"42"}},
        {"other fields, comments and white space before the field", " data: {}\nDATA: {}\n: note\nid: 1\n\ndata: null\n",
         {"null"}},
        {"keys keep the order of the text", "data: {\"z\":1,\"a\":{\"y\":2,\"b\":3}}\n", {"{\"z\":1,\"a\":{\"y\":2,\"b\":3}}"}},
        {"a UTF-8 character split across chunks", "data: \"caf\xc3\xa9\"\n", {"\"caf\xc3\xa9\""}},
        {"a carriage return alone does not end a line", "data: 1\rdata: 2\n", {}},
        {"a last line without a line feed stays pending", "data: 1\ndata: 2", {"1"}},
    };
    for (const auto& c : cases)
        for (const auto& chunks : awkward_splits(c.stream))
            EXPECT_EQ(read_stream(chunks), c.values) << c.name << " in " << chunks.size() << " chunks";
}

TEST(SseReader, an_unfinished_line_waits_for_its_line_feed) {
    std::string pending;
    auto first = sse_data_events(pending, "data: {\"a\"");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(pending, "data: {\"a\"");
    auto second = sse_data_events(pending, ":1}\ndata: [");
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(write_json(second->front()), "{\"a\":1}");
    EXPECT_EQ(pending, "data: [");
}

TEST(SseReader, a_body_read_whole_gives_its_last_line_once_a_line_feed_is_added) {
    std::string body = "event: message\ndata: {\"id\":1}";
    std::string pending;
    auto values = sse_data_events(pending, body + "\n");
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 1u);
    EXPECT_EQ(write_json(values->front()), "{\"id\":1}");
    EXPECT_TRUE(pending.empty());
}

TEST(SseReader, a_line_past_the_limit_ends_the_stream_and_frees_the_buffer) {
    std::string pending;
    std::string piece(1024 * 1024, 'x');
    std::size_t fed = 0;
    std::expected<std::vector<json::value>, std::string> got = sse_data_events(pending, "data: \"");
    while (got && fed <= kSseMaxLineBytes) {
        got = sse_data_events(pending, piece);
        fed += piece.size();
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "The stream sent a line that is too long");
    EXPECT_TRUE(pending.empty());
    auto after = sse_data_events(pending, "data: 7\n");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 1u);
}

// However the stream is cut, a line over the limit ends it, and a line at
// the limit does not.
TEST(SseReader, the_line_limit_holds_however_the_stream_is_cut) {
    constexpr std::size_t kLimit = 16;
    set_sse_line_limit_for_tests(kLimit);
    const std::string at_limit = "data: \"" + std::string(kLimit - 8, 'x') + "\"";
    const std::string over = "data: \"" + std::string(kLimit - 7, 'x') + "\"";
    ASSERT_EQ(at_limit.size(), kLimit);
    for (const auto& [line, fails] : {std::pair{at_limit, false}, std::pair{over, true}}) {
        const std::string stream = "data: 1\n" + line + "\ndata: 2\n";
        for (const auto& chunks : awkward_splits(stream)) {
            std::string pending;
            bool failed = false;
            for (const auto& chunk : chunks)
                if (!sse_data_events(pending, chunk)) failed = true;
            EXPECT_EQ(failed, fails) << line << " in " << chunks.size() << " chunks";
        }
    }
    set_sse_line_limit_for_tests(0);
}

}  // namespace
}  // namespace qv
