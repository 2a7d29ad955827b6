// The Rules page's commands: where a rule goes, what changing it touches,
// and the list with its size, over the program's own data folder.
#include "apps/rules.h"
#include "core/store.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;

// The tests work on a copy of this folder, because they rewrite, lock and delete files in it.
const fs::path kRulesFolder = testing::fixture_path("rules-folder");

// The program with a copy of the rules fixture as a picked folder.
class RulesCommands : public ::testing::Test {
protected:
    // Members are built before this body runs, so the temporary folder exists while "project"
    // inside it does not; the recursive copy creates it. The copy comes before the pick, so the
    // settings name a folder that is really there.
    RulesCommands() {
        fs::copy(kRulesFolder, folder, fs::copy_options::recursive);
        pick({folder.string()});
    }
    // Replaces the whole list of picked folders in the settings. Commands refuse a folder outside
    // that list with "Pick that folder again", so a test must pick a folder before using it. It is
    // a separate void function because ASSERT macros return from the function they stand in and
    // cannot be used in a constructor.
    void pick(const std::vector<std::string>& folders) {
        json::array list;
        for (const auto& f : folders) list.emplace_back(f);
        ASSERT_TRUE(update_store_file(*store(), "settings", [&](json::object& s) { s["folders"] = list; }));
    }
    StoreRef store() { return open_store(fixture.data()); }
    std::string answer(const std::string& name, json::object args) { return fixture.answer_text(name, std::move(args)); }

    // The order of these members matters. The home and its variables come before the program,
    // which then starts with the test's home and not the user's, and they are restored after it
    // has gone.
    TempDir home;
    ScopedEnv h{"HOME", home.path().c_str()};
    ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    AppFixture fixture;
    TempDir work;
    // The temporary path may pass through a symbolic link, and the tests compare folder paths as
    // text, so it is resolved first. Resolving needs an existing path, so "project" is added
    // afterwards.
    fs::path folder = fs::canonical(work.path()) / "project";
    fs::path everywhere = fixture.data() / "rules.md";
};

// A rule is cleaned before it is compared or stored: the leading dash goes, and runs of spaces and
// line breaks become one space. The second call therefore finds its rule already there, gives the
// same answer and writes nothing. A null folder means the same as none.
TEST_F(RulesCommands, an_everywhere_rule_is_saved_once) {
    EXPECT_EQ(answer("rules_add", {{"rule", " - Answer in  British\nEnglish"}}), R"(["rules.md in Quorvane"])");
    // Taken between the two calls, so a rewrite with the same text could be noticed as well.
    const auto written = fs::last_write_time(everywhere);
    const std::string text = read_text(everywhere);
    EXPECT_TRUE(text.ends_with("\n\n- Answer in British English\n")) << text;
    EXPECT_EQ(answer("rules_add", {{"rule", "Answer in British English"}, {"folder", nullptr}}),
              R"(["rules.md in Quorvane"])");
    EXPECT_EQ(read_text(everywhere), text);
    EXPECT_EQ(fs::last_write_time(everywhere), written) << "nothing was written";
    // A lone bullet is stripped like a dash, which leaves nothing to save.
    EXPECT_EQ(answer("rules_add", {{"rule", " \u2022 "}}), "The rule is empty");
    EXPECT_EQ(answer("rules_add", {{"rule", std::string(301, 'x')}}), "Keep a rule under 300 letters");
    EXPECT_EQ(answer("rules_add", {{"rule", "x"}, {"folder", "/not/picked"}}), "Pick that folder again");
}

// The rule goes to the folder's own file first and then to the agent files already present.
// AGENTS.md is absent from the fixture and is not created. The answer lists the files that hold
// the rule, in the order they are handled.
TEST_F(RulesCommands, a_folder_rule_goes_into_its_own_file_and_the_agent_files_that_exist) {
    EXPECT_EQ(answer("rules_add", {{"rule", "Use tabs"}, {"folder", folder.string()}}),
              R"([".quorvane/rules.md","CLAUDE.md","GEMINI.md"])");
    // The duplicate rule was in the fixture before; adding appends to the list and does not tidy
    // what is there.
    EXPECT_EQ(rules_in_file(folder / ".quorvane/rules.md"),
              (std::vector<std::string>{"Answer in British English", "Spaced words", "Answer in British English",
                                        "Use tabs"}));
    // The new line goes at the end of the saved section, before the blank line and the next
    // heading, and takes over the file's CRLF endings.
    EXPECT_EQ(read_text(folder / "CLAUDE.md"),
              "# Project\r\n\r\nBuild with make.\r\n\r\n## Rules saved by Quorvane\r\n- Keep answers short\r\n- Use "
              "tabs\r\n\r\n# Other notes\r\n- Not a saved rule\r\n");
    // This file has no saved section, so the heading is appended with the rule. The sentence "Use
    // tabs." in its body does not count as the rule being there.
    EXPECT_EQ(read_text(folder / "GEMINI.md"),
              "# Gemini\r\nUse tabs.\r\nNo heading here.\r\n\r\n## Rules saved by Quorvane\r\n- Use tabs\r\n");
    EXPECT_FALSE(fs::exists(folder / "AGENTS.md"));
    // A rule the section already has still counts as there.
    EXPECT_EQ(answer("rules_add", {{"rule", "Keep answers short"}, {"folder", folder.string()}}),
              R"([".quorvane/rules.md","CLAUDE.md","GEMINI.md"])");
}

// Files are written one after another and nothing is rolled back. With GEMINI.md read-only, the
// folder's own file and CLAUDE.md already have the rule when the error names the third.
TEST_F(RulesCommands, a_failing_agent_file_stops_the_command_after_the_files_before_it) {
    fs::permissions(folder / "GEMINI.md", fs::perms::owner_read);
    EXPECT_EQ(answer("rules_add", {{"rule", "New one"}, {"folder", folder.string()}}),
              "Could not save the rule in GEMINI.md: the file is read-only");
    EXPECT_EQ(rules_in_file(folder / ".quorvane/rules.md").back(), "New one");
    EXPECT_NE(read_text(folder / "CLAUDE.md").find("- New one\r\n"), std::string::npos);

    // A link in place of .quorvane leads out of the picked folder. The real directory has to be
    // removed first, since a link cannot be created over it. The command refuses before writing,
    // so the target stays empty.
    TempDir outside;
    fs::remove_all(folder / ".quorvane");
    fs::create_symlink(outside.path(), folder / ".quorvane");
    EXPECT_EQ(answer("rules_add", {{"rule", "Other"}, {"folder", folder.string()}}),
              "Could not save the rule: it points outside the folder");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Changing a rule into one that is already there removes the old line without adding another copy.
// The list starts as British, Spaced, British, Keep; after the change it is British, British,
// Keep, so the fixture's own duplicate stays and no third copy appears.
TEST_F(RulesCommands, changing_a_rule_keeps_one_copy_and_follows_into_the_agent_files) {
    const std::string f = folder.string();
    // Success is a JSON list and an error is a plain sentence, so the first character tells them
    // apart.
    ASSERT_EQ(answer("rules_add", {{"rule", "Keep answers short"}, {"folder", f}}).front(), '[');
    EXPECT_EQ(answer("rules_change", {{"old", "Spaced words"}, {"new", "Answer in British English"}, {"folder", f}}),
              "null");
    EXPECT_EQ(rules_in_file(folder / ".quorvane/rules.md"),
              (std::vector<std::string>{"Answer in British English", "Answer in British English", "Keep answers short"}));
    // The new text is cleaned like an added rule, so its double space is stored as one.
    EXPECT_EQ(answer("rules_change", {{"old", "Keep answers short"}, {"new", "Keep answers  brief"}, {"folder", f}}),
              "null");
    EXPECT_NE(read_text(folder / "CLAUDE.md").find("- Keep answers brief\r\n\r\n# Other"), std::string::npos);
    // The old text is matched as given, without that cleaning, so the double space finds nothing.
    EXPECT_EQ(answer("rules_change", {{"old", "Keep answers  brief"}, {"new", nullptr}, {"folder", f}}),
              "That rule is not there any more");
    // Leaving "new" out deletes the rule, as null does. The section heading stays in CLAUDE.md
    // even when its last rule is gone.
    EXPECT_EQ(answer("rules_change", {{"old", "Keep answers brief"}, {"folder", f}}), "null");
    EXPECT_EQ(read_text(folder / "CLAUDE.md").find("brief"), std::string::npos);
    EXPECT_NE(read_text(folder / "CLAUDE.md").find("## Rules saved by Quorvane\r\n\r\n# Other"), std::string::npos);

    ASSERT_EQ(answer("rules_add", {{"rule", "Only"}}).front(), '[');
    // Changing a rule to itself must neither drop it as a duplicate nor store it twice.
    EXPECT_EQ(answer("rules_change", {{"old", "Only"}, {"new", "Only"}}), "null");
    EXPECT_EQ(rules_in_file(everywhere), std::vector<std::string>{"Only"});
    // Blank text is refused and not taken as a deletion; the next call can still remove the rule.
    // After that the file remains, with just its header.
    EXPECT_EQ(answer("rules_change", {{"old", "Only"}, {"new", " "}}), "The rule is empty");
    EXPECT_EQ(answer("rules_change", {{"old", "Only"}, {"new", nullptr}}), "null");
    EXPECT_EQ(read_text(everywhere), std::string(kRulesFileHeader) + "\n");
}

// A picked folder without rules is left out of the list, although rules_where still accepts it and
// answers with an empty list.
TEST_F(RulesCommands, the_list_shows_recent_folders_with_rules_and_the_prompts_size) {
    TempDir bare;
    const fs::path empty = fs::canonical(bare.path());
    pick({folder.string(), empty.string()});
    // The folder has three rules and the token count is still 0, so the size shown here covers the
    // everywhere rules alone, and their heading costs nothing while there are none.
    EXPECT_EQ(answer("rules_list", {}),
              R"({"everywhere":[],"folders":[{"folder":")" + folder.string() +
                  R"(","rules":["Answer in British English","Spaced words","Answer in British English"],)"
                  R"("files":["CLAUDE.md","GEMINI.md"]}],"tokens":0,"budget":600,"max":300})");
    ASSERT_EQ(answer("rules_add", {{"rule", "Be brief"}}).front(), '[');
    const std::string list = answer("rules_list", {});
    // "\n\nRules the user saved. Follow them in every answer:\n- Be brief" is 62 characters.
    EXPECT_NE(list.find(R"("everywhere":["Be brief"])"), std::string::npos) << list;
    EXPECT_NE(list.find(R"("tokens":16,)"), std::string::npos) << list;

    EXPECT_EQ(answer("rules_where", {{"folder", folder.string()}}), R"(["CLAUDE.md","GEMINI.md"])");
    EXPECT_EQ(answer("rules_where", {{"folder", empty.string()}}), "[]");
    // An empty folder and one that was not picked get different sentences: the first asks for a
    // choice, the second for the choice to be made again.
    EXPECT_EQ(answer("rules_where", {{"folder", ""}}), "Pick a folder");
    EXPECT_EQ(answer("rules_where", {{"folder", "/elsewhere"}}), "Pick that folder again");
}

}  // namespace
}  // namespace qv
