/*
 * Covers the steps around an automatic review of an agent's action. always_ask_reason names the
 * fixed reasons that send an action to the user, folder_rules_for_review and review_prompt put
 * together the text a reviewer gets, and read_review_answer turns the reply into a decision or an
 * error. The expected texts are complete sentences, so a change of wording shows up here.
 */
#include "tools/review_rules.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

TEST(AlwaysAsk, fixed_rules_pick_the_first_reason) {
    const std::string outside = "It is outside this chat's folder";
    const std::string hidden = "Hidden settings files always need you, because some can start programs";
    const std::string secret = "It has a key, password or payment in it";
    struct Case {
        ReviewAction action;
        std::optional<std::string> reason;
    };
    // The rules are tried in order and the first match gives the reason. A ".." part counts as
    // outside even where "a/../b" would stay inside, and a backslash separates parts too. A
    // leading dot in any part makes a path hidden, while "a.b/c" is fine. Secret words match in
    // any case but as whole words, so "pwd" matches and "pwdx" does not. For Run the path is a
    // command's name: "../clean" is not outside, yet "billing" is still searched for secret words.
    const Case cases[] = {
        {{"+ x", ChangeAct::Delete, "notes.md"}, "Deleting a file always needs you"},
        {{"+ x", ChangeAct::Edit, "a/../b"}, outside},
        {{"+ x", ChangeAct::Edit, "/etc/hosts"}, outside},
        {{"+ x", ChangeAct::Create, "a\\..\\b"}, outside},
        {{"+ x", ChangeAct::Edit, "docs/.env.example"}, hidden},
        {{"+ x", ChangeAct::Edit, ".vscode/settings.json"}, hidden},
        {{"+ x", ChangeAct::Edit, "a.b/c"}, std::nullopt},
        {{"+ x", ChangeAct::Edit, ""}, std::nullopt},
        {{"+ Api_Key = 1", ChangeAct::Edit, "config.py"}, secret},
        {{"+ my pwd here", ChangeAct::Edit, "a.txt"}, secret},
        {{"+ pwdx", ChangeAct::Edit, "a.txt"}, std::nullopt},
        {{"+ token ghp_abcdefghijklmnop1234", ChangeAct::Edit, "a.txt"}, secret},
        {{"+ AKIAABCDEFGHIJKL", ChangeAct::Edit, "a.txt"}, secret},
        {{"-----BEGIN RSA PRIVATE", ChangeAct::Edit, "a.txt"}, secret},
        {{"make", ChangeAct::Run, "billing"}, secret},
        {{"rm -rf ..", ChangeAct::Run, "../clean"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(change_act_text(c.action.act)) + " " + c.action.path + " " + c.action.text);
        EXPECT_EQ(always_ask_reason(c.action), c.reason);
    }
}

TEST(ReviewPrompt, holds_the_rules_file_cut_to_size_and_the_action) {
    testing::TempDir dir;
    const auto folder = std::filesystem::canonical(dir.path());
    // A folder without a rules file gives an empty text, not an error.
    EXPECT_EQ(folder_rules_for_review(folder), "");
    std::ofstream(folder / "AGENTS.md") << "agents rules";
    EXPECT_EQ(folder_rules_for_review(folder), "agents rules");
    // CLAUDE.md wins although AGENTS.md is still there. Its 3001 characters are one over the
    // limit, so the prompt shows 3000 and a cut mark.
    std::ofstream(folder / "CLAUDE.md") << std::string(3001, 'r');
    const std::string rules = folder_rules_for_review(folder);
    const std::string prompt = review_prompt("fix it", rules, {"+ a", ChangeAct::Create, "new.txt"});
    EXPECT_EQ(prompt, "What the user asked last:\n<<<\nfix it\n>>>\n\nThe folder's rules (CLAUDE.md):\n<<<\n" +
                          std::string(3000, 'r') + "\n(cut)\n>>>\n\nThe action: Create the file new.txt\n<<<\n+ a\n>>>");
    // Rules made only of white space count as none. For a command, the path is shown as its name
    // and the text goes inside the block.
    EXPECT_NE(review_prompt("", "  \n", {"ls", ChangeAct::Run, "list"}).find("(none)\n>>>\n\nThe action: Run the command \"list\""),
              std::string::npos);
    // The limit counts characters, not bytes: three letters of two bytes each pass a limit of 3
    // uncut.
    EXPECT_EQ(cut_text("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
    EXPECT_EQ(cut_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\n(cut)");
}

TEST(ReviewAnswer, reads_one_json_line_and_refuses_anything_else) {
    struct Case {
        std::string answer;
        std::optional<ReviewAnswer> read;
    };
    // A code fence is accepted with or without the word json, but it has to be closed. The allow
    // value must be a real boolean, so the text "true" is refused. A missing or blank reason gets
    // a stock text, and a longer one keeps its first line and at most 120 characters.
    const Case cases[] = {
        {R"({"allow":true,"why":"fine"})", ReviewAnswer{true, "fine"}},
        {"```json\n{\"allow\":false,\"why\":\"no\"}\n```", ReviewAnswer{false, "no"}},
        {"```\n{\"allow\":true}\n```", ReviewAnswer{true, "no reason given"}},
        {"```json\n{\"allow\":true}", std::nullopt},
        {R"({"allow":"true","why":"x"})", std::nullopt},
        {"not json", std::nullopt},
        {R"({"allow":true,"why":"  "})", ReviewAnswer{true, "no reason given"}},
        {R"({"allow":true,"why":"first\r\nsecond"})", ReviewAnswer{true, "first"}},
        {R"({"allow":true,"why":")" + std::string(200, 'w') + R"("})", ReviewAnswer{true, std::string(120, 'w')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto read = read_review_answer(c.answer);
        if (!c.read) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), "The reviewer's answer could not be read");
            // A refused answer has no value, so the checks below must not touch it.
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->allow, c.read->allow);
        EXPECT_EQ(read->why, c.read->why);
    }
}

}  // namespace
}  // namespace qv
