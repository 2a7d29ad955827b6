// A chat's own copy of its folder inside the real program: made from a
// picked repository, changed by the stand-in Claude Code after the user's
// yes, handed off into the user's branch and removed; and a goal checked
// by an allowed folder command.
#include "support/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;
using testing::change_state_is;
using testing::git;

// Takes one copy of a repository through its whole life in a single running program, then checks a
// goal on the repository itself. The path that copy_make gives back feeds the look, the hand-off
// and the removal, and it is also the folder the chat answers in. The order matters: the look
// expects the change before it is committed, the removal expects it already handed off, and the
// goal's grep finds only the text that the hand-off brought. Backend commands go through
// program.call, while the question to the chat runs as a script in the page.
TEST(CopyInProgram, a_copy_is_made_changed_handed_off_and_removed_and_a_goal_checks_with_a_command) {
    TempDir home, data;
    testing::install_fake_claude(home.path());
    // The links in the temporary folder's path are resolved here, because the copy's path is later
    // compared with the resolved form as plain text.
    const fs::path repo = fs::canonical(home.path()) / "app";
    fs::create_directories(repo);
    // The branch name is fixed here, whatever git's own default is: the look and the hand-off must
    // both answer with main.
    git(repo, "init -q -b main");
    std::ofstream(repo / "notes.txt") << "old\n";
    git(repo, "add -A");
    git(repo, "commit -q -m first");
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{repo.string()}}});

    // Both variables keep the machine's own git settings away from the git that the program runs.
    Program program(home.path(), data.path(), {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);

    auto can = program.call("copy_can", json::object{{"folder", repo.string()}});
    ASSERT_TRUE(can.ok) << can.error.value_or("");
    EXPECT_EQ(*can.ok, json::value(true));
    auto made = program.call("copy_make", json::object{{"folder", repo.string()}, {"name", "Better notes"}});
    ASSERT_TRUE(made.ok) << made.error.value_or("");
    const std::string path(made.ok->at("path").as_string());
    // The name is turned into lower case with a dash: "Better notes" gives the branch
    // quorvane/better-notes and a folder of that last name beside the repository.
    EXPECT_EQ(made.ok->at("branch"), json::value("quorvane/better-notes"));
    EXPECT_EQ(path, (fs::canonical(home.path()) / "app-quorvane" / "better-notes").string());

    // The stand-in writes a file in the copy; the user says yes on its card.
    json::object call{{"name", "write_file"}, {"arguments", json::object{{"path", "notes.txt"}, {"text", "new\n"}}}};
    json::array messages{json::object{{"role", "user"}, {"text", "scenario:call:" + write_json(call)}, {"files", json::array{}}}};
    json::object pick{{"kind", "claude"}, {"model", "sonnet"}};
    const std::string ask = "window.quorvane.ask('p1', " + write_json(pick) + ", " + write_json(messages) + ", false, " +
                            write_json(json::value(path)) + ", 'ask')";
    // The promise is stored and not awaited: the answer stops at the change card, and the yes for
    // it is only sent further down, so awaiting here would never end.
    ASSERT_TRUE(program.eval("window.pending = " + ask + "; return 1").ok);
    auto waiting = program.wait_event([](const auto& e) { return change_state_is(e, "waiting"); });
    ASSERT_TRUE(waiting) << "no change card waited for the user: " << program.news_text();
    ASSERT_TRUE(program.call("decide", json::object{{"id", waiting->payload.at("news").at("change").at("id")},
                                                    {"answer", "yes"}})
                    .ok);
    // The answer has ended once this returns, so the file can be read without polling for it.
    auto end = program.eval("return await window.pending");
    ASSERT_TRUE(end.ok) << end.error.value_or("");
    EXPECT_EQ(testing::read_text(fs::path(path) / "notes.txt"), "new\n");
    EXPECT_EQ(testing::read_text(repo / "notes.txt"), "old\n") << "the user's folder is untouched until the hand-off";

    // The new text is written but not committed in the copy, hence one changed file and no commit
    // ahead of main.
    auto looked = program.call("copy_look", json::object{{"path", path}});
    ASSERT_TRUE(looked.ok) << looked.error.value_or("");
    EXPECT_EQ(write_json(*looked.ok),
              R"({"branch":"quorvane/better-notes","changed":1,"ahead":0,"merged":false,"into":"main"})");
    auto handed = program.call("copy_hand_off", json::object{{"path", path}, {"title", "Better notes"}});
    ASSERT_TRUE(handed.ok) << handed.error.value_or("");
    EXPECT_EQ(write_json(*handed.ok), R"({"done":true,"files":["notes.txt"],"into":"main"})");
    EXPECT_EQ(testing::read_text(repo / "notes.txt"), "new\n");
    // The title given to the hand-off comes back as the subject of the commit on the user's
    // branch.
    EXPECT_EQ(git(repo, "log -1 --format=%s"), "Quorvane: Better notes");

    // Even with sure false the copy goes, since its change is already in main and nothing is kept
    // back.
    auto removed = program.call("copy_remove", json::object{{"path", path}, {"sure", false}});
    ASSERT_TRUE(removed.ok) << removed.error.value_or("");
    EXPECT_EQ(write_json(*removed.ok), R"({"removed":true,"kept":null})");
    EXPECT_EQ(git(repo, "branch --list quorvane/*"), "");
    EXPECT_FALSE(fs::exists(path));

    // A goal checked by a folder command the user allowed before.
    json::array list{json::object{{"name", "Check"}, {"run", "grep -q new notes.txt && echo all good"}, {"on", true}}};
    // The command has to be stored for the folder before the goal can name it. Its grep fails on
    // the old text, so code 0 also proves the hand-off.
    ASSERT_TRUE(program.call("commands_set", json::object{{"folder", repo.string()}, {"list", list}}).ok);
    auto goal = testing::goal_check_with_yes(program, repo.string(), "Check");
    ASSERT_TRUE(goal.ok) << goal.error.value_or("");
    EXPECT_EQ(goal.ok->at("code"), json::value(0));
    EXPECT_NE(std::string(goal.ok->at("out").as_string()).find("all good"), std::string::npos) << write_json(*goal.ok);
}

}  // namespace
}  // namespace qv
