#include "core/chat_records.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

json::value parse(const char* text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::value();
}

TEST(ChatRecords, bad_records_fail_with_the_readers_texts) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case messages[] = {
        {R"({"text":"hi"})", "missing field `role`"},
        {R"({"role":"user","text":null})", "invalid type: null, expected a string"},
        {R"({"role":"user","files":null})", "invalid type: null, expected a sequence"},
        {R"({"role":"user","files":[{"problem":"too big"}]})", "missing field `name`"},
        {R"({"role":"user","files":[{"name":"a","image":5}]})", "invalid type: integer `5`, expected a string"},
        {R"({"text":5})", "invalid type: integer `5`, expected a string"},
        {R"([])", "invalid length 0, expected struct Message with 5 elements"},
        {R"(["user","t",null,[],[],1])", "invalid length 6, expected fewer elements in array"},
        {R"("user")", "invalid type: string \"user\", expected struct Message"},
        {R"(null)", "invalid type: null, expected struct Message"},
    };
    for (const auto& c : messages) {
        auto read = read_json<Message>(parse(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
    const Case picks[] = {
        {R"({"kind":"claude","model":"m","fast":null})", "invalid type: null, expected a boolean"},
        {R"({"kind":"claude"})", "missing field `model`"},
        {R"(["claude"])", "invalid length 1, expected struct Pick with 4 elements"},
        {R"([1,2])", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : picks) {
        auto read = read_json<Pick>(parse(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
    auto list = read_json<std::vector<Message>>(parse(R"([{"role":"user"},{"role":1}])"));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "invalid type: integer `1`, expected a string");
}

TEST(ChatRecords, good_records_fill_defaults_and_drop_unknown_members) {
    auto bare = read_json<Message>(parse(R"({"role":"user"})"));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->is_user());
    EXPECT_EQ(bare->text, "");
    EXPECT_FALSE(bare->who);
    EXPECT_TRUE(bare->files.empty() && bare->made.empty());

    auto full = read_json<Message>(parse(
        R"({"id":"x","role":"assistant","who":null,"steps":[1],"text":"hey",)"
        R"("made":[{"name":"","image":"image/png","path":"/p/a.png"}],"tokens":{"in":1}})"));
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->is_user());
    EXPECT_FALSE(full->who);
    EXPECT_EQ(full->text, "hey");
    ASSERT_EQ(full->made.size(), 1u);
    EXPECT_EQ(full->made[0].image, "image/png");
    EXPECT_EQ(full->made[0].path, "/p/a.png");

    auto short_array = read_json<Message>(parse(R"(["user","hello"])"));
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->text, "hello");

    auto pick = read_json<Pick>(parse(R"({"kind":"claude","model":"m"})"));
    ASSERT_TRUE(pick);
    EXPECT_FALSE(pick->level);
    EXPECT_FALSE(pick->fast);
    auto array_pick = read_json<Pick>(parse(R"(["codex","gpt","high",true])"));
    ASSERT_TRUE(array_pick);
    EXPECT_EQ(array_pick->level, "high");
    EXPECT_TRUE(array_pick->fast);
}

TEST(ChatRecords, the_first_bad_member_in_the_objects_order_is_reported) {
    auto read = read_json<Message>(parse(R"({"files":7,"role":null})"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid type: integer `7`, expected a sequence");
}

TEST(ChatRecords, transcript_lines_are_one_short_line) {
    auto line = [](const char* role, std::string text) {
        return transcript_line(Message{.role = role, .text = std::move(text)});
    };
    EXPECT_FALSE(line("user", " \n\t\u3000 "));
    EXPECT_EQ(line("user", "  hello\n\tworld  "), "User: hello world");
    EXPECT_EQ(line("User", "hi"), "You: hi");
    EXPECT_EQ(line("assistant", "hi"), "You: hi");
    std::string exact(300, 'a');
    EXPECT_EQ(line("user", exact), "User: " + exact);
    std::string accents;
    for (int i = 0; i < 301; ++i) accents += "é";
    std::string cut;
    for (int i = 0; i < 300; ++i) cut += "é";
    EXPECT_EQ(line("user", accents), "User: " + cut + "...");
}

}  // namespace
}  // namespace qv
