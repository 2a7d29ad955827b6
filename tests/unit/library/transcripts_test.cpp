// Claude Code transcripts as chat messages: which lines count, the cleaning
// of the user's words, joined answers, the page a chat opens with, and the
// transcript read from its end through a bounded buffer.
#include "library/open_chat.h"
#include "library/transcripts.h"
#include "support/fake_claude_home.h"
#include "support/library_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string shown(const std::vector<LibraryMessage>& messages) {
    std::string out;
    for (const auto& m : messages) {
        out += m.from_user ? "U:" : "A:";
        out += m.text;
        if (m.model) out += "@" + *m.model;
        out += "|";
    }
    return out;
}

TEST(TranscriptLines, only_the_users_and_the_agents_own_words_count) {
    struct Case {
        const char* line;
        const char* messages;
    } cases[] = {
        {R"({"type":"user","message":{"content":"Hi"}})", "U:Hi|"},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"document"}]}})",
         "U:a\n\n[Picture]\n\n[File]|"},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"tool_result","content":"x"}]}})", ""},
        {R"({"type":"user","message":{"content":[{"type":"text","text":5}]}})", ""},
        {R"({"type":"user","message":{"content":["plain"]}})", ""},
        {R"({"type":"user","origin":{"kind":"agent"},"message":{"content":"Hi"}})", ""},
        {R"({"type":"user","origin":{"kind":null},"message":{"content":"Hi"}})", "U:Hi|"},
        {R"({"type":"user","isSidechain":true,"message":{"content":"Hi"}})", ""},
        {R"({"type":"assistant","isCompactSummary":true,"message":{"content":"Hi"}})", ""},
        {R"({"type":"user","isMeta":true,"message":{"content":"Hi"}})", ""},
        {R"({"type":"assistant","message":{"model":"m","content":[{"type":"thinking"},{"type":"tool_use"}]}})", ""},
        {R"({"type":"assistant","message":{"content":"No response requested."}})", ""},
        {R"({"type":"assistant","message":{"content":"No response requested. Sure."}})", "A:No response requested. Sure.|"},
        {R"({"type":"user","message":{"content":"<system-reminder>x</system-reminder>"}})", ""},
        {R"({"type":"user","message":{"content":"Keep <system-reminder>gone"}})", "U:Keep|"},
        {R"({"type":"user","message":{"content":"<command-name>/review</command-name><command-args> all </command-args>"}})",
         "U:/review all|"},
        {R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})", "U:/clear|"},
        {R"({"type":"user","message":{"content":"[Request interrupted by user]"}})", ""},
        {R"({"type":"user","message":{"content":"Caveat: The messages below were generated"}})", ""},
        {R"({"type":"user","message":{"content":"See <pasted_content id=\"1\" lines=\"2\">pasted</pasted_content id=\"1\"> here"}})",
         "U:See pasted here|"},
        {R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"Also this"}})", "U:Also this|"},
        {R"({"type":"attachment","attachment":{"type":"queued_command","commandMode":"task-notification","prompt":"x"}})", ""},
        {R"({"type":"attachment","attachment":{"type":"queued_command","isMeta":true,"prompt":"x"}})", ""},
        {R"({"type":"system","content":"\"type\":\"user\""})", ""},
        {R"({"type": "user","message":{"content":"spaced"}})", ""},
        {R"({"type":"user" broken)", ""},
    };
    for (const auto& c : cases) {
        std::vector<LibraryMessage> list;
        read_transcript_line(list, c.line);
        EXPECT_EQ(shown(list), c.messages) << c.line;
    }
}

TEST(TranscriptLines, answers_in_a_row_join_and_a_cut_first_line_is_dropped) {
    const std::string lines = testing::user_line("Q") + testing::answer_line("Before the tool", "m1") +
                              testing::answer_line("After it", "m2") + testing::user_line("Next");
    EXPECT_EQ(shown(read_transcript_lines(lines, false)), "U:Q|A:Before the tool\n\nAfter it@m1|U:Next|");
    EXPECT_EQ(shown(read_transcript_lines(lines, true)), "A:Before the tool\n\nAfter it@m1|U:Next|");
    EXPECT_TRUE(read_transcript_lines(R"({"type":"user","message":{"content":"x"}})", true).empty());
    // The text after the last line feed is a line as well.
    const std::string last = testing::user_line("last");
    EXPECT_EQ(shown(read_transcript_lines("cut\n" + last.substr(0, last.size() - 1), true)), "U:last|");
}

TEST(ChatPage, a_page_starts_at_a_question_and_tells_of_older_messages) {
    auto list = [](std::string_view roles) {
        std::vector<LibraryMessage> out;
        for (char r : roles) out.push_back({r == 'u', std::string(1, r), std::nullopt});
        return out;
    };
    struct Case {
        const char* roles;
        std::size_t want;
        bool cut;
        const char* page;
        bool more;
    } cases[] = {
        {"uaua", 10, false, "U:u|A:a|U:u|A:a|", false},
        {"uaaua", 3, false, "U:u|A:a|", true},
        {"uaaa", 2, false, "A:a|A:a|", true},
        {"auaua", 10, true, "U:u|A:a|U:u|A:a|", true},
        {"ua", 0, false, "", true},
        {"", 5, false, "", false},
    };
    for (const auto& c : cases) {
        auto page = chat_page(list(c.roles), c.want, c.cut);
        EXPECT_EQ(shown(page.messages), c.page) << c.roles << " " << c.want;
        EXPECT_EQ(page.more, c.more) << c.roles << " " << c.want;
    }
    EXPECT_EQ(wanted_messages(0), 1u);
    EXPECT_EQ(wanted_messages(5000), kMostMessages);
}

class Transcripts : public ::testing::Test {
protected:
    testing::FakeClaudeHome claude_home{false};
    testing::LibraryHome library{claude_home.home.path()};
};

TEST_F(Transcripts, a_transcript_is_found_by_a_uuid_only) {
    const std::string id = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f";
    auto path = library.transcript("/w/site", id, testing::user_line("x"));
    EXPECT_EQ(claude_transcript_path(id), path);
    EXPECT_EQ(claude_transcript_path("0190F0E17C2A7B3D8E4F5A6B7C8D9E0F"), path);
    fs::create_directories(claude_home.home.path() / ".claude/secret");
    std::ofstream(claude_home.home.path() / ".claude/secret/x.jsonl") << "{}";
    for (const char* id_text : {"../secret/x", "x", "", "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f/../../secret/x"})
        EXPECT_FALSE(claude_transcript_path(id_text)) << id_text;
}

TEST_F(Transcripts, the_window_widens_until_it_holds_enough_messages) {
    // About 1,600 bytes of tool output between each question and its answer.
    const std::string filler = R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                               std::string(1600, 'x') + "\"}]}}\n";
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += testing::user_line("Q" + std::to_string(i)) + filler + testing::answer_line("A");
    auto path = library.transcript("/w", "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f", lines);

    auto small = read_transcript_tail(path, 4, 2000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->messages.size(), 4u);
    EXPECT_EQ(small->messages.front().text, "Q38");
    EXPECT_TRUE(small->more);

    auto whole = read_transcript_tail(path, 100, 2000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->messages.size(), 80u) << "the window grew past the file's start";
    EXPECT_FALSE(whole->more);
    EXPECT_EQ(whole->messages.front().text, "Q0");

    EXPECT_FALSE(read_transcript_tail(claude_home.home.path() / "missing.jsonl", 4));
    EXPECT_FALSE(read_transcript_tail(claude_home.home.path(), 4)) << "a folder is no transcript";
}

}  // namespace
}  // namespace qv
