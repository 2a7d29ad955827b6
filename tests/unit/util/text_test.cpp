/*
 * Checks the text helpers: lower-casing, UTF-8 decoding and repair, white space, counting by
 * character and ASCII case folding. Invalid bytes run through most of the tables. Lower-casing and
 * lossy_utf8 replace them with U+FFFD, while trimming, cutting and joining hand back the original
 * bytes. The decoding tests fix how long an invalid part is, and the counting test relies on the
 * same division.
 */
#include "util/text.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <string>

namespace qv {
namespace {

using namespace std::string_literals;

TEST(Text, to_lower_uses_the_full_mapping_of_the_root_locale) {
    struct Case {
        std::string input;
        const char* lower;
    };
    // A sigma takes its final form only after a letter and at the end of a word, so a plain
    // letter-by-letter mapping would fail here. The last row shows that an invalid byte after the
    // word does not change this.
    const Case cases[] = {
        {"", ""},
        {"Hello, World", "hello, world"},
        {"ΟΔΟΣ", "οδος"},                    // final sigma
        {"ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},        // final at each word end
        {"ΣΑΣ", "σας"},                      // only the last one is final
        {"Σ", "σ"},                          // a lone sigma is not final
        {"Straße STRASSE", "straße strasse"},  // ß has no lower-case change
        {"İstanbul", "i\u0307stanbul"},     // dotted capital I keeps its dot
        {"DIŞ", "diş"},                      // plain I is i, never dotless ı
        {"ÀÉÎÕÜ ǅ Ǆ", "àéîõü ǆ ǆ"},
        {"ПРИВЕТ Мир", "привет мир"},
        {"ＡＢＣ 日本語 😀", "ａｂｃ 日本語 😀"},
        {"A\xffZ", "a\uFFFDz"},
        {"\xce", "\uFFFD"},  // half of a Greek letter
        {"ΟΔΟΣ\xff", "οδος\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
}

TEST(Text, to_lower_ignores_the_default_locale) {
    // Copied into a string of its own because the default is replaced below and has to be put back
    // afterwards.
    const std::string saved = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::string lower = to_lower("DIŞ İ I");
    // The default belongs to the whole process, so it is restored before the check and later tests
    // do not run under Turkish rules.
    uloc_setDefault(saved.c_str(), &status);
    EXPECT_EQ(lower, "diş i\u0307 i");
}

TEST(Text, lossy_utf8_replaces_each_maximal_invalid_subpart_once) {
    struct Case {
        std::string input;
        std::string output;
    };
    // An invalid part is the longest start of a character that could still have been completed. E2
    // 82 followed by E2 82 AC is one such part and then a whole €. ED cannot be followed by A0, so
    // the surrogate form falls into three parts.
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"é€😀\uFFFD", "é€😀\uFFFD"},
        // The Unicode standard's own example (section 3.9, table 3-8).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},              // overlong: C0 can never start a character
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},    // overlong three-byte form
        {"\xF0\x80\x80\xAF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},    // a surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xF5\xBF", "\uFFFD\uFFFD"},
        {"\xF0\x9F\x98", "\uFFFD"},                // an emoji cut short
        {"\xF0\x9F\x98!", "\uFFFD!"},
        {"\xE2\x82\xE2\x82\xAC", "\uFFFD€"},
        {"\x80\x80", "\uFFFD\uFFFD"},
        {"a\0b"s, "a\0b"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.input), c.output) << c.input;
        // Text is valid exactly when the repair changes nothing. A real U+FFFD in the input is
        // valid and must not be taken for damage.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.output) << c.input;
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
    }
}

TEST(Text, decode_and_append_agree_on_every_length_boundary) {
    // The last and first code points of each encoded length, with the neighbours of the surrogate
    // range: 0x7F takes one byte and 0x80 two, 0xFFFF takes three and 0x10000 four.
    for (char32_t code_point : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu, 0x10000u,
                                0x10FFFFu}) {
        std::string bytes;
        append_utf8(bytes, code_point);
        // The added text checks that one step takes only the bytes of its own character.
        const Utf8Step step = decode_utf8(bytes + "tail");
        EXPECT_TRUE(step.valid) << std::hex << static_cast<unsigned>(code_point);
        EXPECT_EQ(static_cast<unsigned>(step.code_point), static_cast<unsigned>(code_point));
        EXPECT_EQ(step.length, bytes.size());
    }
    // The two ends of the surrogate range and the first value past Unicode cannot be encoded, so
    // U+FFFD is written in their place.
    for (char32_t bad : {0xD800u, 0xDFFFu, 0x110000u}) {
        std::string bytes;
        append_utf8(bytes, bad);
        EXPECT_EQ(bytes, "\uFFFD");
    }
    // Empty input gives length 0, so a loop that advances by `length` must test for the end
    // itself.
    EXPECT_EQ(decode_utf8("").length, 0u);
    const Utf8Step cut = decode_utf8("\xE2\x82");
    EXPECT_FALSE(cut.valid);
    // Both bytes of the cut character count as one step, so they are replaced once and not twice.
    EXPECT_EQ(cut.length, 2u);
    EXPECT_EQ(static_cast<unsigned>(cut.code_point), static_cast<unsigned>(kReplacementCharacter));
}

TEST(Text, white_space_is_the_unicode_property) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                       U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
    // Zero-width characters look like space but lack the property. The last two values lie outside
    // Unicode and must simply give false.
    for (char32_t c : {U'\0', U'a', U'\u00AD', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF', U'\U0010FFFF',
                       static_cast<char32_t>(0x110000), static_cast<char32_t>(0xFFFFFFFF)})
        EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, trim_removes_unicode_white_space_at_both_ends_only) {
    struct Case {
        std::string input;
        std::string trimmed;
    };
    // Trimming goes by whole characters, so bytes that merely resemble part of a space stay. In
    // the row with 0x80 before U+3000, the three bytes of the space go and the stray byte is kept.
    const Case cases[] = {
        {"", ""},
        {" \t\n", ""},
        {"\u3000\u00A0 héllo wörld\t\u2029", "héllo wörld"},
        {"\u3000日本\u3000語\u3000", "日本\u3000語"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},          // zero width space stays
        {"\uFEFFx", "\uFEFFx"},
        {"\u2028😀\u0085", "😀"},
        {"x \xE3\x80", "x \xE3\x80"},                // a cut U+3000 is not white space
        {"a\xE3\x80\x80\x80", "a\xE3\x80\x80\x80"},  // nor is U+3000 with a stray byte after it
        {"\x80\u3000", "\x80"},
        {"\u3000\xff", "\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.input), c.trimmed) << c.input;
}

TEST(Text, count_and_first_chars_work_in_characters_not_bytes) {
    struct Case {
        std::string input;
        std::size_t count;
        std::size_t n;
        std::string prefix;
    };
    // A limit of 0 gives an empty prefix, and one past the end gives the whole text. In the row
    // with C0 AF each of the two bytes is a character of its own, so the text has 4 and the first
    // 3 end after AF.
    const Case cases[] = {
        {"", 0, 3, ""},
        {"abc", 3, 0, ""},
        {"abc", 3, 10, "abc"},
        {"héllo", 5, 2, "hé"},
        {"日本語", 3, 2, "日本"},
        {"😀👍x", 3, 1, "😀"},
        {"e\u0301x", 3, 1, "e"},              // a combining mark is its own character
        {"Ωμέγα Ω", 7, 5, "Ωμέγα"},
        {"\xF0\x9F\x98", 1, 1, "\xF0\x9F\x98"},  // a cut emoji is one replaced character
        {"a\xC0\xAF" "b", 4, 3, "a\xC0\xAF"},
        {"\xE2\x82x€", 3, 2, "\xE2\x82x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(count_chars(c.input), c.count) << c.input;
        // The prefix holds the bytes of the input, not their replacements.
        EXPECT_EQ(first_chars(c.input, c.n), c.prefix) << c.input << " " << c.n;
        // Repair turns each invalid part into one character, so the count must be the same before
        // and after.
        EXPECT_EQ(count_chars(lossy_utf8(c.input)), c.count) << c.input;
    }
}

TEST(Text, join_whitespace_runs_leaves_single_spaces_between_parts) {
    struct Case {
        std::string input;
        std::string joined;
    };
    // A run of mixed white space becomes one ASCII space, and runs at either end vanish.
    // Zero-width spaces and invalid bytes count as part of a word.
    const Case cases[] = {
        {"", ""},
        {" \u3000\t ", ""},
        {"word", "word"},
        {"  hello\u3000\u3000world \u00A0 again\n", "hello world again"},
        {"日本\t語\u2028русский\r\n\r\nελληνικά", "日本 語 русский ελληνικά"},
        {"a\u200Bb  c", "a\u200Bb c"},
        {"x\xff \xff y", "x\xff \xff y"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_whitespace_runs(c.input), c.joined) << c.input;
}

TEST(Text, ascii_case_folding_touches_only_a_to_z) {
    // The accented capital keeps its bytes, and the signs that sit next to the letters in ASCII
    // stay as they are.
    EXPECT_EQ(ascii_lower("HeLLo ÀB [@]_^Z"), "hello Àb [@]_^z");
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // "[" and "{" are 0x5B and 0x7B, so a comparison that merely ignored the case bit would
    // wrongly call them equal.
    const Case cases[] = {
        {"", "", true},
        {"Content-Type", "content-TYPE", true},
        {"abc", "abcd", false},
        {"ÀB", "àb", false},  // only ASCII letters fold
        {"@", "`", false},    // 0x40 and 0x60 differ only in the case bit
        {"[", "{", false},
        {"Z", "z", true},
    };
    for (const auto& c : cases) EXPECT_EQ(equals_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace qv
