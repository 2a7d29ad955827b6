/*
 * Checks the JSON writer, the strict parser and the typed reads built on parsed values. The writer
 * tests compare exact text, and a round trip sends random doubles through write_json and
 * parse_json. The parser tests fix what is refused, how deep nesting may go and how numbers round.
 * The typed-read tests fix the exact wording of the errors, so a change of wording in read_json
 * must be made here too.
 */
#include "util/json.h"
#include "util/json_read.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace qv {
namespace {

TEST(JsonWriter, numbers_keep_integers_and_floats_apart_in_shortest_form) {
    struct Case {
        json::value value;
        const char* text;
    };
    // 1e15 and 1e16, like 0.00001 and 0.000001, stand on the two sides of the change from plain to
    // exponent form. The double 3.0 and the integer 3 must differ in text, or the type would be
    // lost on reading back.
    const Case cases[] = {
        {json::value(1.0), "1.0"},
        {json::value(3.0), "3.0"},
        {json::value(-0.0), "-0.0"},
        {json::value(0.1), "0.1"},
        {json::value(-2.5), "-2.5"},
        {json::value(1e15), "1000000000000000.0"},
        {json::value(1e16), "1e16"},
        {json::value(1.5e17), "1.5e17"},
        {json::value(1e300), "1e300"},
        {json::value(0.00001), "0.00001"},
        {json::value(0.000001), "1e-6"},
        {json::value(1.25e-7), "1.25e-7"},
        {json::value(123.456), "123.456"},
        {json::value(std::numeric_limits<double>::infinity()), "null"},
        {json::value(std::nan("")), "null"},
        {json::value(std::int64_t{3}), "3"},
        {json::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.text) << c.text;
}

TEST(JsonWriter, strings_use_only_the_escapes_json_requires) {
    json::value value = json::string("q\" b\\ /\n\t\b\f\r\x01\x1f é 😀");
    EXPECT_EQ(write_json(value), "\"q\\\" b\\\\ /\\n\\t\\b\\f\\r\\u0001\\u001f é 😀\"");
}

TEST(JsonWriter, objects_keep_insertion_order_compact_and_indented) {
    json::object object;
    object["zeta"] = 1;
    object["alpha"] = json::array{1, json::object(), json::array()};
    object["mid"] = nullptr;
    object["zeta"] = 2;  // keeps its place
    EXPECT_EQ(write_json(object), R"({"zeta":2,"alpha":[1,{},[]],"mid":null})");
    EXPECT_EQ(write_json(object, JsonStyle::Indented),
              "{\n  \"zeta\": 2,\n  \"alpha\": [\n    1,\n    {},\n    []\n  ],\n  \"mid\": null\n}");
}

TEST(JsonWriter, every_double_reads_back_exactly) {
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937_64 random(42);
    for (int i = 0; i < 200000; ++i) {
        double d = std::bit_cast<double>(random());
        // Random bits also give infinities and NaNs, which are written as null and cannot come
        // back.
        if (!std::isfinite(d)) continue;
        std::string text = write_json(json::value(d));
        auto back = parse_json(text);
        ASSERT_TRUE(back) << text;
        // A whole number such as 3.0 would come back as an integer if the writer dropped its ".0".
        ASSERT_TRUE(back->is_double()) << text;
        // Compared as bits because == would take -0.0 and 0.0 for equal.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get_double()), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

TEST(JsonParser, refuses_what_is_not_one_strict_json_value) {
    // Among these are blank input, a second value after the first, trailing commas, comments,
    // bytes that are not UTF-8, a leading zero and a number too large for a double.
    const char* refused[] = {
        "", "   ", "\n\t", "{} x", "[1,]", "{\"a\":1,}", "// c\n{}", "/* c */ 1", "nul", "'a'",
        "\"\xff\"", "\"\xc3\"", "01", "1e400", "[1] [2]", "{\"a\" 1}", "NaN", "Infinity",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_json(text)) << text;
}

TEST(JsonParser, accepts_surrounding_white_space_and_keeps_member_order) {
    auto value = parse_json(" \r\n\t{\"b\":1,\"a\":[true,null,\"x\"],\"c\":1.0}\n ");
    ASSERT_TRUE(value);
    EXPECT_EQ(write_json(*value), R"({"b":1,"a":[true,null,"x"],"c":1.0})");
    auto duplicate = parse_json(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(duplicate);
    // For a repeated key the later value wins; the text is not refused.
    EXPECT_EQ(duplicate->at("a").as_int64(), 3);
}

TEST(JsonParser, nesting_stops_at_128_levels) {
    // The brackets balance at any depth, so the depth alone decides whether the text is accepted.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(128)));
    EXPECT_FALSE(parse_json(nested(129)));
}

TEST(JsonParser, floats_round_correctly_where_fast_parsers_slip) {
    // Numbers below the smallest double are numbers too: zero or subnormal.
    const char* texts[] = {"2.2250738585072011e-308", "0.1", "9007199254740993.0", "1.7976931348623157e308",
                           "4.9406564584124654e-324", "2.4703282292062328e-324", "0.30000000000000004",
                           "1e-400", "2e-324", "-1e-400", "3e-324", "1e-310", "0.0000001e-330"};
    for (const char* text : texts) {
        auto value = parse_json(text);
        ASSERT_TRUE(value) << text;
        // strtod is the yardstick. Comparing bits also checks the sign of zero: -1e-400 must give
        // -0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(value->get_double()), std::bit_cast<std::uint64_t>(std::strtod(text, nullptr)))
            << text;
    }
    // The largest unsigned 64-bit value must stay an exact integer and not turn into a double.
    auto big = parse_json("18446744073709551615");
    ASSERT_TRUE(big && big->is_uint64());
    auto whole = parse_json("5.0");
    ASSERT_TRUE(whole && whole->is_double());
}

TEST(JsonRead, typed_reads_name_what_they_found_and_expected) {
    // Dereferences the parse result unchecked, so `text` must be valid JSON, and it must not be a
    // string or there would be no error to take.
    auto string_error = [](const char* text) { return read_json<std::string>(*parse_json(text)).error(); };
    EXPECT_EQ(string_error("null"), "invalid type: null, expected a string");
    EXPECT_EQ(string_error("5"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(string_error("-5"), "invalid type: integer `-5`, expected a string");
    EXPECT_EQ(string_error("1.5"), "invalid type: floating point `1.5`, expected a string");
    EXPECT_EQ(string_error("2.0"), "invalid type: floating point `2.0`, expected a string");
    EXPECT_EQ(string_error("true"), "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(string_error("{}"), "invalid type: map, expected a string");
    EXPECT_EQ(string_error("[]"), "invalid type: sequence, expected a string");
    EXPECT_EQ(read_json<bool>(*parse_json("\"a\\\"b\\n\"")).error(),
              "invalid type: string \"a\\\"b\\n\", expected a boolean");
    // -1 has the right type but is out of range, hence "invalid value". 1.0 below is refused by
    // type, although it is whole.
    EXPECT_EQ(read_json<std::uint64_t>(*parse_json("-1")).error(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read_json<std::uint32_t>(*parse_json("1.0")).error(),
              "invalid type: floating point `1.0`, expected u32");
    EXPECT_EQ(read_json<std::vector<std::string>>(*parse_json("{}")).error(),
              "invalid type: map, expected a sequence");
    // The error of the first wrong element becomes the error of the whole read, without its
    // position.
    EXPECT_EQ(read_json<std::vector<std::string>>(*parse_json("[\"a\",2]")).error(),
              "invalid type: integer `2`, expected a string");
    EXPECT_EQ(*read_json<std::int64_t>(*parse_json("-7")), -7);
    // An integer is accepted where a double is asked for; the 1.0 case above shows that the
    // reverse is not.
    EXPECT_EQ(*read_json<double>(*parse_json("7")), 7.0);
    // The arrow reaches the optional inside the result: null is a successful read that holds no
    // value.
    EXPECT_FALSE(read_json<std::optional<std::string>>(json::value(nullptr))->has_value());
}

}  // namespace
}  // namespace qv
