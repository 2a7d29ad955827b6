// The commands page's commands over the program's commands.json: the folder
// they need, a copy's list kept under its main folder, and the goal's names.
#include "core/store.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;

// The member order matters here. The temporary home and both environment variables come before the
// application fixture, so the application is built while they already point at that home. The
// constructor body runs after the members, so both folder paths are ready when it creates them and
// writes them into the settings.
class CommandListCommands : public ::testing::Test {
protected:
    CommandListCommands() {
        fs::create_directories(main_folder);
        fs::create_directories(copy_folder);
        // The "main" value ties the copy to the folder whose command list it shares. The tests
        // below pass the copy's path and expect the main folder's list.
        json::array copies{json::object{{"path", copy_folder.string()},
                                        {"main", main_folder.string()},
                                        {"repo", main_folder.string()},
                                        {"root", main_folder.string()},
                                        {"branch", "quorvane/fix"}}};
        auto saved = update_store_file(*open_store(fixture.data()), "settings", [&](json::object& s) {
            s["folders"] = json::array{main_folder.string()};
            s["copies"] = copies;
        });
        EXPECT_TRUE(saved);
    }
    std::string answer(const std::string& name, json::object args) { return fixture.answer_text(name, std::move(args)); }

    TempDir home;
    ScopedEnv h{"HOME", home.path().c_str()};
    ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    AppFixture fixture;
    TempDir work;
    // canonical resolves links in the temporary path and fails if the path does not exist, so
    // `work` has to be declared above these two.
    fs::path main_folder = fs::canonical(work.path()) / "app";
    fs::path copy_folder = fs::canonical(work.path()) / "app-quorvane" / "fix";
};

TEST_F(CommandListCommands, a_list_saved_from_a_copy_is_the_main_folders_and_feeds_the_goal_names) {
    // The three entries cover the states of "on": absent, false, and a value that is not a
    // boolean. The expected page shows just the false one as off, so "yes" comes back as true, and
    // the goal gets Tests and Build without Lint.
    const json::array list{json::object{{"name", "Tests"}, {"run", "true"}},
                           json::object{{"name", "Lint"}, {"run", "true"}, {"on", false}},
                           json::object{{"name", "Build"}, {"run", "make"}, {"on", "yes"}}};
    const std::string page = R"([{"name":"Tests","run":"true","on":true,"allowed":false},)"
                             R"({"name":"Lint","run":"true","on":false,"allowed":false},)"
                             R"({"name":"Build","run":"make","on":true,"allowed":false}])";
    EXPECT_EQ(answer("commands_set", {{"folder", copy_folder.string()}, {"list", list}}), page);
    // The list was saved with the copy's path, yet the key in the file must be the main folder's
    // path.
    const json::value stored = *parse_json(read_text(fixture.data() / "commands.json"));
    EXPECT_TRUE(stored.as_object().contains(main_folder.string()));
    EXPECT_EQ(answer("commands_get", {{"folder", main_folder.string()}}), page);
    EXPECT_EQ(answer("goal_commands", {{"folder", main_folder.string()}}), R"(["Tests","Build"])");
    EXPECT_EQ(answer("goal_commands", {{"folder", copy_folder.string()}}), R"(["Tests","Build"])");
}

TEST_F(CommandListCommands, each_command_needs_a_picked_folder_except_the_goals) {
    const json::array none;
    EXPECT_EQ(answer("commands_set", {{"list", none}}), "Pick a folder first");
    EXPECT_EQ(answer("commands_get", {{"folder", ""}}), "Pick a folder first");
    EXPECT_EQ(answer("commands_get", {{"folder", "/nowhere"}}), "Pick that folder again");
    // With no folder given, the goal gets an empty list where the two commands above give an
    // error. A folder that is named but was not picked is still refused.
    EXPECT_EQ(answer("goal_commands", {}), "[]");
    EXPECT_EQ(answer("goal_commands", {{"folder", "/nowhere"}}), "Pick that folder again");
    // The folder is a valid one here, so the type of `list` is what gets refused.
    EXPECT_EQ(answer("commands_set", {{"folder", main_folder.string()}, {"list", "no list"}}),
              "invalid args `list` for command `commands_set`: invalid type: string \"no list\", expected a sequence");
    // None of the refused saves may leave a file behind.
    EXPECT_FALSE(fs::exists(fixture.data() / "commands.json"));
}

}  // namespace
}  // namespace qv
