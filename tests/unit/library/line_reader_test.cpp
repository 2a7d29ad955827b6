// The bounded reader of other apps' JSON lines: how much it holds for a
// line that does not fit its buffer.
#include "library/line_reader.h"

#include "support/temp_dir.h"
#include "util/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace qv {
namespace {

constexpr std::size_t kBuffer = 64;
constexpr std::size_t kLimit = 1000;

TEST(LineReader, a_line_is_held_no_further_than_the_limit_and_a_long_ones_room_is_given_back) {
    testing::TempDir folder;
    const auto path = folder / "log.jsonl";
    // A line just within the limit, a short one, one three times over the
    // limit, and an unfinished last line of exactly the limit.
    const std::string within = std::string(kLimit - 1, 'a') + "\n";
    const std::string over = std::string(3 * kLimit, 'b') + "\n";
    const std::string unfinished(kLimit, 'c');
    std::ofstream(path, std::ios::binary) << within << "short\n" << over << unfinished;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);

    LineReader reader(kBuffer, kLimit);
    std::vector<std::size_t> lines, held_at_line, held_after_line;
    std::vector<std::uint64_t> long_lines;
    std::size_t most = 0;
    ASSERT_TRUE(reader.read(
        fd.get(),
        [&](std::string_view line) {
            if (!held_at_line.empty()) held_after_line.push_back(reader.held());
            lines.push_back(line.size());
            held_at_line.push_back(reader.held());
            most = std::max(most, reader.held());
        },
        [&](std::uint64_t bytes) {
            long_lines.push_back(bytes);
            EXPECT_EQ(reader.held(), 0U) << "nothing of a line over the limit stays";
        }));
    EXPECT_EQ(lines, (std::vector<std::size_t>{within.size(), 6}));
    EXPECT_EQ(long_lines, std::vector<std::uint64_t>{over.size()});
    EXPECT_LE(most, kLimit) << "the room never passes the limit";
    ASSERT_EQ(held_after_line.size(), 1U);
    EXPECT_LE(held_after_line[0], kBuffer) << "a long line's room went back once it ended";
    EXPECT_EQ(reader.rest(), unfinished);
    EXPECT_LE(reader.held(), kLimit);
}

}  // namespace
}  // namespace qv
