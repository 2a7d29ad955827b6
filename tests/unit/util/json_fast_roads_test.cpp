// The fast reader and writer against the ordinary parser and the writer
// they replaced: the same values, errors and bytes on every kept fuzz input
// and on the cases at their edges.
#include "util/json.h"
#include "util/json_padded.h"
#include "util/json_reference_writer.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

// A directory is iterated in no set order, so the paths are sorted before reading. The texts then
// come in the same order on each run, and a failure shows up at the same place again.
std::vector<std::string> corpus_texts() {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(fs::path(QUORVANE_FUZZ_CORPUS) / "json"))
        inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    std::vector<std::string> texts;
    for (const auto& input : inputs) texts.push_back(testing::read_text(input));
    return texts;
}

// Equal down to the kind of each number, the bits of each double and the
// order of the members.
::testing::AssertionResult same_value(const json::value& a, const json::value& b) {
    // The kinds are compared first because the library's == takes a signed and an unsigned integer
    // of the same number as equal, which would hide a reader that picked the other kind.
    if (a.kind() != b.kind()) return ::testing::AssertionFailure() << "kinds differ";
    switch (a.kind()) {
    case json::kind::double_:
        // Under == the doubles 0.0 and -0.0 are equal. Their bits differ in the sign, so comparing
        // them as integers catches a lost minus.
        if (std::bit_cast<std::uint64_t>(a.get_double()) != std::bit_cast<std::uint64_t>(b.get_double()))
            return ::testing::AssertionFailure() << a.get_double() << " vs " << b.get_double();
        return ::testing::AssertionSuccess();
    case json::kind::array: {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return ::testing::AssertionFailure() << "array sizes differ";
        for (std::size_t i = 0; i < x.size(); ++i)
            if (auto same = same_value(x[i], y[i]); !same) return same;
        return ::testing::AssertionSuccess();
    }
    case json::kind::object: {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return ::testing::AssertionFailure() << "object sizes differ";
        // The sizes are known to be equal here, so testing i alone keeps j in range too. Walking
        // both objects in step makes the order count: {"a":1,"b":2} differs from {"b":2,"a":1}.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            if (i->key() != j->key()) return ::testing::AssertionFailure() << "keys differ: " << i->key();
            if (auto same = same_value(i->value(), j->value()); !same) return same;
        }
        return ::testing::AssertionSuccess();
    }
    // Null, booleans, integers and strings end here, already known to be of one kind, so plain
    // comparison is enough.
    default:
        if (a != b) return ::testing::AssertionFailure() << json::serialize(a) << " vs " << json::serialize(b);
        return ::testing::AssertionSuccess();
    }
}

void expect_same_reading(const std::string& text) {
    const auto ordinary = parse_json(text);
    std::string padded = text;
    // The reserve leaves the size and the bytes as they are and only makes sure of kJsonPadding
    // bytes of capacity past the end. It has to come before the fast reader is called on this
    // string.
    padded.reserve(text.size() + kJsonPadding);
    const auto fast = parse_json_padded(padded, json::storage_ptr());
    // A mismatch leaves this function at once, since the lines below take a value or an error from
    // both results. The caller's loop still goes on to its next text.
    ASSERT_EQ(bool(ordinary), bool(fast));
    if (ordinary) EXPECT_TRUE(same_value(*ordinary, *fast));
    else EXPECT_EQ(ordinary.error(), fast.error());
}

TEST(JsonFastReader, reads_every_kept_input_as_the_ordinary_parser_does) {
    for (const auto& text : corpus_texts()) {
        SCOPED_TRACE(text.substr(0, 200));
        expect_same_reading(text);
    }
}

TEST(JsonFastReader, reads_the_edge_cases_as_the_ordinary_parser_does) {
    // These three differ only in depth, 60, 100 and 200 arrays, and each bracket is closed, so
    // nothing but the nesting can get one refused.
    const std::string deep_ok = std::string(60, '[') + std::string(60, ']');
    const std::string deep_fallback = std::string(100, '[') + std::string(100, ']');
    const std::string too_deep = std::string(200, '[') + std::string(200, ']');
    const std::string cases[] = {
        "[-0]", "[-0.0]", "[0]", "[1.0]", "[1E2]", "[1e-400]", "[1e400]", "[-1e400]",
        "[18446744073709551615]", "[18446744073709551616]", "[9223372036854775807]",
        "[9223372036854775808]", "[-9223372036854775808]", "[-9223372036854775809]",
        "[123456789012345678901234567890]", "[4.9406564584124654e-324]", "[2.2250738585072011e-308]",
        "[0.1,0.2,0.30000000000000004]", "[1.7976931348623157e308]", "[01]", "[1.]", "[.5]", "[+1]",
        R"(["\ud800"])", R"(["\udc00\ud800"])", R"(["\ud83d\ude00"])", R"(["\u0000"])", R"({"\ud800":1})",
        "[\"a\tb\"]", "[\"a\x01\"]", "[\"\xff\"]", "[\"\xc0\x80\"]", "[\"\xed\xa0\x80\"]", "\xef\xbb\xbf[1]",
        R"({"a":1,"a":2})", R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2]})",
        "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{\"a\":1}x", "[1]]", "{}}", " [1] ", "\n{\"a\":[]}\n\t",
        "[1] // c", "/* c */ [1]", "", " ", "1", "\"text\"", "null", "true", "[true,false,null]", "[nul]",
        "[tru]", "{\"a\":[{\"b\":[{}]}]}", "[[],{},\"\"]", deep_ok, deep_fallback, too_deep,
        std::string("[\"a\0b\"]", 7), std::string("[1]\0", 4),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        expect_same_reading(text);
    }
}

TEST(JsonFastWriter, writes_every_kept_input_as_the_reference_writer_does) {
    std::size_t written = 0;
    for (const auto& text : corpus_texts()) {
        const auto value = parse_json(text);
        // A refused text gives no value to write.
        if (!value) continue;
        ++written;
        SCOPED_TRACE(text.substr(0, 200));
        for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Indented})
            EXPECT_EQ(write_json(*value, style), testing::reference_write_json(*value, style));
    }
    // If no input parsed, the loop would compare nothing and still pass, so at least one must have
    // been written.
    EXPECT_GT(written, 0u);
}

TEST(JsonFastWriter, writes_escapes_numbers_and_long_texts_as_the_reference_writer_does) {
    std::string every_byte;
    // This covers 1 to 127, which takes in the control characters, the quote and the backslash.
    // Zero has its own case below, built with a length.
    for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
    // The second text puts its first character that needs an escape after 100000 plain ones. In
    // the number list, 1 shifted by 63 is 9223372036854775808, one more than a signed 64-bit
    // integer holds, so it stays unsigned.
    const json::value cases[] = {
        json::value(every_byte),
        json::value(std::string(100000, 'x') + "\"" + std::string(7, '\\') + "\n"),
        json::value(std::string("a\0b", 3)),
        json::value("\xc3\xa9t\xc3\xa9 \xe2\x82\xac"),
        json::array{-0.0, 0.0, 1e16, 1e-7, 123.456, -1.5e300, 5e-324, std::int64_t{-1}, std::uint64_t{1} << 63},
        json::object{{"", json::array{}}, {"\x1f", json::object{}}, {"k", nullptr}, {"t", true}, {"f", false}},
        json::array{json::array{json::array{}}, json::object{{"a", json::array{1, 2, json::object{{"b", "c"}}}}}},
    };
    for (const auto& value : cases)
        for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Indented})
            EXPECT_EQ(write_json(value, style), testing::reference_write_json(value, style));
}

}  // namespace
}  // namespace qv
