/*
 * Checks the functions that read members out of parsed JSON, both for what they find and for what
 * they give when a member is absent or of another type. Missing shows as a null pointer, an empty
 * optional, the caller's fallback, zero or false, depending on the reader. A null pointer is also
 * accepted as input, which lets one lookup feed the next without a check between them. Where a
 * reader returns a pointer, the tests compare addresses, so the result must lie inside the parsed
 * record and is good only while that record lives.
 */
#include "util/json_member.h"
#include "util/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace qv {
namespace {

// value() throws when the text was refused, so a slip in a test's JSON fails that test here.
json::value parsed(std::string_view text) { return parse_json(text).value(); }

TEST(JsonMember, a_member_of_another_shape_reads_as_missing) {
    const json::value record = parsed(
        R"({"name":"n","empty":"","yes":true,"no":false,"count":3,"minus":-1,"half":1.5,"big":18446744073709551615,)"
        R"("list":["a",1,null,"b"],"inner":{"name":"i"},"none":null})");
    struct Case {
        const char* key;
        const char* text;  // json_text_or, with "-" for a missing text
        bool is_true;
        std::uint64_t count;
        std::size_t texts;
    };
    // A count of 0 does not tell a missing member from one that is negative, fractional or not a
    // number: "minus", "half" and "absent" all give it. The four elements of "list" give two
    // texts, as the number and the null are passed over.
    const Case cases[] = {
        {"name", "n", false, 0, 0},    {"empty", "", false, 0, 0},   {"yes", "-", true, 0, 0},
        {"no", "-", false, 0, 0},      {"count", "-", false, 3, 0},  {"minus", "-", false, 0, 0},
        {"half", "-", false, 0, 0},    {"big", "-", false, UINT64_MAX, 0},
        {"list", "-", false, 0, 2},    {"inner", "-", false, 0, 0},  {"none", "-", false, 0, 0},
        {"absent", "-", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(json_text_or(record, c.key, "-"), c.text);
        // The dash stands for missing, which works because no member of the record holds that
        // text. "empty" must still have a value, an empty one.
        EXPECT_EQ(json_optional_text(record, c.key).has_value(), std::string_view(c.text) != "-");
        EXPECT_EQ(json_true(record, c.key), c.is_true);
        EXPECT_EQ(json_count(record, c.key), c.count);
        EXPECT_EQ(json_texts(record, c.key).size(), c.texts);
        EXPECT_EQ(json_array(record, c.key) != nullptr, std::string_view(c.key) == "list");
    }
    EXPECT_EQ(json_texts(record, "list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(json_holds_text(json_array(record, "list"), "b"));
    // The list holds the number 1, and a number does not match the text "1".
    EXPECT_FALSE(json_holds_text(json_array(record, "list"), "1"));
    // json_array gives null for the absent member, and a null list holds no text.
    EXPECT_FALSE(json_holds_text(json_array(record, "absent"), "a"));
    EXPECT_TRUE(json_copy(record, "absent").is_null());
    EXPECT_EQ(json_copy(record, "inner"), record.at("inner"));
}

TEST(JsonMember, reads_chain_through_missing_values_and_objects_are_read_in_place) {
    const json::value record = parsed(R"({"a":{"b":{"c":"deep"}},"s":"text"})");
    EXPECT_EQ(json_text_or_empty(json_member(json_member(record, "a"), "b"), "c"), "deep");
    EXPECT_EQ(json_member(json_member(record, "gone"), "b"), nullptr);
    EXPECT_EQ(json_member(json_member(record, "s"), "b"), nullptr);
    // The cast gives the null a type, so that the call picks the reader taking a pointer to a
    // value.
    EXPECT_EQ(json_text(static_cast<const json::value*>(nullptr), "c"), nullptr);
    // Both sides are pointers, so the path must arrive at the very same value and not merely an
    // equal one.
    EXPECT_EQ(json_member(record, {"a", "b", "c"}), json_member(json_member(json_member(record, "a"), "b"), "c"));
    EXPECT_EQ(json_member(parsed("[1]"), "a"), nullptr);

    // What an object reader finds lives in the object itself, not in a copy of it.
    const json::object& object = record.as_object();
    EXPECT_EQ(json_member(object, "s"), object.if_contains("s"));
    EXPECT_EQ(json_text(object, "s"), &object.at("s").as_string());
}

TEST(JsonMember, only_the_boolean_true_reads_as_true) {
    const json::value record = parsed(R"({"yes":true,"no":false,"one":1,"text":"true","null":null})");
    for (const char* key : {"no", "one", "text", "null", "missing"}) EXPECT_FALSE(json_true(record, key)) << key;
    EXPECT_TRUE(json_true(record, "yes"));
    EXPECT_TRUE(json_true(record.as_object(), "yes"));
    // An array has no members, and the key "0" is not taken as an index into it.
    EXPECT_FALSE(json_true(parsed("[true]"), "0"));
}

TEST(JsonMember, a_whole_number_may_be_written_as_a_float_but_never_leaves_the_range) {
    struct Case {
        json::value value;
        std::optional<std::uint64_t> whole;
    };
    // The float 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, and must be
    // read exactly. The next double is 2^64 itself, one past the range. The largest unsigned
    // integer rounds up to that same double when converted, so a check of "not above the maximum"
    // made in doubles would let it through.
    const Case cases[] = {
        {json::value(std::int64_t{3}), 3},
        {json::value(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max()},
        {json::value(3.0), 3},
        {json::value(0.0), 0},
        {json::value(-0.0), 0},
        {json::value(18446744073709549568.0), 18446744073709549568ULL},
        {json::value(std::int64_t{-1}), std::nullopt},
        {json::value(-1.0), std::nullopt},
        {json::value(2.5), std::nullopt},
        {json::value(18446744073709551616.0), std::nullopt},
        {json::value(std::numeric_limits<double>::infinity()), std::nullopt},
        {json::value(std::nan("")), std::nullopt},
        {json::value("3"), std::nullopt},
        {json::value(true), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_whole_number(&c.value), c.whole) << write_json(c.value);
    EXPECT_EQ(json_whole_number(nullptr), std::nullopt);
    // The strict reader takes no float.
    const json::value three(3.0);
    EXPECT_EQ(json_unsigned(&three), std::nullopt);
}

TEST(JsonMember, a_signed_whole_number_takes_no_float_and_nothing_past_the_signed_range) {
    struct Case {
        json::value value;
        std::optional<std::int64_t> whole;
    };
    // The third case holds the largest signed value in an unsigned integer and is still read, so
    // the range decides and not the stored kind. One more, 9223372036854775808, is refused.
    const Case cases[] = {
        {json::value(std::int64_t{-5}), -5},
        {json::value(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min()},
        {json::value(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())),
         std::numeric_limits<std::int64_t>::max()},
        {json::value(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1), std::nullopt},
        {json::value(3.0), std::nullopt},
        {json::value("3"), std::nullopt},
        {json::value(nullptr), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_integer(&c.value), c.whole) << write_json(c.value);
    EXPECT_EQ(json_integer(nullptr), std::nullopt);
}

TEST(JsonMember, readers_of_an_object_in_hand_point_into_that_object) {
    const json::value record = parsed(R"({"name":"Ada","list":[1],"inner":{"id":"x"}})");
    const json::object& object = record.as_object();
    // A reader that took a copy of the object would point into a copy that is gone.
    EXPECT_EQ(json_member(object, "inner"), &object.at("inner"));
    EXPECT_EQ(json_text(object, "name"), &object.at("name").get_string());
    // Equal data addresses show that the text is a view of the object's own characters.
    EXPECT_EQ(json_text_or_empty(object, "name").data(), object.at("name").get_string().data());
    EXPECT_EQ(json_array(object, "list"), &object.at("list").get_array());
    EXPECT_EQ(json_array(object, "name"), nullptr);
    EXPECT_EQ(json_text(object, "list"), nullptr);
}

TEST(JsonMember, a_member_read_along_a_missing_one_is_missing) {
    const json::value record = parsed(R"({"usage":{"input":{"tokens":4}},"flat":7})");
    const json::value* usage = json_member(record, "usage");
    EXPECT_EQ(json_unsigned(json_member(json_member(usage, "input"), "tokens")), 4u);
    // A path started at "usage" must end at the same value as the longer path from the root.
    EXPECT_EQ(json_member(usage, {"input", "tokens"}), json_member(record, {"usage", "input", "tokens"}));
    const json::value* missing = json_member(record, "gone");
    EXPECT_EQ(json_member(missing, "input"), nullptr);
    // A path that starts from null stays null through all its keys.
    EXPECT_EQ(json_member(missing, {"input", "tokens"}), nullptr);
    // "flat" is the number 7, so looking for a member inside it finds nothing.
    EXPECT_EQ(json_member(json_member(record, "flat"), "tokens"), nullptr);
}

}  // namespace
}  // namespace qv
