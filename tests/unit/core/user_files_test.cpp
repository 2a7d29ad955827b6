#include "core/user_files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using Kind = UserFileError::Kind;

void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(UserFiles, path_below_gives_the_names_inside_the_folder_only) {
    EXPECT_EQ(path_below("/a/b", "/a/b/c/d.txt"), fs::path("c/d.txt"));
    EXPECT_EQ(path_below("/a/b", "/a/b"), fs::path());
    EXPECT_EQ(path_below("/a/b/", "/a/b/c"), fs::path("c"));
    EXPECT_EQ(path_below("/a/b", "/a/bc/d"), std::nullopt);
    EXPECT_EQ(path_below("/a/b", "/a"), std::nullopt);
    EXPECT_EQ(path_below("/a/b", "/a/b/../c"), std::nullopt);
    EXPECT_EQ(path_below("/a/b", "a/b/c"), std::nullopt);
}

// Each case is read with openat2 and again without it.
TEST(UserFiles, a_file_is_read_only_beneath_the_folder_through_no_link) {
    testing::TempDir home;
    const fs::path folder = fs::canonical(home.path()) / "site";
    put(folder / "sub" / "a.txt", "12345");
    put(home / "outside" / "a.txt", "SECRET");
    fs::create_directory_symlink(home / "outside", folder / "out");
    fs::create_symlink(folder / "sub" / "a.txt", folder / "sub" / "link.txt");
    fs::create_symlink("/dev/zero", folder / "zero");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* path;
        std::size_t limit;
        std::optional<std::string> text;
        Kind kind = Kind::System;
    };
    const Case cases[] = {
        {"sub/a.txt", 5, "12345"},
        {"sub/a.txt", 4, std::nullopt, Kind::TooBig},
        {"sub", 100, std::nullopt, Kind::Folder},
        {"pipe", 100, std::nullopt, Kind::NotFile},
        {"zero", 100, std::nullopt, Kind::Outside},
        {"sub/link.txt", 100, std::nullopt, Kind::Outside},
        {"out/a.txt", 100, std::nullopt, Kind::Outside},
        {"sub/none.txt", 100, std::nullopt, Kind::Missing},
        {"none/a.txt", 100, std::nullopt, Kind::Missing},
    };
    for (bool without_openat2 : {false, true}) {
        set_openat2_off_for_tests(without_openat2);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (without_openat2 ? " without openat2" : ""));
            auto read = read_user_file(folder, folder / c.path, c.limit);
            if (c.text) {
                ASSERT_TRUE(read) << static_cast<int>(read.error().kind);
                EXPECT_EQ(*read, *c.text);
            } else {
                ASSERT_FALSE(read) << *read;
                EXPECT_EQ(read.error().kind, c.kind);
            }
        }
    }
    set_openat2_off_for_tests(false);
    EXPECT_EQ(read_user_file(folder, home / "outside" / "a.txt", 100).error().kind, Kind::Outside);
}

TEST(UserFiles, a_replaced_file_keeps_its_mode_and_a_new_one_gets_its_folders) {
    testing::TempDir home;
    const fs::path folder = fs::canonical(home.path());
    put(folder / "a.txt", "old");
    fs::permissions(folder / "a.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(replace_user_file(folder, folder / "a.txt", "new"));
    EXPECT_EQ(testing::read_text(folder / "a.txt"), "new");
    EXPECT_EQ(fs::status(folder / "a.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(replace_user_file(folder, folder / "new" / "deep" / "b.txt", "made"));
    EXPECT_EQ(testing::read_text(folder / "new" / "deep" / "b.txt"), "made");

    fs::permissions(folder / "a.txt", fs::perms::owner_read);
    EXPECT_EQ(replace_user_file(folder, folder / "a.txt", "x").error(), "the file is read-only");
    put(home / "outside" / "c.txt", "SECRET");
    fs::create_directory_symlink(home / "outside", folder / "out");
    EXPECT_EQ(replace_user_file(folder, folder / "out" / "c.txt", "x").error(), kOutsideFolderText);
    EXPECT_EQ(testing::read_text(home / "outside" / "c.txt"), "SECRET");
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "outside"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qv
