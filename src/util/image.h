// Pictures in memory: RGBA and gray, resampled with one triangle filter,
// and the PNG and JPEG files the models and pages are given.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Rows packed one after another, four bytes a pixel: red, green, blue, alpha.
struct RgbaImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const RgbaImage&) const = default;
};

// One byte a pixel.
struct GrayImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const GrayImage&) const = default;
};

// Resamples to exactly width x height with a triangle (linear) filter over
// all four channels; the aspect ratio is not kept. A size of 0 gives an
// empty picture.
[[nodiscard]] RgbaImage resample_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// Baseline JPEG at `quality` (1 to 100); alpha is dropped.
[[nodiscard]] std::expected<std::string, std::string> encode_jpeg(const RgbaImage& image, int quality);
[[nodiscard]] std::expected<std::string, std::string> encode_png(const RgbaImage& image);
[[nodiscard]] std::expected<RgbaImage, std::string> decode_png(std::string_view bytes);

}  // namespace qv
