// Saved rules: the clean-up of one rule, the rules files, the section of the
// agents' rule files and the rules block of the system prompt.
#include "apps/rules.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_bytes;

// A folder with a rules file and agent files, used by the reading tests and never written to here.
const fs::path kRulesFolder = testing::fixture_path("rules-folder");

// "yes", "no" or the error text.
std::string said(const std::expected<bool, std::string>& answer) {
    // Folds the three outcomes into one string: changed or already so, nothing done, or failed
    // with a reason. One comparison then covers them and a failed test prints the reason.
    return answer ? (*answer ? "yes" : "no") : answer.error();
}

std::string said(const std::expected<fs::path, std::string>& answer) { return answer ? answer->string() : answer.error(); }

// Bullets and blanks are taken off the front in whatever mix they come, and each inner run of
// white space, line breaks included, becomes one space. A dash or star after the first word stays.
// What has nothing left is refused as empty.
TEST(Rules, a_typed_rule_loses_its_bullets_and_extra_white_space_within_the_letter_limit) {
    struct Case {
        std::string text;
        std::string result;  // the rule, or the error
    };
    const Case cases[] = {
        {"  - * Answer   in\nBritish\tEnglish ", "Answer in British English"},
        {"\u2022\u2022 -rule", "rule"},
        {"Keep - this * dash", "Keep - this * dash"},
        {" \n - * \u2022 \r\n", "The rule is empty"},
        {"", "The rule is empty"},
        {std::string(300, 'a'), std::string(300, 'a')},
        {std::string(301, 'a'), "Keep a rule under 300 letters"},
        // Counted in characters: 300 accented letters take 600 bytes.
        {[] { std::string s; for (int i = 0; i < 300; ++i) s += "\u00e9"; return s; }(),
         [] { std::string s; for (int i = 0; i < 300; ++i) s += "\u00e9"; return s; }()},
    };
    for (const auto& c : cases) {
        auto checked = check_rule_text(c.text);
        // A refused rule is compared by its error text, so each row needs just one expected
        // string.
        EXPECT_EQ(checked ? *checked : checked.error(), c.result) << c.text;
    }
}

TEST(Rules, a_rules_file_holds_only_its_dash_lines_and_is_written_whole_with_its_header) {
    // The reader keeps a rule that stands in the file twice. Dropping repeats is left to the
    // prompt.
    EXPECT_EQ(rules_in_file(kRulesFolder / ".quorvane/rules.md"),
              (std::vector<std::string>{"Answer in British English", "Spaced words", "Answer in British English"}));
    TempDir dir;
    EXPECT_TRUE(rules_in_file(dir.path() / "missing.md").empty());
    // A lone E9 byte is not valid UTF-8. The whole file then counts as having no rules, and its
    // broken text goes no further.
    write_bytes(dir.path() / "latin1.md", "- caf\xe9\n");
    EXPECT_TRUE(rules_in_file(dir.path() / "latin1.md").empty());

    // Neither "new" nor ".quorvane" exists yet, so the write has to create both folders.
    const fs::path file = dir.path() / "new/.quorvane/rules.md";
    ASSERT_TRUE(rule_line(file, {"A", "B"}));
    EXPECT_EQ(read_text(file),
              "# Rules saved in Quorvane\nEvery Quorvane chat gets these, with every company's models. Change them "
              "on the Rules page.\n\n- A\n- B\n");
    EXPECT_EQ(rules_in_file(file), (std::vector<std::string>{"A", "B"}));
    // An empty list does not delete the file: the header stays, with one more byte after it. The
    // list given replaces the old one, so A and B are gone.
    ASSERT_TRUE(rule_line(file, {}));
    EXPECT_EQ(read_text(file).size(), kRulesFileHeader.size() + 1);

    // A plain file stands where the parent folder should be, so the folder cannot be made and the
    // write must fail with an error.
    write_bytes(dir.path() / "blocked", "a file where a folder should be");
    auto failed = rule_line(dir.path() / "blocked/rules.md", {"A"});
    ASSERT_FALSE(failed);
    // The rest of the sentence is left open and printed when the check fails.
    EXPECT_TRUE(failed.error().starts_with("Could not save the rule: ")) << failed.error();
}

// Covers adding, changing and removing one rule in a file that belongs to the user. Text outside
// the section must survive, apart from blank lines at the end and mixed line breaks.
TEST(Rules, the_section_editor_changes_only_the_programs_section_keeping_line_breaks) {
    const std::optional<std::string> none;
    const std::string h(kRulesHeading);
    struct Case {
        const char* name;
        std::string before;
        // The pair picks the action: only a new rule adds, only an old one removes, both change
        // the old into the new, and neither does nothing.
        std::optional<std::string> old_rule, new_rule;
        // Yes does not always mean that bytes changed. Adding a rule the section already holds
        // answers yes and leaves the file alone.
        bool answer;
        std::string after;  // empty: the file is left byte for byte as it was
    };
    // The CR LF row shows the choice of line break: of the three breaks in "# A\nB\r\nC\n" one is
    // CR LF, and the whole file comes out with CR LF.
    const Case cases[] = {
        {"add without a heading, trailing blank lines dropped", "# A\ntext\n\n  \n", none, "R", true,
         "# A\ntext\n\n" + h + "\n- R\n"},
        {"add to an empty file", "", none, "R", true, h + "\n- R\n"},
        {"add what the section holds", "# A\r\n" + h + "\n-  R  \r\n", none, "R", true, ""},
        {"add keeps CR LF", "# A\r\n\r\n" + h + "\r\n- Q\r\n", none, "R", true,
         "# A\r\n\r\n" + h + "\r\n- Q\r\n- R\r\n"},
        {"mixed breaks become CR LF", "# A\nB\r\nC\n", none, "R", true, "# A\r\nB\r\nC\r\n\r\n" + h + "\r\n- R\r\n"},
        {"add goes after the section's last rule, not the file's end",
         h + "\n- A\nnote\n# Other\n- B\n", none, "R", true, h + "\n- A\n- R\nnote\n# Other\n- B\n"},
        {"add to a section without rules goes under the heading", h + "\nnote\n", none, "R", true,
         h + "\n- R\nnote\n"},
        {"change", h + "\n- A\n- B\n", "B", "C", true, h + "\n- A\n- C\n"},
        {"a rule under another heading is never changed", h + "\n- A\n# Other\n- B\n", "B", "C", false, ""},
        {"remove the last rule, the heading stays", "# T\n\n" + h + "\n- A\n", "A", none, true, "# T\n\n" + h + "\n"},
        {"remove from a file without the heading", "# T\n- A\n", "A", none, false, ""},
        {"change an absent rule", h + "\n- A\n", "Z", "C", false, ""},
        {"remove from an empty file", "", "A", none, false, ""},
        {"neither rule given", h + "\n- A\n", none, none, false, ""},
        {"an indented heading is not the heading", " " + h + "\n- A\n", "A", none, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const fs::path file = folder.path() / "CLAUDE.md";
        write_bytes(file, c.before);
        // The folder goes in with its links resolved, because the file's real target has to be
        // found inside it.
        EXPECT_EQ(said(write_rules(file, c.old_rule, c.new_rule, fs::canonical(folder.path()))), c.answer ? "yes" : "no");
        // As an empty text here stands for an unchanged file, no row can expect a file to end up
        // empty.
        EXPECT_EQ(read_text(file), c.after.empty() ? c.before : c.after);
    }
    // A missing agent file answers no even to an addition, while an existing empty file takes the
    // section.
    TempDir folder;
    EXPECT_EQ(said(write_rules(folder.path() / "CLAUDE.md", none, "R", folder.path())), "no");
}

TEST(Rules, agent_rule_files_are_changed_at_their_target_only_inside_the_folder) {
    TempDir folder, outside;
    // The temporary path may itself run through a link, so it is resolved first. Otherwise a
    // target inside the folder could look as if it lay outside.
    const fs::path real = fs::canonical(folder.path());
    write_bytes(real / "docs/CLAUDE.md", "# Docs\n");
    fs::create_symlink("docs/CLAUDE.md", real / "CLAUDE.md");
    ASSERT_EQ(said(write_rules(real / "CLAUDE.md", std::nullopt, "R", real)), "yes");
    // The link must survive the change, so the new text has to replace the file behind it and not
    // the link itself.
    EXPECT_TRUE(fs::is_symlink(real / "CLAUDE.md"));
    EXPECT_EQ(read_text(real / "docs/CLAUDE.md"), "# Docs\n\n## Rules saved by Quorvane\n- R\n");

    write_bytes(outside.path() / "AGENTS.md", "# Theirs\n");
    fs::create_symlink(outside.path() / "AGENTS.md", real / "AGENTS.md");
    // The target exists and could be written, so it is its place outside the folder that stops the
    // change.
    EXPECT_EQ(said(write_rules(real / "AGENTS.md", std::nullopt, "R", real)),
              "Could not save the rule in AGENTS.md: it points outside the folder");
    EXPECT_EQ(read_text(outside.path() / "AGENTS.md"), "# Theirs\n");

    write_bytes(real / "GEMINI.md", "# Mine\n");
    // Replacing a file by a rename needs rights on the folder, not on the file, so the write would
    // not fail by itself here. The read-only mode has to be looked at separately.
    fs::permissions(real / "GEMINI.md", fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(said(write_rules(real / "GEMINI.md", std::nullopt, "R", real)),
              "Could not save the rule in GEMINI.md: the file is read-only");
    EXPECT_EQ(read_text(real / "GEMINI.md"), "# Mine\n");

    fs::create_directories(outside.path() / "q");
    fs::create_symlink(outside.path() / "q", real / ".quorvane");
    // The same limit holds for the .quorvane folder: a link that leads out gives an error and no
    // path.
    EXPECT_EQ(said(folder_rules_path(real)), "Could not save the rule: it points outside the folder");
    TempDir inside;
    const fs::path home = fs::canonical(inside.path());
    fs::create_directories(home / "kept");
    fs::create_symlink("kept", home / ".quorvane");
    // A link that stays inside is accepted, and the path returned is the resolved one. The rules
    // file itself need not exist yet.
    EXPECT_EQ(said(folder_rules_path(home)), (home / "kept/rules.md").string());
}

// Opening a pipe for reading normally waits until somebody opens it for writing. Nobody does so
// here, so a reader that does not look out for this would hang for good.
TEST(Rules, a_pipe_where_a_rules_file_should_be_is_passed_over_at_once) {
    TempDir data, work;
    const fs::path folder = fs::canonical(work.path());
    fs::create_directories(folder / ".quorvane");
    ASSERT_EQ(::mkfifo((folder / ".quorvane/rules.md").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder / "CLAUDE.md").c_str(), 0600), 0);
    // Runs on a thread of its own so that the test can stop waiting. Without launch::async the
    // work could be deferred, and wait_for would then never report it as ready.
    auto pending = std::async(std::launch::async, [&] {
        return saved_rules_prompt(data.path(), folder.string()) + said(write_rules(folder / "CLAUDE.md", "A", std::nullopt, folder));
    });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a reader waited on the pipe";
    // The prompt adds nothing and the write answers no, so the two joined together read just "no".
    EXPECT_EQ(pending.get(), "no");
}

// As long as a rule may be. A different letter for each keeps the rules distinct, so the prompt
// does not drop them as repeats and each can be searched for.
std::string long_rule(char letter) { return std::string(300, letter); }

TEST(Rules, the_prompt_holds_each_rule_once_everywhere_rules_first_within_600_tokens) {
    TempDir data, folder;
    // Without rules there is no heading either, so the prompt stays untouched.
    EXPECT_EQ(saved_rules_prompt(data.path(), folder.path().string()), "");
    EXPECT_EQ(saved_rules_prompt(data.path(), std::nullopt), "");

    ASSERT_TRUE(rule_line(data.path() / "rules.md", {"Both", "Global"}));
    // Holds one rule twice and one that the general file has as well, to try both kinds of repeat.
    ASSERT_TRUE(rule_line(folder.path() / ".quorvane/rules.md", {"Local", "Both", "Local"}));
    // The general rules come first. "Both" keeps its place among them and is not named again, and
    // "Local" appears once.
    EXPECT_EQ(saved_rules_prompt(data.path(), folder.path().string()),
              "\n\nRules the user saved. Follow them in every answer:\n- Both\n- Global\n- Local");
    // A chat without a folder gets the general rules alone.
    EXPECT_EQ(saved_rules_prompt(data.path(), std::nullopt),
              "\n\nRules the user saved. Follow them in every answer:\n- Both\n- Global");

    // Seven rules of 300 letters fit; the eighth does not, nor a short one after it.
    std::vector<std::string> rules;
    // Runs from a to h, which makes eight long rules.
    for (char c = 'a'; c < 'i'; ++c) rules.push_back(long_rule(c));
    // Small enough to fit in the room left, so its absence shows that the list ends at the first
    // rule that does not fit.
    rules.push_back("Short");
    ASSERT_TRUE(rule_line(data.path() / "rules.md", rules));
    const std::string prompt = saved_rules_prompt(data.path(), std::nullopt);
    EXPECT_NE(prompt.find(long_rule('g')), std::string::npos);
    EXPECT_EQ(prompt.find(long_rule('h')), std::string::npos);
    EXPECT_EQ(prompt.find("Short"), std::string::npos);
    // The heading takes 52 characters and each long rule 303 with its line break and dash, so
    // seven give 2173. At four characters a token, rounded up, that is 544. An eighth would make
    // 2476 characters, or 619 tokens, which is over 600.
    EXPECT_EQ(estimated_tokens(prompt), 544u);
}

TEST(Rules, the_rules_page_lists_only_folders_with_rules_and_their_agent_files) {
    TempDir empty;
    // The second folder has no rules and must be missing from the list altogether.
    const json::array targets = rules_file_targets({kRulesFolder.string(), empty.path().string()});
    // The page shows the file as it is, with the repeated rule listed twice.
    EXPECT_EQ(write_json(targets), R"([{"folder":")" + kRulesFolder.string() +
                                       R"(","rules":["Answer in British English","Spaced words",)"
                                       R"("Answer in British English"],"files":["CLAUDE.md","GEMINI.md"]}])");
}

// A write killed between its temporary file and the rename leaves that file
// in the user's folder; the folder's next use clears it, unless a write
// still holds it, and touches no other name and nothing behind a link.
TEST(Rules, a_killed_writes_leftover_in_a_folder_goes_at_the_folders_next_use) {
    // Each use gets the app's data folder and the user's folder, and each must clear the leftovers
    // on its way.
    struct Use {
        const char* what;
        std::function<void(const fs::path& data, const fs::path& folder)> run;
    };
    const Use uses[] = {
        {"a prompt for a chat in the folder",
         [](const fs::path& data, const fs::path& folder) { (void)saved_rules_prompt(data, folder.string()); }},
        {"the rules page", [](const fs::path&, const fs::path& folder) { (void)rules_file_targets({folder.string()}); }},
        {"a write of the folder's rules file",
         [](const fs::path&, const fs::path& folder) {
             // A failed ASSERT leaves just this lambda, so the checks after the run still take
             // place.
             ASSERT_TRUE(rule_line(folder / ".quorvane/rules.md", {"Kept", "New"}, folder));
         }},
        {"a change of an agent rule file",
         [](const fs::path&, const fs::path& folder) {
             EXPECT_EQ(said(write_rules(folder / "AGENTS.md", std::nullopt, "New", folder)), "yes");
         }},
    };
    for (const auto& use : uses) {
        SCOPED_TRACE(use.what);
        TempDir data, root;
        const fs::path folder = fs::canonical(root.path()) / "site";
        fs::create_directories(folder);
        // Written before the leftovers are laid down, because a write is itself one of the uses
        // that clear them.
        ASSERT_TRUE(rule_line(folder / ".quorvane/rules.md", {"Kept"}, folder));
        write_bytes(folder / "CLAUDE.md", "# Notes\n");
        write_bytes(folder / "AGENTS.md", "# Agents\n");
        // A temporary file lies beside its target and is named after it, with a dot in front and
        // .quorvane-new behind.
        const fs::path own_leftover = folder / ".quorvane/.rules.md.quorvane-new";
        const fs::path agent_leftover = folder / ".CLAUDE.md.quorvane-new";
        // Has the name of a leftover, but the lock taken below marks it as a write still under
        // way.
        const fs::path held = folder / ".GEMINI.md.quorvane-new";
        // Ends like a leftover, but notes.md is not one of the rule files, so it belongs to
        // somebody else.
        const fs::path not_ours = folder / ".notes.md.quorvane-new";
        for (const auto& path : {own_leftover, agent_leftover, held, not_ours}) write_bytes(path, "- half a rul");
        // A flock lock belongs to the open file and not to the process. A second open in this same
        // process is therefore kept out, and the test can play the other writer.
        const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);

        use.run(data.path(), folder);
        ::close(holder);
        EXPECT_FALSE(fs::exists(own_leftover));
        EXPECT_FALSE(fs::exists(agent_leftover));
        EXPECT_TRUE(fs::exists(held)) << "a write in progress lost its file";
        EXPECT_TRUE(fs::exists(not_ours));
        // The saved rule is still first and nothing of the half-written text has got in. Only the
        // front is compared, as one of the uses adds a second rule.
        EXPECT_EQ(rules_in_file(folder / ".quorvane/rules.md").front(), "Kept");
    }

    // A .quorvane that is a link is not followed to clear anything.
    TempDir data, root, elsewhere;
    // Here the .quorvane folder leads to a place outside that holds a file with a leftover's exact
    // name. Clearing by path alone would delete it.
    const fs::path folder = fs::canonical(root.path());
    write_bytes(elsewhere.path() / ".rules.md.quorvane-new", "someone else's");
    fs::create_directory_symlink(elsewhere.path(), folder / ".quorvane");
    (void)saved_rules_prompt(data.path(), folder.string());
    EXPECT_TRUE(fs::exists(elsewhere.path() / ".rules.md.quorvane-new"));
}

}  // namespace
}  // namespace qv
