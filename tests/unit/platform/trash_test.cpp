#include "platform/trash.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
