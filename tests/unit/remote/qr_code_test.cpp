/*
 * Checks the QR encoder from two sides: by having zbarimg, a separate reader, decode the drawn
 * symbol, and by comparing the SVG text and the segment split with exact values. qr_encode turns
 * text into modules and qr_svg draws them as one path. The helpers go the other way: path_squares
 * parses the path back into coordinates, and decoded_by_zbarimg paints them into an image file of
 * the size view_side reports. The read-back test needs zbarimg and timeout installed.
 */
#include "remote/qr_code.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

namespace qv {
namespace {

using testing::TempDir;

// Image pixels per module along each axis, so a view 29 modules wide becomes a picture 174 pixels
// wide.
constexpr int kScale = 6;

// The dark squares the SVG path draws, as (x, y), in path order.
std::vector<std::pair<int, int>> path_squares(const std::string& svg) {
    // The space before d keeps the search from stopping at an attribute whose name merely ends in
    // d; the 4 is the length of this search text.
    const auto start = svg.find(" d=\"");
    const auto end = svg.find('"', start + 4);
    const std::string d = svg.substr(start + 4, end - start - 4);
    std::vector<std::pair<int, int>> squares;
    std::size_t at = 0;
    while (at < d.size()) {
        int x = 0, y = 0, used = 0;
        // %n stores how many characters were read but does not count towards the 2 that sscanf
        // returns. It is reached only when the whole literal tail matched, so used staying 0 means
        // a malformed piece.
        if (std::sscanf(d.c_str() + at, "M%d %dh1v1h-1z%n", &x, &y, &used) != 2 || used == 0) {
            // Returning here also ends the loop, which could not move forward with used at 0.
            ADD_FAILURE() << "unexpected path piece at " << at;
            return squares;
        }
        squares.emplace_back(x, y);
        at += static_cast<std::size_t>(used);
    }
    return squares;
}

int view_side(const std::string& svg) {
    int a = 0, b = 0;
    const auto at = svg.find("viewBox=\"");
    EXPECT_EQ(std::sscanf(svg.c_str() + at, "viewBox=\"0 0 %d %d\"", &a, &b), 2);
    EXPECT_EQ(a, b);
    return a;
}

// Draws the path as a grey-scale picture and asks zbarimg what it reads.
std::string decoded_by_zbarimg(const std::string& svg, const TempDir& dir) {
    const int side = view_side(svg);
    const int pixels = side * kScale;
    // The picture starts out white and just the dark modules are painted, so the border that
    // readers need around the symbol is there without being drawn.
    std::string image(static_cast<std::size_t>(pixels * pixels), static_cast<char>(255));
    // Path coordinates already include the border. A module at (4, 4) fills pixel rows and columns
    // 24 to 29.
    for (auto [x, y] : path_squares(svg))
        for (int dy = 0; dy < kScale; ++dy)
            for (int dx = 0; dx < kScale; ++dx)
                image[static_cast<std::size_t>((y * kScale + dy) * pixels + x * kScale + dx)] = 0;
    const auto file = dir / "code.pgm";
    {
        // The inner block closes the file, and so flushes it, before zbarimg opens it.
        std::ofstream out(file, std::ios::binary);
        // This is the header of a binary PGM: width, height and the value for white, followed by
        // one byte per pixel.
        out << "P5\n" << pixels << " " << pixels << "\n255\n" << image;
    }
    // The order of the -S options matters: the first switches every symbology off and the second
    // turns QR back on. --raw leaves out the type prefix, so the output can be compared with the
    // text.
    const std::string command = "timeout 30 zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + file.string() + "' 2>'" +
                                (dir / "zbarimg.err").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // zbarimg exits with a non-zero status when it finds no symbol, so an unreadable picture fails
    // here with its error text.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command << ": " << testing::read_text(dir / "zbarimg.err");
    // One line feed is removed because zbarimg adds it after the symbol; it is not part of the
    // encoded text.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(PairingCodes, qr_codes_of_pairing_addresses_read_back_as_the_same_text) {
    TempDir dir;
    const char* texts[] = {
        "https://desk.tail1234.ts.net:8443/pair#012345",
        "http://100.101.102.103:8797/pair#999999",
        "/pair#000042",
        // Long enough that the character counts grow past version 9.
        "https://a-very-long-machine-name-for-a-test.tailcafe12.ts.net:8443/pair#123456?"
        "PADDINGPADDINGPADDINGPADDINGPADDINGPADDINGPADDINGPADDINGPADDINGPADDINGPADDING1234567890123456789012345",
    };
    for (const char* text : texts) {
        auto modules = qr_encode(text);
        ASSERT_TRUE(modules) << modules.error();
        const std::string svg = qr_svg(*modules);
        // The 8 is a border of four modules on each of two opposite sides.
        EXPECT_EQ(view_side(svg), modules->side + 8) << text;
        EXPECT_EQ(decoded_by_zbarimg(svg, dir), text);
    }
}

TEST(PairingCodes, the_svg_is_one_rect_and_one_path_starting_at_the_finder_corner) {
    auto modules = qr_encode("/pair#000042");
    ASSERT_TRUE(modules);
    // 21 modules is the smallest QR symbol, version 1. With the border it gives the 29 in the
    // expected head, and puts the finder corner at (4, 4).
    ASSERT_EQ(modules->side, 21);
    const std::string svg = qr_svg(*modules);
    const std::string head =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" width=\"172\" height=\"172\" "
        "shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code that opens the pairing page\">"
        "<rect width=\"29\" height=\"29\" fill=\"#fff\"/><path d=\"M4 4h1v1h-1zM5 4h1v1h-1z";
    EXPECT_EQ(svg.substr(0, head.size()), head);
    EXPECT_TRUE(svg.ends_with("h1v1h-1z\" fill=\"#000\"/></svg>"));
    EXPECT_EQ(svg.find('\n'), std::string::npos);
    // One square per dark module, row by row.
    auto squares = path_squares(svg);
    std::size_t dark = 0;
    for (bool d : modules->dark) dark += d ? 1 : 0;
    EXPECT_EQ(squares.size(), dark);
    // Squares are stored as (x, y), so the comparison swaps them to sort by row first and then by
    // column.
    EXPECT_TRUE(std::is_sorted(squares.begin(), squares.end(),
                               [](auto a, auto b) { return std::pair(a.second, a.first) < std::pair(b.second, b.first); }));
}

TEST(PairingCodes, the_split_takes_the_fewest_bits) {
    struct Case {
        const char* text;
        int version;
        std::vector<QrMode> modes;
        std::size_t bits;
    };
    using enum QrMode;
    // A segment costs a 4-bit mode, a character count and its data. Two digits alone would cost 4
    // + 10 + 7 = 21 bits against 16 as bytes. Ten digits take three groups of 10 bits and one
    // digit of 4, hence 34; from version 10 the numeric count widens from 10 to 12 bits.
    const Case cases[] = {
        // Six digits after bytes: a numeric segment (4 + 10 + 20 bits) beats six bytes (48).
        {"https://h.ts.net/pair#012345", 1, {Byte, Numeric}, 4 + 8 + 22 * 8 + 4 + 10 + 20},
        // Two digits do not pay for a segment of their own.
        {"http://a/pair#12", 1, {Byte}, 4 + 8 + 16 * 8},
        // Upper-case letters, digits and ':' go alphanumeric together.
        {"HTTP://A:8797/PAIR", 1, {Alphanumeric}, 4 + 9 + 11 * 9},
        {"0123456789", 1, {Numeric}, 4 + 10 + 34},
        {"0123456789", 10, {Numeric}, 4 + 12 + 34},
        {"", 1, {}, 0},
    };
    for (const auto& c : cases) {
        auto segments = qr_segments(c.text, c.version);
        std::vector<QrMode> modes;
        std::string joined;
        for (const auto& segment : segments) {
            modes.push_back(segment.mode);
            joined += segment.data;
        }
        // Joining the segments must give the text back, so a cheap split that loses or reorders
        // characters cannot pass.
        EXPECT_EQ(joined, c.text);
        EXPECT_EQ(modes, c.modes) << c.text;
        EXPECT_EQ(qr_segment_bits(segments, c.version), c.bits) << c.text;
    }
}

}  // namespace
}  // namespace qv
