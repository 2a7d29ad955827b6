#include "util/json_member.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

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
        EXPECT_EQ(json_optional_text(record, c.key).has_value(), std::string_view(c.text) != "-");
        EXPECT_EQ(json_true(record, c.key), c.is_true);
        EXPECT_EQ(json_count(record, c.key), c.count);
        EXPECT_EQ(json_texts(record, c.key).size(), c.texts);
        EXPECT_EQ(json_array(record, c.key) != nullptr, std::string_view(c.key) == "list");
    }
    EXPECT_EQ(json_texts(record, "list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(json_holds_text(json_array(record, "list"), "b"));
    EXPECT_FALSE(json_holds_text(json_array(record, "list"), "1"));
    EXPECT_FALSE(json_holds_text(json_array(record, "absent"), "a"));
    EXPECT_TRUE(json_copy(record, "absent").is_null());
    EXPECT_EQ(json_copy(record, "inner"), record.at("inner"));
}

TEST(JsonMember, reads_chain_through_missing_values_and_objects_are_read_in_place) {
    const json::value record = parsed(R"({"a":{"b":{"c":"deep"}},"s":"text"})");
    EXPECT_EQ(json_text_or_empty(json_member(json_member(record, "a"), "b"), "c"), "deep");
    EXPECT_EQ(json_member(json_member(record, "gone"), "b"), nullptr);
    EXPECT_EQ(json_member(json_member(record, "s"), "b"), nullptr);
    EXPECT_EQ(json_text(static_cast<const json::value*>(nullptr), "c"), nullptr);
    EXPECT_EQ(json_member(record, {"a", "b", "c"}), json_member(json_member(json_member(record, "a"), "b"), "c"));
    EXPECT_EQ(json_member(parsed("[1]"), "a"), nullptr);

    // What an object reader finds lives in the object itself, not in a copy of it.
    const json::object& object = record.as_object();
    EXPECT_EQ(json_member(object, "s"), object.if_contains("s"));
    EXPECT_EQ(json_text(object, "s"), &object.at("s").as_string());
}

}  // namespace
}  // namespace qv
