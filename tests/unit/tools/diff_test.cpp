/*
 * Checks how change_diff turns two texts into [mark, text] pairs and how changed_lines flattens
 * such pairs into plain text. The tests build their texts in memory and compare the written JSON,
 * the counts or the number of heads. An "@" pair opens a run of lines, and " ", "-" and "+" mark
 * kept, removed and added ones.
 */
#include "tools/diff.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// i starts at 1, so the default changed of 0 alters no line.
std::string numbered(int count, int changed = 0) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += (i == changed ? "new " : "line ") + std::to_string(i) + "\n";
    return text;
}

TEST(ChangeDiff, cards_show_runs_with_three_lines_of_context) {
    struct Case {
        const char* what;
        std::optional<std::string> before, after;
        std::string diff;
        std::size_t add, del;
    };
    const Case cases[] = {
        {"line ends and marks", "a\r\nb\r\n", "\xEF\xBB\xBF" "a\nb", "[]", 0, 0},
        {"empty file deleted", "", std::nullopt, "[]", 0, 0},
        {"empty file made", std::nullopt, "", "[]", 0, 0},
        {"single line feed deleted", "\n", std::nullopt, R"([["@","Line 1"],["-",""]])", 0, 1},
        {"insert at the start", "a\nb\n", "x\na\nb\n", R"([["@","Line 1"],["+","x"],[" ","a"],[" ","b"]])", 1, 0},
        {"line after the last", numbered(10), numbered(10) + "eleven\n",
         R"([["@","Line 8"],[" ","line 8"],[" ","line 9"],[" ","line 10"],["+","eleven"]])", 1, 0},
        {"replace one line", "old\n", "new\n", R"([["@","Line 1"],["-","old"],["+","new"]])", 1, 1},
        {"line 50 of 100", numbered(100), numbered(100, 50),
         R"([["@","Line 47"],[" ","line 47"],[" ","line 48"],[" ","line 49"],["-","line 50"],["+","new 50"],)"
         R"([" ","line 51"],[" ","line 52"],[" ","line 53"]])",
         1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = change_diff(c.before, c.after);
        EXPECT_EQ(write_json(result.diff), c.diff);
        EXPECT_EQ(result.add, c.add);
        EXPECT_EQ(result.del, c.del);
    }
}

TEST(ChangeDiff, changes_seven_apart_share_a_run_and_eight_apart_do_not) {
    auto heads = [](int apart) {
        std::string after;
        for (int i = 1; i <= 30; ++i) after += (i == 10 || i == 10 + apart ? "x" : "line " + std::to_string(i)) + "\n";
        auto diff = change_diff(numbered(30), after).diff;
        return std::count_if(diff.begin(), diff.end(), [](const json::value& pair) {
            return pair.as_array()[0] == json::value("@");
        });
    };
    EXPECT_EQ(heads(7), 1);
    EXPECT_EQ(heads(8), 2);
}

TEST(ChangeDiff, a_middle_too_large_to_compare_is_all_removals_then_additions) {
    std::string before, after;
    for (int i = 0; i < 2001; ++i) before += "old " + std::to_string(i) + "\n";
    for (int i = 0; i < 2000; ++i) after += (i == 1000 ? "old 5" : "new " + std::to_string(i)) + "\n";
    auto result = change_diff("top\n" + before + "end\n", "top\n" + after + "end\n");
    EXPECT_EQ(result.del, 2001u);
    EXPECT_EQ(result.add, 2000u);
    // "old 5" stands in both middles, yet is not matched up.
    ASSERT_EQ(result.diff.size(), 2u + 2001u + 2000u + 1u);
    EXPECT_EQ(write_json(result.diff.at(2)), R"(["-","old 0"])");
    EXPECT_EQ(write_json(result.diff.at(2 + 2001)), R"(["+","new 0"])");
}

TEST(ChangedLines, keeps_only_removed_and_added_pairs) {
    auto diff = change_diff("a\nb\nc\n", "a\nB\nc\nd\n").diff;
    // Heads and kept lines drop out, and no line feed follows the last line.
    EXPECT_EQ(changed_lines(diff), "- b\n+ B\n+ d");
    EXPECT_EQ(changed_lines(json::array{}), "");
}

}  // namespace
}  // namespace qv
