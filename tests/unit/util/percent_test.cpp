/*
 * Checks percent-encoding with a caller-chosen set of bytes to keep, and decoding that leaves
 * broken escapes alone. The last test joins the two over the 256 byte values.
 */
#include "util/percent.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

using namespace std::string_literals;

TEST(Percent, bytes_the_caller_does_not_keep_are_written_as_upper_case_hex) {
    const auto with_slash = [](unsigned char c) { return is_unreserved(c) || c == '/'; };
    struct Case {
        std::string input;
        const char* unreserved;
        const char* with_slash;
    };
    // The two expected columns differ only where the input has a slash. The last input needs the s
    // suffix, or the string would end at its leading zero byte.
    const Case cases[] = {
        {"", "", ""},
        {"az-AZ_09.~", "az-AZ_09.~", "az-AZ_09.~"},
        {"/a b/", "%2Fa%20b%2F", "/a%20b/"},
        {"#&=+%", "%23%26%3D%2B%25", "%23%26%3D%2B%25"},
        {"é", "%C3%A9", "%C3%A9"},
        {"\x00\x7f\xff"s, "%00%7F%FF", "%00%7F%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_encode(c.input, is_unreserved), c.unreserved) << c.input;
        EXPECT_EQ(percent_encode(c.input, with_slash), c.with_slash) << c.input;
    }
}

TEST(Percent, only_a_whole_escape_is_decoded) {
    struct Case {
        const char* input;
        std::string decoded;
    };
    // In "%%41" the first percent sign starts no whole escape and stays, and decoding goes on at
    // the next byte, where %41 gives "A".
    const Case cases[] = {
        {"a%20b", "a b"},
        {"%2f%2F", "//"},
        {"%C3%A9", "é"},
        {"%00", "\0"s},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.input), c.decoded) << c.input;
}

TEST(Percent, every_byte_comes_back_from_its_encoding) {
    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(percent_decode(percent_encode(all, is_unreserved)), all);
}

}  // namespace
}  // namespace qv
