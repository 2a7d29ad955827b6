#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

using namespace std::string_literals;

TEST(Base64, encodes_every_tail_length_and_decodes_it_back) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\0"s, "AA=="},
        {"\xff\xff\xff", "////"},
        {"\xfb\xef\xbe", "++++"},
        {"\x00\xff\x10\x80\x7f"s, "AP8QgH8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, every_byte_value_survives_a_round_trip) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (std::size_t length = 0; length <= 5; ++length) {
        std::string part = bytes.substr(256 - length);
        EXPECT_EQ(base64_decode(base64_encode(part)), part) << length;
    }
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
}

TEST(Base64, refuses_every_text_that_is_not_the_canonical_padded_form) {
    const char* const refused[] = {
        "QR==",       // low bits of the last symbol set
        "QUF=",       // the same for two bytes
        "Zm9vYh==",   // the same after a full group
        "Zg",         // padding missing
        "Zg=",        // length not a multiple of four
        "Zm8",        //
        "Z===",       // a single symbol cannot end a group
        "====",       //
        "=Zg=",       // padding first
        "Zg=a",       // padding before a symbol
        "Zm8=Zm8=",   // padding inside the text
        "Zg==Zg==",   //
        "Zm9v====",   // a whole group of padding
        "Zm9v\n",     // white space
        " Zm9v",      //
        "Zm 9v",      //
        "Zm9v\r\n",   //
        "Zm-v",       // the URL-safe alphabet
        "Zm_v",       //
        "Zm9*",       // other characters
        "Zm9\xc3",    //
    };
    for (const char* text : refused) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    EXPECT_EQ(base64_decode("Zm9\0"s), std::nullopt);
}

// Every accepted text is the encoding of what it decodes to, so no two texts
// give the same bytes.
TEST(Base64, accepts_exactly_one_spelling_of_each_tail) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int one_byte_tails = 0;
    int two_byte_tails = 0;
    for (char a : alphabet) {
        for (char b : alphabet) {
            std::string text{a, b, '=', '='};
            if (auto bytes = base64_decode(text)) {
                ++one_byte_tails;
                EXPECT_EQ(base64_encode(*bytes), text);
            }
            for (char c : alphabet) {
                std::string text3{a, b, c, '='};
                if (auto bytes3 = base64_decode(text3)) {
                    ++two_byte_tails;
                    ASSERT_EQ(base64_encode(*bytes3), text3);
                }
            }
        }
    }
    EXPECT_EQ(one_byte_tails, 256);
    EXPECT_EQ(two_byte_tails, 65536);
}

}  // namespace
}  // namespace qv
