#include "util/random.h"
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv {
namespace {

constexpr const char* kCanonical = "123e4567-e89b-12d3-a456-426614174000";

TEST(Uuid, parse_accepts_each_form_in_any_case_and_gives_the_canonical_text) {
    const char* const accepted[] = {
        "123e4567-e89b-12d3-a456-426614174000",
        "123E4567-E89B-12D3-A456-426614174000",
        "123e4567e89b12d3a456426614174000",
        "123E4567E89B12D3A456426614174000",
        "{123e4567-e89b-12d3-a456-426614174000}",
        "{123E4567-e89b-12D3-a456-426614174000}",
        "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
        "URN:UUID:123E4567-E89B-12D3-A456-426614174000",
        "Urn:Uuid:123e4567-e89b-12d3-a456-426614174000",
    };
    for (const char* text : accepted) EXPECT_EQ(parse_uuid(text), kCanonical) << text;
    EXPECT_EQ(parse_uuid("00000000-0000-0000-0000-000000000000"), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(parse_uuid("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(Uuid, parse_refuses_wrong_length_bad_digits_and_misplaced_hyphens) {
    const char* const refused[] = {
        "",
        "123e4567-e89b-12d3-a456-42661417400",     // one digit short
        "123e4567-e89b-12d3-a456-4266141740000",   // one digit long
        "123e4567-e89b-12d3-a456-42661417400g",    // not a hex digit
        "123e4567-e89b-12d3-a456-42661417400 ",    //
        "+23e4567-e89b-12d3-a456-426614174000",    //
        "123e456-7e89b-12d3-a456-426614174000",    // hyphen moved
        "123e4567-e89b12d3-a456-4266141740000",    // hyphen missing
        "123e4567-e89b-12d3-a456_426614174000",    //
        "123e4567e89b12d3a45642661417400",         // 31 digits
        "123e4567e89b12d3a4564266141740000",       // 33 digits
        "123e4567e89b12d3a45642661417400x",        //
        "123e4567-e89b12d3a456426614174000",       // hyphens half there
        " 123e4567-e89b-12d3-a456-426614174000",   // white space
        "123e4567-e89b-12d3-a456-426614174000\n",  //
        "{123e4567-e89b-12d3-a456-426614174000",   // unbalanced braces
        "123e4567-e89b-12d3-a456-426614174000}",   //
        "(123e4567-e89b-12d3-a456-426614174000)",  //
        "{123e4567e89b12d3a456426614174000}",      // braces around bare digits
        "urn:uuid:123e4567e89b12d3a456426614174000",
        "uuid:123e4567-e89b-12d3-a456-426614174000",
        "urn:uuid:{123e4567-e89b-12d3-a456-426614174000}",
        "urn:uuid:",
    };
    for (const char* text : refused) {
        EXPECT_EQ(parse_uuid(text), std::nullopt) << text;
        EXPECT_FALSE(is_uuid(text)) << text;
    }
    EXPECT_TRUE(is_uuid("{123E4567-E89B-12D3-A456-426614174000}"));
}

TEST(Uuid, new_ones_are_canonical_random_version_4) {
    constexpr int kCount = 500;
    std::set<std::string> seen;
    std::set<char> digits_at[36];
    for (int i = 0; i < kCount; ++i) {
        std::string id = new_uuid();
        ASSERT_EQ(parse_uuid(id), id);
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        seen.insert(id);
        for (std::size_t j = 0; j < id.size(); ++j) digits_at[j].insert(id[j]);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
    // Every position that is not fixed by the format takes every hex digit
    // over 500 draws (the chance of missing one is below 1e-12 per position).
    for (std::size_t j = 0; j < 36; ++j) {
        std::size_t expected = j == 8 || j == 13 || j == 18 || j == 23 ? 1 : j == 14 ? 1 : j == 19 ? 4 : 16;
        EXPECT_EQ(digits_at[j].size(), expected) << "position " << j;
    }
}

TEST(RandomBytes, gives_the_asked_length_and_differs_between_draws) {
    for (std::size_t length : {0, 1, 16, 32, 1000, 70000}) EXPECT_EQ(random_bytes(length).size(), length);
    EXPECT_NE(random_bytes(32), random_bytes(32));
    // A source stuck on zero bytes would still pass the lengths above.
    EXPECT_NE(random_bytes(64), std::string(64, '\0'));
}

TEST(RandomBytes, hex_has_two_lower_case_digits_per_byte) {
    std::string hex = random_hex(20);
    ASSERT_EQ(hex.size(), 40u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_NE(random_hex(20), hex);
    EXPECT_EQ(random_hex(0), "");
}

}  // namespace
}  // namespace qv
