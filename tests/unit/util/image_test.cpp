/*
 * Checks the scaling of pictures and their JPEG and PNG coding against pictures computed in the
 * code, so no sample files are needed. Each picture is an RgbaImage with four bytes per pixel, row
 * after row. The coders are judged from outside: JPEG markers are parsed by hand and the pixels
 * decoded with TurboJPEG, while other kinds of PNG are written by libpng. Failures come back as
 * texts, and only their opening words are compared.
 */
#include "util/image.h"

#include <gtest/gtest.h>

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace {

RgbaImage filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> colour) {
    RgbaImage image{width, height, {}};
    // One factor is widened before the multiplication, so that a large picture cannot overflow 32
    // bits.
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
    return image;
}

// Points at the four bytes of one pixel: in a picture 300 wide, (2, 1) starts at byte (300 + 2) *
// 4 = 1208. Nothing checks the range, so x and y must lie inside the picture.
const std::uint8_t* pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    return image.pixels.data() + (std::size_t(y) * image.width + x) * 4;
}

// Red rises to the right and green downwards, blue and alpha vary with
// both; `block` puts a flat square on top.
RgbaImage test_picture(std::uint32_t width, std::uint32_t height, bool block = true) {
    RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t(y) * width + x) * 4;
            // Dividing by width - 1 makes the last column exactly 255. Width and height must
            // therefore be at least 2.
            p[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
            p[2] = static_cast<std::uint8_t>((x + y) * 255 / (width + height - 2));
            // Wraps around, so neighbours can differ sharply: x * y = 255 gives alpha 0 and 256
            // gives 255. The flat square, columns and rows 16 to 79, leaves alpha as it is.
            p[3] = static_cast<std::uint8_t>(255 - (x * y) % 256);
            if (block && x >= 16 && x < 80 && y >= 16 && y < 80) p[0] = p[1] = p[2] = 230;
        }
    return image;
}

TEST(Image, every_size_comes_out_as_asked_and_a_flat_colour_stays_flat) {
    struct Case {
        std::uint32_t in_width, in_height, out_width, out_height;
    };
    // Covers shrinking, enlarging, an unchanged size, single pixels, and 7x300 to 500x2, which
    // grows one way while it shrinks the other.
    const Case cases[] = {
        {2560, 1600, 1280, 800}, {3000, 10, 1280, 4},  {1281, 700, 1280, 699}, {100, 50, 64, 36},
        {3, 3, 7, 11},           {1, 1, 64, 36},       {64, 36, 1, 1},         {5, 5, 5, 5},
        {7, 300, 500, 2},
    };
    const std::array<std::uint8_t, 4> colour{200, 17, 90, 128};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_width) + "x" + std::to_string(c.in_height) + " to " +
                     std::to_string(c.out_width) + "x" + std::to_string(c.out_height));
        const RgbaImage out = resample_triangle(filled(c.in_width, c.in_height, colour), c.out_width, c.out_height);
        // The comparison is exact and includes the size. Filter weights that do not add up to one
        // after rounding would shift the colour by a step and fail.
        EXPECT_EQ(out, filled(c.out_width, c.out_height, colour));
    }
    // Nothing to read, or nothing asked for: an empty picture.
    EXPECT_EQ(resample_triangle(filled(10, 10, colour), 0, 5), RgbaImage{});
    EXPECT_EQ(resample_triangle(filled(10, 10, colour), 5, 0), RgbaImage{});
    EXPECT_EQ(resample_triangle(RgbaImage{}, 5, 5), RgbaImage{});
    // A 4x4 picture needs 64 bytes and has 10, which must be noticed before anything is read from
    // it.
    EXPECT_EQ(resample_triangle(RgbaImage{4, 4, std::vector<std::uint8_t>(10)}, 2, 2), RgbaImage{});
}

TEST(Image, a_ramp_stays_monotone_when_shrunk_and_enlarged) {
    // Drawn without the flat square, which would interrupt the steady rise that is checked here.
    const RgbaImage ramp = test_picture(300, 200, false);
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{37, 23}, {1280, 4}, {1000, 700}, {300, 23}, {64, 36}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const RgbaImage out = resample_triangle(ramp, width, height);
        ASSERT_EQ(out.pixels.size(), std::size_t(width) * height * 4);
        // Red may not fall along a row, and green, in the next loop, may not fall down a column.
        // ASSERT stops at the first bad pixel instead of reporting thousands.
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 1; x < width; ++x) ASSERT_LE(pixel(out, x - 1, y)[0], pixel(out, x, y)[0]) << x << "," << y;
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t y = 1; y < height; ++y) ASSERT_LE(pixel(out, x, y - 1)[1], pixel(out, x, y)[1]) << x << "," << y;
        // A picture of one colour would pass the checks above, so the ends must also stay near 0
        // and 255. They are not exact because, at 37 columns from 300, an edge pixel blends
        // several input columns.
        EXPECT_LT(pixel(out, 0, height - 1)[0], 20);
        EXPECT_GT(pixel(out, width - 1, height - 1)[0], 235);
    }
}

TEST(Image, a_big_shrink_averages_every_pixel_it_covers) {
    // Black and white pixels in turn: a filter that reads only a few
    // neighbours gives black or white, an average gives grey.
    RgbaImage board{999, 999, {}};
    for (std::uint32_t y = 0; y < 999; ++y)
        for (std::uint32_t x = 0; x < 999; ++x) {
            const std::uint8_t v = (x + y) % 2 ? 255 : 0;
            board.pixels.insert(board.pixels.end(), {v, v, v, v});
        }
    // 999 divides evenly by 9 but not by 10 or 64, so blocks with whole and with fractional edges
    // are both covered.
    for (const std::uint32_t side : {9u, 10u, 64u}) {
        const RgbaImage out = resample_triangle(board, side, side);
        for (const std::uint8_t value : out.pixels) ASSERT_NEAR(value, 127.5, 4) << side;
    }
}

// The quantisation tables of the baseline standard, in natural order.
constexpr std::array<int, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// The index is the place in the file and the value is row * 8 + column: entry 2 is 8, so the third
// stored number belongs to row 1, column 0.
constexpr std::array<int, 64> kZigzag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The usual quality scale of JPEG libraries: 50 leaves the table as it is. Quality 70 gives a
// scale of 60, so 16 becomes (960 + 50) / 100 = 10. Quality 10 gives 500, where 99 would become
// 495 and is held at 255, the most one byte can store. The lower bound of 1 avoids a divisor of
// zero. Quality 0 must not be passed, as it would divide by zero.
std::array<int, 64> scaled(const std::array<int, 64>& table, int quality) {
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::array<int, 64> out{};
    for (int i = 0; i < 64; ++i) out[i] = std::clamp((table[i] * scale + 50) / 100, 1, 255);
    return out;
}

struct JpegMarkers {
    bool baseline = false, progressive = false;
    std::map<int, std::array<int, 64>> tables;  // by table number, natural order
};

// The frame kind and quantisation tables, read from the markers before the scan.
JpegMarkers read_markers(const std::string& jpeg) {
    JpegMarkers found;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    // Skips the two-byte marker that starts the picture and has no length field.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && bytes[at] == 0xFF) {
        const int marker = bytes[at + 1];
        // The length is stored high byte first and counts its own two bytes but not the marker, so
        // the next marker lies 2 + length further on.
        const std::size_t length = (std::size_t(bytes[at + 2]) << 8) | bytes[at + 3];
        // This marker starts the scan; what follows its header is compressed data and no longer a
        // chain of segments.
        if (marker == 0xDA) break;
        if (marker == 0xC0) found.baseline = true;
        if (marker == 0xC2) found.progressive = true;
        // One segment may hold several tables, each a byte of precision and number followed by 64
        // values. A length of 67 holds one table, 132 holds two.
        if (marker == 0xDB)
            for (std::size_t p = at + 4; p + 65 <= at + 2 + length; p += 65) {
                EXPECT_EQ(bytes[p] >> 4, 0) << "eight-bit tables";
                auto& table = found.tables[bytes[p] & 15];
                // Values are stored in zigzag order and put back into natural order, so that they
                // compare directly with the tables above.
                for (int k = 0; k < 64; ++k) table[kZigzag[k]] = bytes[p + 1 + k];
            }
        at += 2 + length;
    }
    return found;
}

TEST(Image, jpeg_is_baseline_with_the_standard_tables_scaled_and_decodes_close_to_the_picture) {
    const RgbaImage picture = test_picture(320, 200);
    struct Case {
        int quality;
        double mean_error;
    };
    // The permitted mean error grows as the quality falls, because coarser tables lose more.
    const Case cases[] = {{70, 3.0}, {50, 4.0}, {95, 1.5}, {10, 12.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        auto jpeg = encode_jpeg(picture, c.quality);
        ASSERT_TRUE(jpeg) << jpeg.error();
        JpegMarkers markers = read_markers(*jpeg);
        EXPECT_TRUE(markers.baseline);
        EXPECT_FALSE(markers.progressive);
        // A missing table would be created here as all zeros, which cannot match because scaled()
        // never gives less than 1.
        EXPECT_EQ(markers.tables[0], scaled(kLuminance, c.quality));
        EXPECT_EQ(markers.tables[1], scaled(kChrominance, c.quality));

        // Owned by a pointer with its own deleter, so the decoder is released even when an ASSERT
        // leaves the test early.
        std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
        int width = 0, height = 0, subsampling = 0, colours = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(jpeg->data());
        ASSERT_EQ(tjDecompressHeader3(decoder.get(), data, jpeg->size(), &width, &height, &subsampling, &colours), 0);
        ASSERT_EQ(width, 320);
        ASSERT_EQ(height, 200);
        std::vector<unsigned char> rgb(std::size_t(width) * height * 3);
        ASSERT_EQ(tjDecompress2(decoder.get(), data, jpeg->size(), rgb.data(), width, 0, height, TJPF_RGB, 0), 0);
        // Mean absolute difference over red, green and blue. The decoded picture has 3 bytes per
        // pixel and the source 4; alpha is left out because JPEG does not carry it.
        double total = 0;
        for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
            for (int channel = 0; channel < 3; ++channel)
                total += std::abs(int(rgb[i * 3 + channel]) - int(picture.pixels[i * 4 + channel]));
        EXPECT_LT(total / (double(width) * height * 3), c.mean_error);
        // Inside the flat block the colour holds.
        EXPECT_NEAR(rgb[(std::size_t(48) * width + 48) * 3], 230, 3);
    }
}

TEST(Image, png_keeps_every_pixel_and_other_png_kinds_decode_to_rgba) {
    const RgbaImage picture = test_picture(123, 45);
    auto png = encode_png(picture);
    ASSERT_TRUE(png) << png.error();
    auto decoded = decode_png(*png);
    ASSERT_TRUE(decoded) << decoded.error();
    // PNG is lossless, so every byte must match, the uneven alpha included.
    EXPECT_EQ(*decoded, picture);

    // Gray, gray with alpha and RGB files, written by libpng itself.
    struct Case {
        const char* name;
        png_uint_32 format;
        std::vector<std::uint8_t> pixels;  // two pixels in the file's own layout
        std::vector<std::uint8_t> rgba;
    };
    // Gray is repeated into all three colours, and a file without alpha becomes fully opaque, 255.
    const Case cases[] = {
        {"gray", PNG_FORMAT_GRAY, {7, 250}, {7, 7, 7, 255, 250, 250, 250, 255}},
        {"gray and alpha", PNG_FORMAT_GA, {7, 0, 250, 128}, {7, 7, 7, 0, 250, 250, 250, 128}},
        {"rgb", PNG_FORMAT_RGB, {1, 2, 3, 200, 100, 50}, {1, 2, 3, 255, 200, 100, 50, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = 2;
        image.height = 1;
        image.format = c.format;
        png_alloc_size_t size = 0;
        // The first call has no buffer and only reports the size needed; the second writes into a
        // string of that size. A row stride of 0 means tightly packed rows.
        ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, c.pixels.data(), 0, nullptr));
        std::string file(size, '\0');
        ASSERT_TRUE(png_image_write_to_memory(&image, file.data(), &size, 0, c.pixels.data(), 0, nullptr));
        // The second call sets `size` to what was really written, so any surplus at the end is cut
        // off.
        file.resize(size);
        auto read = decode_png(file);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, (RgbaImage{2, 1, c.rgba}));
    }
}

// The CRC-32 that PNG uses, computed bit by bit: it starts with all ones and is inverted at the
// end.
std::uint32_t crc32_of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        // 0 - (crc & 1) is all ones for a set low bit and 0 otherwise, so the polynomial is mixed
        // in only when a one is shifted out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG whose header claims `width` x `height`, with a correct checksum,
// followed by the data of a one-pixel picture.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    std::string file = *encode_png(filled(1, 1, {1, 2, 3, 4}));
    // Writes four bytes, highest first as PNG requires: 100000 becomes 00 01 86 A0.
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(value >> (24 - 8 * i));
    };
    // Signature (8), length (4), "IHDR" (4), then width and height; the CRC covers the type and the data.
    put(16, width);
    put(20, height);
    // Has to come after both sizes are in place. The 17 bytes from offset 12 are the type (4) and
    // the header data (13), and their checksum follows at 29.
    put(29, crc32_of(file.substr(12, 17)));
    return file;
}

TEST(Image, bad_input_fails_with_a_sentence) {
    const RgbaImage picture = test_picture(40, 30);
    const std::string png = *encode_png(picture);
    RgbaImage short_pixels = picture;
    // Takes away exactly one pixel, the smallest shortage that leaves whole pixels.
    short_pixels.pixels.resize(short_pixels.pixels.size() - 4);

    using Bytes = std::expected<std::string, std::string>;
    const std::vector<std::pair<std::string, Bytes>> results = {
        {"quality 0", encode_jpeg(picture, 0)},
        {"quality 101", encode_jpeg(picture, 101)},
        {"jpeg of nothing", encode_jpeg(RgbaImage{}, 70)},
        {"jpeg of too few pixels", encode_jpeg(short_pixels, 70)},
        {"png of nothing", encode_png(RgbaImage{})},
        {"png of too few pixels", encode_png(short_pixels)},
    };
    for (const auto& [name, result] : results) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("The picture could not be made into a")) << result.error();
    }
    // The false sizes carry a valid checksum, so it is the size itself that must be refused.
    // 100000 x 100000 pixels would need 40 GB as RGBA.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"not a png", "GIF89a, not a PNG at all"},
        {"cut short", png.substr(0, png.size() / 2)},
        {"a huge size claimed", png_claiming(100000, 100000)},
        {"a zero size claimed", png_claiming(0, 10)},
    };
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        auto read = decode_png(file);
        ASSERT_FALSE(read);
        // Only the fixed opening is compared; the detail after the colon may differ from case to
        // case.
        EXPECT_TRUE(read.error().starts_with("The picture could not be read as a PNG: ")) << read.error();
    }
    // The checksum trick itself is sound: a claimed size that fits decodes as far as the data goes.
    EXPECT_TRUE(decode_png(png_claiming(1, 1)));
}

}  // namespace
}  // namespace qv
