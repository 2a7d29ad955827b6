#include "models/sse.h"

#include "support/sse_values.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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


// The reader as it was when it parsed every line itself, kept as the
// reference that the text reader with its callers' parse must match.
std::expected<std::vector<json::value>, std::string> reference_data_events(std::string& pending,
                                                                           std::string_view chunk, std::size_t limit) {
    static constexpr std::string_view kField = "data:";
    const std::size_t searched = pending.size();
    pending.append(chunk);
    std::vector<json::value> values;
    std::string_view all(pending);
    std::size_t start = 0;
    bool too_long = false;
    for (std::size_t end = all.find('\n', searched); end != std::string_view::npos; end = all.find('\n', start)) {
        if (end - start > limit) {
            too_long = true;
            break;
        }
        std::string_view line = all.substr(start, end + 1 - start);
        start = end + 1;
        if (!line.starts_with(kField)) continue;
        if (auto value = parse_json(line.substr(kField.size()))) values.push_back(std::move(*value));
    }
    if (!too_long) pending.erase(0, start);
    if (too_long || pending.size() > limit) {
        pending.clear();
        return std::unexpected("The stream sent a line that is too long");
    }
    return values;
}

// Each chunk's values as text, or its error, and what stayed pending.
std::vector<std::string> chunk_by_chunk(const std::vector<std::string_view>& chunks, bool reference,
                                        std::size_t limit) {
    std::vector<std::string> out;
    std::string pending;
    for (auto chunk : chunks) {
        auto got = reference ? reference_data_events(pending, chunk, limit) : sse_data_events(pending, chunk);
        if (!got) out.push_back("error: " + got.error());
        else
            for (const auto& value : *got) out.push_back(write_json(value));
        out.push_back("pending: " + pending);
    }
    return out;
}

TEST(SseReader, reads_every_stream_of_the_corpus_as_the_whole_value_reader_did) {
    constexpr std::size_t kLimit = 48;
    set_sse_line_limit_for_tests(kLimit);
    std::vector<std::string> streams = {
        "data: {\"a\":1}\r\ndata: [DONE]\n\ndata: {\"b\":\n",
        "data: " + std::string(60, 'x') + "\ndata: 1\n",
        "data: 1\ndata: 2\ndata: 3" + std::string(60, ' '),
    };
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QUORVANE_FUZZ_CORPUS) / "sse")) {
        std::ifstream in(entry.path(), std::ios::binary);
        streams.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(streams.size(), 100u);
    for (const auto& stream : streams) {
        std::vector<std::vector<std::string_view>> cuts = {{stream}};
        for (std::size_t piece : {1u, 3u, 7u, 50u}) {
            std::vector<std::string_view> chunks;
            for (std::size_t at = 0; at < stream.size(); at += piece)
                chunks.push_back(std::string_view(stream).substr(at, piece));
            cuts.push_back(chunks);
        }
        for (const auto& chunks : cuts)
            ASSERT_EQ(chunk_by_chunk(chunks, false, kLimit), chunk_by_chunk(chunks, true, kLimit))
                << testing::PrintToString(stream) << " in " << chunks.size() << " chunks";
    }
    set_sse_line_limit_for_tests(0);
}

TEST(SseReader, a_caller_that_stops_is_given_no_more_of_the_chunk_and_the_rest_still_waits) {
    std::string pending = "da";
    std::vector<std::string> texts;
    auto read = sse_data_texts(pending, "ta: 1\nevent: e\ndata:2\r\ndata: 3\ndata: 4", [&](std::string_view text) {
        texts.emplace_back(text);
        return texts.size() < 2;
    });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(texts, (std::vector<std::string>{" 1", "2\r"}));
    EXPECT_EQ(pending, "data: 4");
}

}  // namespace
}  // namespace qv
