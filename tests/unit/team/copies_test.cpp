/*
 * Checks which folders a request may name and how the records of copies are read from the
 * settings. PickedFixture builds a small home folder and a store; a test writes settings, then
 * asks picked, which folds the outcome into one text. A folder passes if its exact text is in the
 * picked folders, the copies or the shared set of team copies, and it comes back in canonical
 * form. The last test covers the path and git text helpers, which need no fixture.
 */
#include "team/copies.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

struct PickedFixture : ::testing::Test {
    TempDir dir;
    // Answers are compared as text, so the base is made canonical first; a temporary folder
    // reached through a link would otherwise come back under another name.
    fs::path home = fs::canonical(dir.path()) / "home";
    fs::path data = fs::canonical(dir.path()) / "data";
    ScopedEnv profile{"USERPROFILE", nullptr};
    ScopedEnv home_env{"HOME", nullptr};
    StoreRef store;
    void SetUp() override {
        for (const char* folder : {"site", "copy/web", "team", "gone", "Case"}) fs::create_directories(home / folder);
        fs::create_directories(data);
        fs::create_directory_symlink(home / "site", home / "site-link");
        profile_env.emplace("USERPROFILE", home.c_str());
        store = open_store(data);
    }
    void settings(json::object value) { ASSERT_TRUE(save_store_file(data, "settings", value)); }
    std::string picked(const std::optional<std::string>& folder) {
        auto checked = check_picked_folder(*store, folder);
        if (!checked) return "ERROR: " + checked.error();
        return checked->value_or("<none>");
    }
    // Declared after `profile`, which holds the same variable, so the two are destroyed in reverse
    // order.
    std::optional<ScopedEnv> profile_env;
};

TEST_F(PickedFixture, only_texts_the_user_picked_pass_and_come_back_canonical) {
    const std::string site = (home / "site").string();
    const std::string copy = (home / "copy/web").string();
    settings(json::object{
        {"folders", json::array{site, (home / "gone").string(), (home / "site-link").string()}},
        {"copies", json::array{copy_json(Copy{copy, site, site, (home / "copy").string(), "quorvane/web"})}},
    });
    // Removed after it was listed: the text still matches, and the check fails later, with the
    // message about a missing folder.
    fs::remove(home / "gone");
    struct Case {
        std::optional<std::string> folder;
        std::string answer;
    };
    // The text is compared before the path is resolved. A trailing slash or other letter case is
    // therefore refused, while the listed link passes and comes back as its target.
    const Case cases[] = {
        {std::nullopt, "<none>"},
        {"", "<none>"},
        {site, site},
        {copy, copy},
        {(home / "site-link").string(), site},
        {site + "/", "ERROR: Pick that folder again"},
        {(home / "SITE").string(), "ERROR: Pick that folder again"},
        {(home / "team").string(), "ERROR: Pick that folder again"},
        {(home / "gone").string(), "ERROR: That folder is not there any more. Pick it again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.value_or("<absent>"));
        EXPECT_EQ(picked(c.folder), c.answer);
    }
}

TEST_F(PickedFixture, a_team_copy_passes_while_listed_and_a_bad_folder_list_counts_as_empty) {
    const std::string team = (home / "team").string();
    const std::string site = (home / "site").string();
    // The one number makes the whole list count as empty, so even the valid folder beside it is
    // refused.
    settings(json::object{{"folders", json::array{site, 5}}});
    EXPECT_EQ(picked(site), "ERROR: Pick that folder again");
    {
        // The set is shared by the whole process and has its own lock. The block ends the guard
        // before picked consults the same set.
        std::lock_guard guard(team_copy_folders().lock);
        team_copy_folders().folders.insert(team);
    }
    EXPECT_EQ(picked(team), team);
    {
        std::lock_guard guard(team_copy_folders().lock);
        team_copy_folders().folders.erase(team);
    }
    EXPECT_EQ(picked(team), "ERROR: Pick that folder again");
}

TEST_F(PickedFixture, a_copy_record_that_cannot_be_read_hides_no_other) {
    const Copy one{"/a/p", "/a/m", "/a", "/a-quorvane/x", "quorvane/x"};
    settings(json::object{{"copies", json::array{copy_json(one)}}});
    ASSERT_EQ(load_copies(*store), std::vector<std::string>{"/a/p"});
    EXPECT_EQ(find_copy(*store, "/a/p")->branch, "quorvane/x");
    // Copies are found by their exact path text, so a trailing slash makes it unknown.
    EXPECT_EQ(find_copy(*store, "/a/p/").error(), "Quorvane does not know that copy");
    json::object broken = copy_json(one);
    broken.erase("root");
    json::array list{json::value("text"), broken};
    // A record synced from elsewhere may not hand git an option or another ref.
    for (const char* branch : {"--upload-pack=x", "quorvane/", "quorvane/Up", "quorvane/a/b", "main", "quorvane/a b"}) {
        Copy odd = one;
        // Each odd record gets its own path, so one that slipped through would show up by name in
        // the result.
        odd.path = std::string("/odd/") + branch;
        odd.branch = branch;
        list.emplace_back(copy_json(odd));
    }
    Copy relative = one;
    relative.root = "--force";
    list.emplace_back(copy_json(relative));
    // The good record comes last, so it is found only if reading goes on past all the bad ones.
    list.emplace_back(copy_json(one));
    settings(json::object{{"copies", list}});
    EXPECT_EQ(load_copies(*store), std::vector<std::string>{"/a/p"});
    EXPECT_TRUE(is_copy_branch("quorvane/fix-2"));
}

TEST(CopyHelpers, homes_paths_and_git_text) {
    EXPECT_EQ(copies_home("/work/app").value(), fs::path("/work/app-quorvane"));
    EXPECT_EQ(copies_home("/").error(), "A whole drive cannot have a copy. Pick a folder on it.");
    EXPECT_EQ(canonical_existing_path("/no/such/place").error(), "/no/such/place is not there any more");
    // One line ending is taken off, either "\n" or "\r\n": the first text loses its last "\n" and
    // keeps the pair before it.
    EXPECT_EQ(trim_one_newline("a\r\n\n"), "a\r\n");
    EXPECT_EQ(trim_one_newline("a\r\n"), "a");
    EXPECT_EQ(git_file_list(" a \n\n\tb\r\n"), (std::vector<std::string>{"a", "b"}));
    // The length of 10 is given because the text holds zero bytes, which end each name. The empty
    // name between two of them is dropped, while spaces, quotes and line feeds stay.
    EXPECT_EQ(git_name_list(std::string_view(" a\"b \0\0c\n\0", 10)), (std::vector<std::string>{" a\"b ", "c\n"}));
}

}  // namespace
}  // namespace qv
