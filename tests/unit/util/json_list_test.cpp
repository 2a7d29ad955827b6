#include "util/json_list.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

using ListRead = std::function<std::expected<JsonList, std::string>(std::string&)>;

// The list's reading against the ordinary parser on the same text: the same
// refusals and errors, the same elements, values and ids.
void expect_read_as_parsed(const std::string& text, const ListRead& read = read_json_list) {
    SCOPED_TRACE(text.substr(0, 200));
    auto parsed = parse_json(text);
    std::string taken = text;
    auto list = read(taken);
    ASSERT_EQ(parsed.has_value(), list.has_value());
    if (!parsed) {
        EXPECT_EQ(list.error(), parsed.error());
        EXPECT_EQ(taken, text) << "a refused text is left as it was";
        return;
    }
    ASSERT_EQ(list->is_list(), parsed->is_array());
    if (!parsed->is_array()) {
        EXPECT_EQ(list->size(), 0u);
        return;
    }
    const json::array& elements = parsed->get_array();
    ASSERT_EQ(list->size(), elements.size());
    for (std::size_t at = 0; at < elements.size(); ++at) {
        EXPECT_EQ(list->value(at), elements[at]) << at;
        EXPECT_EQ(parse_json(list->text(at)).value(), elements[at]) << at;
        const json::value* id = elements[at].is_object() ? elements[at].get_object().if_contains("id") : nullptr;
        std::optional<std::string> wanted;
        if (id && id->is_string()) wanted = std::string(id->get_string());
        EXPECT_EQ((*list)[at].id, wanted) << at;
    }
    EXPECT_EQ(json::value(list->values()), *parsed);
}

TEST(JsonList, reads_as_the_ordinary_parser_does) {
    const std::vector<std::string> cases = {
        // Lists the program writes, and the same with white space and odd members.
        R"([])",
        R"( [ ] )",
        R"([{"id":"a","panes":[{"messages":[{"text":"x\ny\"z\\"}]}]},{"id":"b"}])",
        "\n[ {\"id\" : \"a\" , \"n\" : -1.5e+3 } ,\t{ } , 7 , \"s\" , null , true , false , [ [ ] ] ]\r\n",
        R"([{"id":"a","id":"b"},{"id":"a","id":1},{"id":1,"id":"c"},{"x":{"id":"inner"}}])",
        R"([{"id":"caf\u00e9 \"q\""},{"\u0069d":"spelt with an escape"}])",
        R"([{"id":"\ud83d\ude00"},"\ud800","\udc00x",{"id":"\uD834\uDD1E"}])",
        "[\"caf\xc3\xa9\",{\"id\":\"\xe2\x82\xac\"}]",
        // Numbers at and past what the quick check takes.
        R"([0,-0,1e5,1E-05,123456789012345678,1234567890123456789012,1e400,-1e-400,0.1,1.7976931348623157e308])",
        R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
        // Values that are not lists.
        R"({"id":"a"})",
        R"("text")",
        R"(42)",
        R"(null)",
        // Damaged texts.
        "",
        " ",
        "[",
        "]",
        "[1,]",
        "[,1]",
        "[1 2]",
        "[{\"id\":\"a\"}",
        "[{\"id\":\"a\",}]",
        "[{\"id\" \"a\"}]",
        "[{id:\"a\"}]",
        "[\"unclosed]",
        "[\"bad \\x escape\"]",
        "[\"bad \\u12G4 escape\"]",
        "[\"control \x01 byte\"]",
        "[\"tab\tinside\"]",
        "[\"\xff\"]",
        "[\"\xc3\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xc0\xaf\"]",
        "[01]",
        "[1.]",
        "[.5]",
        "[-]",
        "[1e]",
        "[+1]",
        "[tru]",
        "[nul]",
        "[truex]",
        "[1] [2]",
        "[1]x",
        "[1] // note",
        "[/* note */ 1]",
        "\xef\xbb\xbf[1]",
    };
    for (const auto& text : cases) expect_read_as_parsed(text);

    // Nesting around the deepest the ordinary parser takes.
    for (std::size_t depth : {63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
        expect_read_as_parsed(std::string(depth, '[') + std::string(depth, ']'));
        std::string objects = "[";
        for (std::size_t i = 1; i < depth; ++i) objects += "{\"a\":";
        objects += "1";
        for (std::size_t i = 1; i < depth; ++i) objects += "}";
        expect_read_as_parsed(objects + "]");
    }
}

// Long lists are checked in stretches by several threads; whatever the
// stretches hold (brackets and quotes in strings, runs of backslashes across
// any byte, damage in any stretch, text after the list), the reading is the
// ordinary parser's.
TEST(JsonList, reads_long_lists_as_the_ordinary_parser_does) {
    // About 1.5 MB of chats whose ends fall at every offset of a block.
    auto chats = [](const std::string& odd_text) {
        std::string text = "[";
        for (int c = 0; c < 3000; ++c) {
            if (c > 0) text += c % 3 ? "," : " ,\n ";
            text += R"({"id":"chat-)" + std::to_string(c) + R"(","panes":[{"messages":[{"text":")";
            text += std::string(static_cast<std::size_t>(c % 131), 'x') + odd_text;
            text += R"("},{"n":[1,-2.5,true,null]}]}],"more":{}})";
        }
        return text + "]";
    };
    std::vector<std::string> backslashes;
    for (std::size_t run = 1; run <= 6; ++run) backslashes.push_back(std::string(2 * run, '\\') + "\\\"]}");
    const std::string plain = chats("plain");
    const std::vector<std::string> cases = {
        plain,
        chats(R"(}]},{\"id\":\"fake\"},[)"),
        chats(R"(\\)"),
        chats(R"(\\\\\")"),
        chats(backslashes[0] + backslashes[3]),
        chats(backslashes[1] + backslashes[2] + backslashes[4] + backslashes[5]),
        chats("caf\xc3\xa9 \\u00e9 ]]]]"),
        // Damage at the start, in the middle and near the end.
        chats("bad \x01 byte").replace(200, 1, "\x01"),
        plain.substr(0, plain.size() / 2) + "\x01" + plain.substr(plain.size() / 2 + 1),
        plain.substr(0, plain.size() - 3000) + "\"" + plain.substr(plain.size() - 2999),
        plain.substr(0, plain.size() / 3) + "," + plain.substr(plain.size() / 3),
        plain.substr(0, plain.size() / 2) + "\xff" + plain.substr(plain.size() / 2),
        // What follows the list, or a list closed early.
        plain + " ",
        plain + " x",
        plain + "]",
        plain + "[]",
        plain.substr(0, plain.size() - 1),
        plain.substr(0, plain.size() / 2) + "]" + plain.substr(plain.size() / 2),
        // Deep nesting late in the list: left to the ordinary parser.
        plain.substr(0, plain.size() - 1) + ",{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}]",
        // Long lists without objects or lists in them, and a long object.
        "[" + std::string(400000, ' ') + "1]",
        "[\"" + std::string(400000, 'y') + "\",[]]",
        "{\"list\":" + plain + "}",
    };
    // Read whole, and while it comes in parts of odd sizes.
    for (std::size_t part : {std::size_t{0}, std::size_t{4097}, std::size_t{65536}}) {
        SCOPED_TRACE(part);
        auto in_parts = [part](std::string& text) {
            JsonListReader reader(text.size());
            const auto read_at = [&](char* to, std::size_t bytes, std::size_t offset) -> std::ptrdiff_t {
                const std::size_t size = std::min({part, bytes, text.size() - offset});
                std::memcpy(to, text.data() + offset, size);
                return static_cast<std::ptrdiff_t>(size);
            };
            EXPECT_EQ(reader.fill(read_at), JsonListReader::Fill::Full);
            return reader.finish(text);
        };
        for (const auto& text : cases) {
            if (part == 0) expect_read_as_parsed(text);
            else expect_read_as_parsed(text, in_parts);
        }
    }
}

std::size_t threads_of_this_process() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The program's end joins the threads kept for long lists; a list read after
// that is still read whole and right.
TEST(JsonList, the_kept_checkers_end_when_stopped_and_later_reads_check_alone) {
    std::string text = "[";
    for (int c = 0; c < 40000; ++c) text += (c ? "," : "") + std::string(R"({"id":"c)") + std::to_string(c) + "\"}";
    text += "]";
    const std::size_t before = threads_of_this_process();
    expect_read_as_parsed(text);
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(threads_of_this_process(), before);
    }
    stop_list_checkers();
    EXPECT_EQ(threads_of_this_process(), before);
    expect_read_as_parsed(text);
    EXPECT_EQ(threads_of_this_process(), before);
}

// A text that turns out shorter or longer than its reader expected is read
// as a whole, from the bytes given back.
TEST(JsonList, a_reader_gives_back_what_it_was_given) {
    std::string text = "[";
    for (int c = 0; c < 20000; ++c) text += (c ? "," : "") + std::string(R"({"id":"c)") + std::to_string(c) + "\"}";
    text += "]";
    JsonListReader reader(text.size() + 10);
    // The file ends early: the reader is short of its last ten bytes.
    static_cast<void>(reader.fill([&](char* to, std::size_t bytes, std::size_t offset) -> std::ptrdiff_t {
        if (offset >= text.size()) return 0;
        const std::size_t got = std::min(bytes, text.size() - offset);
        std::memcpy(to, text.data() + offset, got);
        return static_cast<std::ptrdiff_t>(got);
    }));
    std::string given;
    reader.abandon(given, text.size());
    EXPECT_EQ(given, text);
    expect_read_as_parsed(given);
}

// Wherever the pieces a long list is cut into begin (in a string, after a
// run of backslashes, between elements, past the list's end), the reading
// is the ordinary parser's.
TEST(JsonList, reads_long_lists_wherever_their_pieces_begin) {
    std::string chats = "[";
    for (int c = 0; c < 2500; ++c) {
        if (c > 0) chats += ",";
        chats += R"({"id":"c)" + std::to_string(c) + R"(","t":")" + std::string(static_cast<std::size_t>(c % 97), 'x');
        chats += std::string(static_cast<std::size_t>(c % 7), '\\') + (c % 7 % 2 ? "\"" : "") + R"(}],[{\"",)";
        chats += R"("n":[[1],{"a":[]}],"s":"]]}}"})";
        if (c % 5 == 0) chats += R"(,"loose",7,[])";
    }
    chats += "]";
    for (std::size_t shift = 0; shift < 230; shift += 2) {
        SCOPED_TRACE(shift);
        expect_read_as_parsed(std::string(shift, ' ') + chats);
    }
    for (const std::string& text : {chats + std::string(400000, ' '), "[1]" + std::string(400000, ' '),
                                    "[" + std::string(400000, '[') + std::string(400000, ']') + "]"})
        expect_read_as_parsed(text);
}

// A reader filled by reads of any size, a reading that ends early or fails,
// are told apart; what was filled reads as the whole text does.
TEST(JsonList, a_reader_is_filled_by_reads_of_any_size) {
    std::string text = "[";
    for (int c = 0; c < 30000; ++c) text += (c ? "," : "") + std::string(R"({"id":"c)") + std::to_string(c) + "\"}";
    text += "]";
    struct Case {
        std::size_t most;         // the longest read
        std::size_t available;    // the bytes there are
        std::size_t failing_at;   // the offset from which a read fails
        JsonListReader::Fill wanted;
    };
    const std::size_t all = text.size();
    const Case cases[] = {
        {all, all, all, JsonListReader::Fill::Full},
        {4097, all, all, JsonListReader::Fill::Full},
        {1, all, all, JsonListReader::Fill::Full},
        {65536, all - 1, all, JsonListReader::Fill::Short},
        {65536, all / 3, all, JsonListReader::Fill::Short},
        {65536, all, all / 2, JsonListReader::Fill::Failed},
        {65536, all / 3, all / 2, JsonListReader::Fill::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.most << " " << c.available << " " << c.failing_at);
        JsonListReader reader(all);
        const auto filled = reader.fill([&](char* to, std::size_t bytes, std::size_t offset) -> std::ptrdiff_t {
            if (offset >= c.failing_at) return -1;
            if (offset >= c.available) return 0;
            const std::size_t got = std::min({bytes, c.most, c.available - offset});
            std::memcpy(to, text.data() + offset, got);
            return static_cast<std::ptrdiff_t>(got);
        });
        EXPECT_EQ(filled, c.wanted);
        if (filled != JsonListReader::Fill::Full) continue;
        std::string taken;
        auto list = reader.finish(taken);
        expect_read_as_parsed(text, [&](std::string&) { return std::move(list); });
    }
}

// The texts are the file's own, white space around them left out, so that
// nothing is built or written again for a list that checks out.
TEST(JsonList, keeps_each_elements_own_text) {
    std::string text = " [ {\"id\" : \"a\", \"n\":[1, 2]} ,\n\t\"x\\\"]\" , 0.5 ]\n";
    auto list = read_json_list(text);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->text(0), "{\"id\" : \"a\", \"n\":[1, 2]}");
    EXPECT_EQ(list->text(1), "\"x\\\"]\"");
    EXPECT_EQ(list->text(2), "0.5");
    EXPECT_EQ((*list)[0].id, "a");
    EXPECT_EQ((*list)[1].id, std::nullopt);
}

// Every kept fuzz input, alone, as a list's element and as a chat's id.
TEST(JsonList, reads_every_kept_input_as_the_ordinary_parser_does) {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(fs::path(QUORVANE_FUZZ_CORPUS) / "json"))
        inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    ASSERT_FALSE(inputs.empty());
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.filename().string());
        const std::string text = testing::read_text(input);
        expect_read_as_parsed(text);
        expect_read_as_parsed("[" + text + "]");
        expect_read_as_parsed("[1," + text + ",{\"id\":\"x\"}]");
        expect_read_as_parsed("[{\"id\":" + text + ",\"v\":" + text + "}]");
    }
}

}  // namespace
}  // namespace qv
