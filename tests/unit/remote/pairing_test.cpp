/*
 * Exercises the short-lived pairing code, the JSON record that carries it, the helpers for typed
 * text and device tokens, and the pages sent to remote devices. The code tests share state through
 * a local RemoteState: open_new_pairing_code stores a code there and returns its digits, and the
 * checking, reading and record functions then work on that stored code, so a code has to be opened
 * first. Wrong tries and the deadline also live in that state. The text, token and page tests need
 * none of it and call their functions directly.
 */
#include "remote/device_pages.h"
#include "remote/pairing.h"

#include "platform/pages.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::ScopedEnv;

TEST(PairingCodes, digits_are_the_number_modulo_a_million_with_leading_zeros) {
    struct Case {
        std::string bytes;
        const char* digits;
    };
    // The sixteen bytes are read as one big-endian number. A last byte of 0x2a gives 42, padded to
    // 000042, and 0x0f423f is 999999, the largest result there can be.
    const Case cases[] = {
        {std::string(16, '\0'), "000000"},
        {std::string(15, '\0') + "\x2a", "000042"},
        // 2^128 - 1 = 340282366920938463463374607431768211455.
        {std::string(16, '\xff'), "211455"},
        // 0x0f4240 is 1,000,000 itself.
        {std::string(13, '\0') + "\x0f\x42\x40", "000000"},
        {std::string(13, '\0') + "\x0f\x42\x3f", "999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(pairing_digits(c.bytes), c.digits);
    RemoteState remote;
    // The digits cannot be foretold, so just their shape is checked. If they are evenly spread,
    // one code in ten starts with a zero, so fifty rounds would very likely show lost padding.
    for (int i = 0; i < 50; ++i) {
        auto digits = open_new_pairing_code(remote);
        ASSERT_EQ(digits.size(), 6u);
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    }
}

TEST(PairingCodes, a_code_takes_four_wrong_tries_and_the_fifth_voids_it) {
    RemoteState remote;
    EXPECT_EQ(check_pairing_code(remote, "123456"), CodeCheck::NoCode);
    const std::string digits = open_new_pairing_code(remote);
    // The wrong guess must differ from the drawn code, so it moves to 000001 in the one case where
    // 000000 is right.
    const std::string wrong = digits == "000000" ? "000001" : "000000";
    // Empty, short and long entries use up tries just as six wrong digits do. After each of these
    // four the same code is still open.
    for (const char* tried : {wrong.c_str(), "", "12345", "1234567"}) {
        EXPECT_EQ(check_pairing_code(remote, tried), CodeCheck::Wrong) << tried;
        EXPECT_EQ(open_pairing_digits(remote), digits);
    }
    // The fifth wrong try removes the code itself, which is why even the right digits get NoCode
    // two lines below.
    EXPECT_EQ(check_pairing_code(remote, wrong), CodeCheck::TooManyWrong);
    EXPECT_EQ(open_pairing_digits(remote), std::nullopt);
    EXPECT_EQ(check_pairing_code(remote, digits), CodeCheck::NoCode);

    // A new code starts the count again; the right digits use it up.
    const std::string second = open_new_pairing_code(remote);
    EXPECT_EQ(check_pairing_code(remote, second == "000000" ? "000001" : "000000"), CodeCheck::Wrong);
    // Opening a code while another is still open replaces it and sets the count of one wrong try
    // back to 0.
    const std::string third = open_new_pairing_code(remote);
    EXPECT_EQ(remote.pairing.wrong, 0u);
    // A fresh code lasts 600 seconds; 599 is accepted because a moment passes between opening and
    // asking.
    EXPECT_EQ(pairing_seconds_left(remote) >= 599, true);
    EXPECT_EQ(check_pairing_code(remote, third), CodeCheck::Right);
    EXPECT_EQ(check_pairing_code(remote, third), CodeCheck::NoCode);
}

TEST(PairingCodes, a_code_past_its_deadline_shows_no_time_and_is_emptied_when_tried) {
    // A life of zero makes the code run out as soon as it is opened, so the test needs no waiting.
    ScopedEnv life("QUORVANE_PAIRING_CODE_MS", "0");
    RemoteState remote;
    const std::string digits = open_new_pairing_code(remote);
    EXPECT_EQ(pairing_seconds_left(remote), 0u);
    EXPECT_EQ(open_pairing_digits(remote), std::nullopt);
    // The record is built from the digits passed in, so it still comes out for a code that
    // open_pairing_digits no longer shows.
    auto record = pairing_code_record(remote, digits, std::nullopt);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("digits").as_string(), digits);
    EXPECT_EQ(record->at("left").to_number<std::uint64_t>(), 0u);
    // The reads above left the expired code in place, otherwise this would answer NoCode. The try
    // itself is what empties it.
    EXPECT_EQ(check_pairing_code(remote, digits), CodeCheck::RanOut);
    EXPECT_FALSE(remote.pairing.code);
}

TEST(PairingCodes, the_record_points_at_the_https_address_then_http_then_nothing) {
    RemoteState remote;
    const std::string digits = open_new_pairing_code(remote);
    struct Case {
        std::optional<PairingAddresses> serving;
        std::string url;
        json::value addr;
    };
    // The digits follow a '#', and browsers do not send that part of an address to the server.
    // With nothing serving, the address shrinks to a bare path and addr is a JSON null, not a
    // missing key.
    const Case cases[] = {
        {PairingAddresses{"http://100.64.0.7:8797", "https://desk.tail1.ts.net:8443", "100.64.0.7:8797"},
         "https://desk.tail1.ts.net:8443/pair#" + digits, json::value("100.64.0.7:8797")},
        {PairingAddresses{"http://100.64.0.7:8797", std::nullopt, "100.64.0.7:8797"},
         "http://100.64.0.7:8797/pair#" + digits, json::value("100.64.0.7:8797")},
        {std::nullopt, "/pair#" + digits, json::value(nullptr)},
    };
    for (const auto& c : cases) {
        auto record = pairing_code_record(remote, digits, c.serving);
        ASSERT_TRUE(record);
        const auto& object = record->as_object();
        std::vector<std::string> keys;
        for (const auto& member : object) keys.emplace_back(member.key());
        // A JSON object here iterates in insertion order, so this comparison fixes the order of
        // the keys as well as their names.
        EXPECT_EQ(keys, (std::vector<std::string>{"digits", "left", "url", "qr", "addr"}));
        EXPECT_EQ(object.at("url").as_string(), c.url);
        EXPECT_EQ(object.at("addr"), c.addr);
        const auto left = object.at("left").to_number<std::uint64_t>();
        EXPECT_TRUE(left == 599 || left == 600) << left;
        EXPECT_TRUE(object.at("qr").as_string().starts_with("<svg "));
    }
}

TEST(PairingCodes, text_fields_lose_control_characters_then_are_clipped_and_trimmed) {
    struct Case {
        json::value value;
        std::size_t n;
        const char* clipped;
    };
    // For "  Pixel\t7\n " the tab and line feed go first, leaving "  Pixel7 ", and trimming then
    // gives "Pixel7". Some literals are split because a hex escape swallows following hex digits:
    // "\x01a" would be the single byte 0x1a.
    const Case cases[] = {
        {json::value(5), 40, ""},
        {json::value(nullptr), 40, ""},
        {json::value("  Pixel\t7\n "), 40, "Pixel7"},
        {json::value("\x01\x02 \x7f  "), 40, ""},
        // Controls are not counted: the first three characters are "abc".
        {json::value("\x01" "a\x02" "bcdef"), 3, "abc"},
        // Characters, not bytes; white space left at the cut goes too.
        {json::value("\xc3\xa9t\xc3\xa9 d"), 4, "\xc3\xa9t\xc3\xa9"},
        {json::value("\xc2\x85" "x\xc2\x9f"), 40, "x"},
        {json::value(std::string(50, 'n')), 40, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
    };
    for (const auto& c : cases) EXPECT_EQ(clip_text_field(&c.value, c.n), c.clipped) << c.value;
    // A null pointer reads as empty text, just like a value that is not a string.
    EXPECT_EQ(clip_text_field(nullptr, 40), "");

    const json::value spaced("12 34-56"), number(123456);
    // Spaces and hyphens typed between the digits are dropped. A JSON number gives nothing; it
    // could not carry leading zeros anyway.
    EXPECT_EQ(code_digits(&spaced), "123456");
    EXPECT_EQ(code_digits(&number), "");
}

TEST(PairingCodes, tokens_are_64_lower_case_hex_digits_and_new_each_time) {
    const std::string a = new_device_token(), b = new_device_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(PairingCodes, the_remote_page_is_the_main_page_with_the_device_bridge) {
    auto index = find_page("/index.html");
    ASSERT_TRUE(index);
    const std::string page = remote_page_html(index->bytes);
    // Browsers enforce a policy element in the page together with the one in the header, so one
    // left in the page could still block what a wider header allows.
    EXPECT_EQ(page.find("Content-Security-Policy"), std::string::npos);
    EXPECT_EQ(page.find("<script src=\"bridge.js\"></script>"), std::string::npos);
    EXPECT_NE(page.find("<script src=\"remote-bridge.js\"></script>"), std::string::npos);
    EXPECT_NE(page.find("<meta name=\"theme-color\" content=\"#1c1c1b\">\n</head>"), std::string::npos);
    EXPECT_NE(page.find("<script src=\"remote-ui.js\"></script>\n</body>"), std::string::npos);

    struct Case {
        const char* index;
        const char* remote;
    };
    // None of these inputs has a closing head tag, so no theme-color element appears in the
    // results. The script and body replacements apply to both occurrences, unlike the policy
    // removal.
    const Case cases[] = {
        // The line break after the policy element stays; only the first element goes.
        {"<meta http-equiv=\"Content-Security-Policy\" content=\"x\">\nA<meta http-equiv=\"Content-Security-Policy\">",
         "\nA<meta http-equiv=\"Content-Security-Policy\">"},
        {"<script src=\"bridge.js\"></script><script src=\"bridge.js\"></script>",
         "<script src=\"remote-bridge.js\"></script><script src=\"remote-bridge.js\"></script>"},
        {"</body></body>", "<script src=\"remote-ui.js\"></script>\n</body><script src=\"remote-ui.js\"></script>\n</body>"},
        {"no page", "no page"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_page_html(c.index), c.remote);
}

TEST(PairingCodes, the_pairing_page_loads_its_script_after_its_form) {
    const std::string_view page = pairing_page_html();
    EXPECT_TRUE(page.starts_with("<!doctype html>\r\n<html lang=\"en\">\r\n"));
    EXPECT_TRUE(page.ends_with("</main>\r\n<script src=\"pair.js\"></script>\r\n</body>\r\n</html>\r\n"));
    // Every line ends with CR LF.
    for (std::size_t at = page.find('\n'); at != std::string_view::npos; at = page.find('\n', at + 1))
        EXPECT_EQ(page[at - 1], '\r');
    // The closing quote belongs to the search text, so id="f" cannot be satisfied by a longer id
    // that starts with f.
    for (const char* id : {"id=\"f\"", "id=\"code\"", "id=\"name\"", "id=\"go\"", "id=\"msg\"", "id=\"how\""})
        EXPECT_NE(page.find(id), std::string_view::npos) << id;
    for (const char* file : {"/pair.js", "/remote.css", "/tip.js", "/tip.css", "/style.css"})
        EXPECT_TRUE(find_page(file)) << file;
}

TEST(PairingCodes, page_names_are_refused_public_or_for_paired_devices) {
    // Two dots are refused even inside a name, as in "a..b", and so is index.html, although
    // find_page has it.
    for (const char* name : {"bridge.js", "index.html", ".env", "a..b", "..", "a\\b"})
        EXPECT_TRUE(is_refused_page_name(name)) << name;
    for (const char* name : {"pair.js", "remote.css", "manifest.webmanifest", "icon-light.png"}) {
        EXPECT_FALSE(is_refused_page_name(name)) << name;
        EXPECT_TRUE(is_public_page_name(name)) << name;
    }
    // The comparison is case-sensitive: Pair.js is not pair.js.
    for (const char* name : {"app.js", "remote-bridge.js", "Pair.js"}) EXPECT_FALSE(is_public_page_name(name)) << name;
}

}  // namespace
}  // namespace qv
