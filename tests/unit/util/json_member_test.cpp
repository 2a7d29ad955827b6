#include "util/json_member.h"
#include "util/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace qv {
namespace {

json::value parsed(std::string_view text) { return *parse_json(text); }

TEST(JsonMember, only_the_boolean_true_reads_as_true) {
    const json::value record = parsed(R"({"yes":true,"no":false,"one":1,"text":"true","null":null})");
    for (const char* key : {"no", "one", "text", "null", "missing"}) EXPECT_FALSE(json_true(record, key)) << key;
    EXPECT_TRUE(json_true(record, "yes"));
    EXPECT_TRUE(json_true(record.as_object(), "yes"));
    EXPECT_FALSE(json_true(parsed("[true]"), "0"));
}

TEST(JsonMember, a_whole_number_may_be_written_as_a_float_but_never_leaves_the_range) {
    struct Case {
        json::value value;
        std::optional<std::uint64_t> whole;
    };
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

TEST(JsonMember, readers_of_an_object_in_hand_point_into_that_object) {
    const json::value record = parsed(R"({"name":"Ada","list":[1],"inner":{"id":"x"}})");
    const json::object& object = record.as_object();
    // A reader that took a copy of the object would point into a copy that is gone.
    EXPECT_EQ(json_member(object, "inner"), &object.at("inner"));
    EXPECT_EQ(json_text(object, "name"), &object.at("name").get_string());
    EXPECT_EQ(json_text_or_empty(object, "name").data(), object.at("name").get_string().data());
    EXPECT_EQ(json_array(object, "list"), &object.at("list").get_array());
    EXPECT_EQ(json_array(object, "name"), nullptr);
    EXPECT_EQ(json_text(object, "list"), nullptr);
}

TEST(JsonMember, a_member_read_along_a_missing_one_is_missing) {
    const json::value record = parsed(R"({"usage":{"input":{"tokens":4}},"flat":7})");
    const json::value* usage = json_member(record, "usage");
    EXPECT_EQ(json_unsigned(json_member(json_member(usage, "input"), "tokens")), 4u);
    EXPECT_EQ(json_member(usage, {"input", "tokens"}), json_member(record, {"usage", "input", "tokens"}));
    const json::value* missing = json_member(record, "gone");
    EXPECT_EQ(json_member(missing, "input"), nullptr);
    EXPECT_EQ(json_member(missing, {"input", "tokens"}), nullptr);
    EXPECT_EQ(json_member(json_member(record, "flat"), "tokens"), nullptr);
}

}  // namespace
}  // namespace qv
