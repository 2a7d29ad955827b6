/*
 * Compares openai_text_delta with a full JSON parse of the same event text. The comparison binds
 * in one direction only: a text read in place must equal the parsed one, while a refusal passes,
 * since the event can still be parsed in full. Tests that know the outcome therefore assert the
 * hit or the refusal separately. The inputs run from hand-written events to generated ones with
 * bytes swapped, dropped or moved across block edges.
 */
#include "models/openai_delta.h"

#include "support/sse_lines.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// What the answer's ordinary road makes of one event: the text it shows, or
// nothing when the event is anything but a plain text delta (it then goes
// on to read usage and errors, which a plain delta does not have).
struct Ordinary {
    // Kept beside the text because an event with delta "" also leaves the text empty; only this
    // flag tells it from a refusal.
    bool plain_delta = false;
    std::string text;
};

Ordinary ordinary_read(std::string_view data) {
    auto value = parse_json(data);
    if (!value || !value->is_object()) return {};
    const auto& object = value->get_object();
    const auto* type = object.if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "response.output_text.delta") return {};
    // Refused even when type and delta fit, because such an event can carry usage, as the miss
    // with output_tokens 3 does.
    if (object.contains("response")) return {};
    const auto* delta = object.if_contains("delta");
    if (!delta || !delta->is_string()) return {};
    return {true, std::string(delta->get_string())};
}

void expect_same_as_ordinary(std::string_view data) {
    const auto in_place = openai_text_delta(data);
    if (!in_place) return;  // the ordinary road reads it
    const Ordinary ordinary = ordinary_read(data);
    // PrintToString writes control bytes and broken UTF-8 as escapes, so a damaged event stays
    // legible in a failure message.
    EXPECT_TRUE(ordinary.plain_delta) << ::testing::PrintToString(std::string(data));
    EXPECT_EQ(std::string(*in_place), ordinary.text) << ::testing::PrintToString(std::string(data));
}

TEST(OpenAiDelta, plain_text_deltas_are_read_in_place_with_the_ordinary_readers_text) {
    // The first event joins simple escapes, raw UTF-8, a leading space and a trailing carriage
    // return; its wide characters sit in an ordinary literal because a raw one would keep \xc3 as
    // four characters. The last makes the reader pass over nested values, among them
    // 12345678901234567890, which is too large for a signed 64-bit integer but fits an unsigned
    // one.
    const std::string hits[] = {
        R"( {"type":"response.output_text.delta","sequence_number":7,"item_id":"msg_1","output_index":0,)"
        R"("content_index":0,"delta":"Hi \"you\"\n\/\t\b\f\r\\ )" "caf\xc3\xa9 \xf0\x9f\x98\x80" R"(","logprobs":[],"obfuscation":"q3Xz"})" "\r",
        R"({"delta":"","type":"response.output_text.delta"})",
        R"({"type":"response.output_text.delta","delta":"x","s":"a\"b\/","t":["\\"]})",
        R"({"type":"response.output_text.delta","delta":"x","logprobs":[{"token":"x","logprob":-0.5,)"
        R"("bytes":[120],"top_logprobs":[]}],"extra":{"a":[true,false,null,-0.25,-0,12345678901234567890,{}],"b\"":{"c":[[]]}}})",
    };
    for (const auto& data : hits) {
        // The hit is asserted first because the comparison below passes silently on a refusal.
        ASSERT_TRUE(openai_text_delta(data)) << data;
        expect_same_as_ordinary(data);
    }
}

TEST(OpenAiDelta, any_other_text_takes_the_ordinary_road) {
    const std::string misses[] = {
        "[DONE]",
        "",
        R"({"type":"response.completed","response":{"usage":{"input_tokens":1}}})",
        R"({"type":"response.output_text.delta","delta":"x","response":{"usage":{"output_tokens":3}}})",
        R"({"type":"response.output_text.delta","delta":7})",
        R"({"type":"response.output_text.delta"})",
        R"({"type":"response.output_text.delta","type":"error","delta":"x"})",
        R"({"type":"response.output_text.delta","delta":"x","delta":"y"})",
        R"({"typ\u0065":"response.output_text.delta","delta":"x"})",
        R"({"type":"response.output_text.delta","delta":"x","typ\u0065":"error"})",
        R"({"type":"response.output_text.delta","delta":"x","s":"\q"})",
        R"({"type":"response.output_text.delta","delta":"\u00e9\ud83d\ude00"})",
        R"({"type":"response.output_text.delta","delta":"x","n":1e-400})",
        R"({"type":"response.output_text.delta","delta":"x","n":01})",
        R"({"type":"response.output_text.delta","delta":"x","n":-})",
        R"({"type":"response.output_text.delta","delta":"x","n":1.})",
        "{\"type\":\"response.output_text.delta\",\"delta\":\"x\",\"n\":1" + std::string(400, '0') + "}",
        "{\"type\":\"response.output_text.delta\",\"delta\":\"\xed\xa0\x80\"}",
        "{\"type\":\"response.output_text.delta\",\"delta\":\"\xc0\xaf\"}",
        "{\"type\":\"response.output_text.delta\",\"delta\":\"\xf4\x90\x80\x80\"}",
        "{\"type\":\"response.output_text.delta\",\"delta\":\"\xe2\x82\"}",
        R"({"type":"response.output_text.delta","delta":"x"} {})",
        R"({"type":"response.output_text.delta","delta":"x",})",
        R"({"type":"response.output_text.delta","delta":"x","n":1e400})",
        R"({"type":"response.output_text.delta","delta":"x","n":tru})",
        R"({"type":"response.output_text.delta","delta":"x","n":[1,]})",
        R"({"type":"response.output_text.delta","delta":"\ud800"})",
        "{\"type\":\"response.output_text.delta\",\"delta\":\"a\tb\"}",
        "{\"type\":\"response.output_text.delta\",\"delta\":\"\xc3\"}",
        R"({"type":"response.output_text.delta","delta":"x","deep":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]})",
        R"({"type":"response.output_text.delta","delta":"x","/*":1 /* note */})",
    };
    for (const auto& data : misses) {
        EXPECT_FALSE(openai_text_delta(data)) << data;
        // Returns at once when the refusal holds; it adds a finding only if a text was given after
        // all.
        expect_same_as_ordinary(data);
    }
}

// Every data line of the event-stream corpus, and each of its bytes
// changed in turn inside a delta event, reads the same on both roads.
TEST(OpenAiDelta, corpus_lines_and_damaged_deltas_read_as_the_ordinary_reader_reads_them) {
    std::vector<std::string> lines = testing::corpus_data_texts();
    const std::string event = R"({"type":"response.output_text.delta","sequence_number":3,)"
                              R"("item_id":"msg_68a1f0c3a2c48190b7d2e5f6a7b8c9d0","delta":"The answer streams )"
                              R"(in small pieces\n","logprobs":[{"p":-1.5,"q":"\t"}],"x":null})";
    for (std::size_t at = 0; at < event.size(); ++at)
        for (char c : {'"', '\\', '}', ']', ',', ':', '0', 'x', ' ', '\x01', '\xff'}) {
            // A replacement can equal the byte already there, as the quote at offset 1 does, and
            // then the event stays whole; the comparison accepts either outcome.
            std::string damaged = event;
            damaged[at] = c;
            lines.push_back(damaged);
            lines.push_back(event.substr(0, at) + event.substr(at + 1));
        }
    // Without this, a reader that refused everything would pass the whole loop below.
    ASSERT_TRUE(openai_text_delta(event));
    for (const auto& line : lines) expect_same_as_ordinary(line);
}

// Stops found from a mark made once per event must fall where a scan finds
// them: deltas of every length across the 64-byte blocks, with an escape,
// a wide character or a damaged byte anywhere in them, and the same events
// made too long to be marked.
TEST(OpenAiDelta, deltas_across_block_edges_and_past_the_marked_size_read_as_the_ordinary_reader_reads_them) {
    // The head is exactly 64 bytes and ends with the delta's opening quote, so the text starts at
    // offset 64, and a plain text of 64 letters puts its closing quote at offset 128.
    const std::string head = R"({"type":"response.output_text.delta","item_id":"msg_1","delta":")";
    const std::string tail = R"(","obfuscation":"q3Xz"})";
    struct Odd {
        std::string_view text;
        bool read_in_place;
    };
    const Odd odds[] = {{"\\n", true},   {"\\\"", true}, {"\xc3\xa9", true},   {"\"", false},
                        {"\x01", false}, {"\xc3", false}, {"\\u0041", false}};
    std::vector<std::pair<std::string, bool>> lines;
    for (std::size_t length = 0; length < 160; ++length) {
        const std::string plain(length, 'a');
        lines.emplace_back(head + plain + tail, true);
        // Steps of seven drift against the blocks: at 63 the odd text starts at offset 127, so a
        // two-byte one straddles the edge.
        for (std::size_t at = 0; at < length; at += 7)
            for (const auto& odd : odds)
                lines.emplace_back(head + plain.substr(0, at) + std::string(odd.text) + plain.substr(at) + tail,
                                   odd.read_in_place);
    }
    const std::string pad = R"("pad":")" + std::string(4100, 'p') + R"(",)";
    // Taken before the loop, which appends to the same vector and would otherwise never reach its
    // end.
    const std::size_t count = lines.size();
    // Swaps the opening brace for a brace and the pad member, so the event keeps its meaning and
    // its expected outcome.
    for (std::size_t i = 0; i < count; ++i) lines.emplace_back("{" + pad + lines[i].first.substr(1), lines[i].second);
    for (const auto& [line, read_in_place] : lines) {
        EXPECT_EQ(openai_text_delta(line).has_value(), read_in_place) << ::testing::PrintToString(line);
        expect_same_as_ordinary(line);
    }
}

}  // namespace
}  // namespace qv
