/*
 * Checks moving files to the Trash under XDG_DATA_HOME, by path with move_to_trash and out of an
 * already open folder with move_to_trash_at. Both tests point XDG_DATA_HOME into a TempDir, which
 * keeps the user's real Trash out of it. The second test swaps the folder's path after opening it,
 * to show that the descriptor decides which file is taken.
 */
#include "platform/trash.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace qv {
namespace {

TEST(Trash, an_item_goes_to_the_users_trash_and_a_missing_one_fails) {
    testing::TempDir home;
    testing::ScopedEnv xdg("XDG_DATA_HOME", (home / "share").c_str());
    std::filesystem::create_directories(home / "share");
    std::ofstream(home / "doomed.txt") << "x";
    ASSERT_TRUE(move_to_trash(home / "doomed.txt"));
    EXPECT_FALSE(std::filesystem::exists(home / "doomed.txt"));
    EXPECT_TRUE(std::filesystem::exists(home / "share/Trash/files/doomed.txt"));

    auto missing = move_to_trash(home / "nothing.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("It could not be moved to the Trash: ")) << missing.error();
}

// The item is taken from the folder that was opened, whatever its path
// names by then, and the Trash keeps where it was for putting it back.
TEST(Trash, an_item_goes_from_its_open_folder_and_keeps_its_place) {
    testing::TempDir home;
    testing::ScopedEnv xdg("XDG_DATA_HOME", (home / "share").c_str());
    std::filesystem::create_directories(home / "site");
    std::filesystem::create_directories(home / "outside");
    std::ofstream(home / "site" / "a b.txt") << "inside";
    std::ofstream(home / "outside" / "a b.txt") << "outside";
    int folder = ::open((home / "site").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The descriptor stays with the renamed folder, while the old path now leads to outside, where
    // a file of the same name would be taken by mistake.
    std::filesystem::rename(home / "site", home / "site-real");
    std::filesystem::create_directory_symlink(home / "outside", home / "site");
    ASSERT_TRUE(move_to_trash_at({.folder = folder, .name = "a b.txt", .path = home / "site" / "a b.txt"}));
    EXPECT_EQ(testing::read_text(home / "share/Trash/files/a b.txt"), "inside");
    EXPECT_EQ(testing::read_text(home / "outside" / "a b.txt"), "outside");
    const std::string info = testing::read_text(home / "share/Trash/info/a b.txt.trashinfo");
    // The space is written as %20, and the place recorded is the path passed in, under site, not
    // site-real where the file lay.
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (home / "site").string() + "/a%20b.txt\nDeletionDate=")) << info;

    std::ofstream(home / "site-real" / "a b.txt") << "again";
    ASSERT_TRUE(move_to_trash_at({.folder = folder, .name = "a b.txt", .path = home / "site" / "a b.txt"}));
    // The first "a b.txt" still holds its name in the Trash, so the second gets a number before
    // its extension, and its info file follows that name.
    EXPECT_EQ(testing::read_text(home / "share/Trash/files/a b.2.txt"), "again");
    EXPECT_TRUE(std::filesystem::exists(home / "share/Trash/info/a b.2.txt.trashinfo"));
    ::close(folder);
}

}  // namespace
}  // namespace qv
