// A file at a path that another program names (an agent's picture), read in
// its own folder: no link at its name, no wait on a FIFO, only a regular file
// within the limit.
#include "core/user_files.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using Kind = UserFileError::Kind;

TEST(NamedFile, only_a_regular_file_within_the_limit_is_read_and_nothing_waits) {
    testing::TempDir folder;
    std::ofstream(folder / "picture.png", std::ios::binary) << "12345";
    fs::create_symlink(folder / "picture.png", folder / "link.png");
    ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
    fs::create_directory(folder / "folder.png");
    struct Case {
        std::string name;
        std::size_t limit;
        std::optional<Kind> fails;  // none: read
    };
    const std::vector<Case> cases = {
        {"picture.png", 5, std::nullopt},
        {"picture.png", 4, Kind::TooBig},
        {"link.png", 5, Kind::Outside},
        {"pipe.png", 5, Kind::NotFile},
        {"folder.png", 5, Kind::Folder},
        {"missing.png", 5, Kind::Missing},
        {"", 5, Kind::Outside},
    };
    for (const auto& c : cases) {
        auto read = read_named_file(folder.path() / c.name, c.limit);
        if (!c.fails) {
            ASSERT_TRUE(read) << c.name;
            EXPECT_EQ(*read, "12345");
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().kind, *c.fails) << c.name;
        }
    }
}

}  // namespace
}  // namespace qv
