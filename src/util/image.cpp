#include "util/image.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

// x86-64 builds the resampler a second time for AVX2, whose 32-bit
// multiplies on vectors the baseline instruction set lacks; the loader picks one.
#if defined(__x86_64__) && defined(__GNUC__)
#define RESAMPLE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define RESAMPLE_CLONES
#endif

namespace qv {

namespace {

// A decoded picture larger than this is refused before its pixels are
// allocated: a small file can claim a huge size.
constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t(1) << 26;

// Filter weights are fixed point with this many fraction bits and sum to
// exactly one, so a flat colour comes out unchanged.
constexpr int kWeightBits = 12;
constexpr std::int32_t kWeightOne = 1 << kWeightBits;
// The first pass keeps this many fraction bits for the second.
constexpr int kCarryBits = 4;

// For each output index, the first source index it reads and `count`
// weights from there (zero past its own reach), so the inner loops have one
// length.
struct Taps {
    std::size_t count = 0;
    std::vector<std::uint32_t> first;
    std::vector<std::int32_t> weights;  // `count` for each output index
};

// A triangle around each output pixel's centre, as wide as one output pixel
// covers when shrinking (so a big shrink averages) and one source pixel
// when enlarging. Taps past the edges are dropped and the rest renormalised.
Taps triangle_taps(std::uint32_t in, std::uint32_t out) {
    const double scale = static_cast<double>(in) / out;
    const double support = std::max(1.0, scale);
    std::vector<std::pair<std::uint32_t, std::vector<std::int32_t>>> rows(out);
    std::vector<double> raw;
    std::size_t widest = 1;
    for (std::uint32_t i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto low = static_cast<std::int64_t>(std::floor(centre - support));
        const auto high = static_cast<std::int64_t>(std::ceil(centre + support));
        const std::int64_t first = std::max<std::int64_t>(low, 0);
        const std::int64_t last = std::min<std::int64_t>(high, static_cast<std::int64_t>(in) - 1);
        raw.clear();
        double sum = 0;
        for (std::int64_t j = first; j <= last; ++j) {
            const double weight = std::max(0.0, 1.0 - std::abs(j + 0.5 - centre) / support);
            raw.push_back(weight);
            sum += weight;
        }
        // Zero weights at both ends are trimmed so the loops stay short.
        std::size_t begin = 0, end = raw.size();
        while (begin < end && raw[begin] == 0) ++begin;
        while (end > begin && raw[end - 1] == 0) --end;
        auto& [start, weights] = rows[i];
        if (begin == end) {
            // Cannot happen for a centre inside the picture; the nearest pixel as a guard.
            start = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, in - 1));
            weights = {kWeightOne};
            continue;
        }
        start = static_cast<std::uint32_t>(first + static_cast<std::int64_t>(begin));
        std::int32_t total = 0;
        std::size_t biggest = 0;
        for (std::size_t k = begin; k < end; ++k) {
            const auto weight = static_cast<std::int32_t>(std::lround(raw[k] / sum * kWeightOne));
            weights.push_back(weight);
            total += weight;
            if (weight > weights[biggest]) biggest = weights.size() - 1;
        }
        // Rounding leftovers go to the biggest weight.
        weights[biggest] += kWeightOne - total;
        widest = std::max(widest, weights.size());
    }
    Taps taps;
    taps.count = widest;
    taps.first.reserve(out);
    taps.weights.assign(std::size_t(out) * widest, 0);
    for (std::uint32_t i = 0; i < out; ++i) {
        auto& [start, weights] = rows[i];
        // A row near the far edge starts earlier so that its padding stays inside the picture.
        const std::uint32_t shift =
            start + widest > in ? static_cast<std::uint32_t>(start + widest - in) : 0;
        taps.first.push_back(start - shift);
        std::copy(weights.begin(), weights.end(), taps.weights.begin() + static_cast<std::ptrdiff_t>(i * widest + shift));
    }
    return taps;
}

std::string jpeg_error(tjhandle handle) {
    return std::string("The picture could not be made into a JPEG: ") + tjGetErrorStr2(handle);
}

}  // namespace

RESAMPLE_CLONES
RgbaImage resample_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    RgbaImage out;
    const std::size_t in_size = std::size_t(image.width) * image.height * 4;
    if (width == 0 || height == 0 || image.width == 0 || image.height == 0 || image.pixels.size() < in_size)
        return out;
    out.width = width;
    out.height = height;
    if (width == image.width && height == image.height) {
        out.pixels.assign(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(in_size));
        return out;
    }

    // Down first, four bytes of a row at a time on one vector: the reads run
    // along memory, so the pass over the larger picture is the cheap one.
    using Lanes = std::int32_t __attribute__((vector_size(16)));
    const Taps down = triangle_taps(image.height, height);
    const std::size_t in_stride = std::size_t(image.width) * 4;
    std::vector<std::uint16_t> middle(in_stride * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* top = image.pixels.data() + std::size_t(down.first[y]) * in_stride;
        const std::int32_t* weights = down.weights.data() + std::size_t(y) * down.count;
        std::uint16_t* target = middle.data() + std::size_t(y) * in_stride;
        for (std::size_t i = 0; i < in_stride; i += 4) {
            Lanes sum = {0, 0, 0, 0};
            const std::uint8_t* source = top + i;
            for (std::size_t k = 0; k < down.count; ++k, source += in_stride) {
                const Lanes bytes = {source[0], source[1], source[2], source[3]};
                sum += bytes * weights[k];
            }
            constexpr int shift = kWeightBits - kCarryBits;
            sum = (sum + (1 << (shift - 1))) >> shift;
            for (int c = 0; c < 4; ++c) target[i + c] = static_cast<std::uint16_t>(sum[c]);
        }
    }

    // Then across, the four channels of a pixel as one vector.
    const Taps across = triangle_taps(image.width, width);
    out.pixels.resize(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint16_t* row = middle.data() + std::size_t(y) * in_stride;
        std::uint8_t* target = out.pixels.data() + std::size_t(y) * width * 4;
        const std::int32_t* weights = across.weights.data();
        const std::uint32_t* firsts = across.first.data();
        for (std::uint32_t x = 0; x < width; ++x, weights += across.count, target += 4) {
            const std::uint16_t* source = row + std::size_t(firsts[x]) * 4;
            Lanes sum = {0, 0, 0, 0};
            for (std::size_t k = 0; k < across.count; ++k, source += 4) {
                const Lanes pixel = {source[0], source[1], source[2], source[3]};
                sum += pixel * weights[k];
            }
            constexpr int shift = kWeightBits + kCarryBits;
            constexpr std::int32_t half = 1 << (shift - 1);
            for (int c = 0; c < 4; ++c) target[c] = static_cast<std::uint8_t>(std::min((sum[c] + half) >> shift, 255));
        }
    }
    return out;
}

std::expected<std::string, std::string> encode_jpeg(const RgbaImage& image, int quality) {
    if (quality < 1 || quality > 100)
        return std::unexpected("The picture could not be made into a JPEG: the quality must be 1 to 100");
    if (image.width == 0 || image.height == 0)
        return std::unexpected(std::string("The picture could not be made into a JPEG: it has no pixels"));
    if (image.pixels.size() != std::size_t(image.width) * image.height * 4)
        return std::unexpected(std::string("The picture could not be made into a JPEG: its pixels do not fill it"));
    if (image.width > 65535 || image.height > 65535)
        return std::unexpected(std::string("The picture could not be made into a JPEG: it is too large"));
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
    if (!handle) return std::unexpected(std::string("The picture could not be made into a JPEG: ") + tjGetErrorStr2(nullptr));
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // RGBX reads four bytes a pixel and ignores the fourth; 4:2:0 with the
    // standard tables scaled for the quality, baseline (not progressive).
    const int failed = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                                   static_cast<int>(image.height), TJPF_RGBX, &buffer, &size, TJSAMP_420, quality, 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, tjFree);
    if (failed != 0) return std::unexpected(jpeg_error(handle.get()));
    return std::string(reinterpret_cast<const char*>(buffer), size);
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0)
        return std::unexpected(std::string("The picture could not be made into a PNG: it has no pixels"));
    if (image.pixels.size() != std::size_t(image.width) * image.height * 4)
        return std::unexpected(std::string("The picture could not be made into a PNG: its pixels do not fill it"));
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call only measures.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        return std::unexpected("The picture could not be made into a PNG: " + why);
    }
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        return std::unexpected("The picture could not be made into a PNG: " + why);
    }
    bytes.resize(size);
    return bytes;
}

std::expected<RgbaImage, std::string> decode_png(std::string_view bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    auto failure = [&png] {
        std::string why = png.message[0] ? png.message : "it is damaged";
        png_image_free(&png);
        return std::unexpected("The picture could not be read as a PNG: " + why);
    };
    if (bytes.empty()) return std::unexpected(std::string("The picture could not be read as a PNG: it is empty"));
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return failure();
    if (png.width == 0 || png.height == 0 || std::uint64_t(png.width) * png.height > kMaxDecodedPixels) {
        png_image_free(&png);
        return std::unexpected(std::string("The picture could not be read as a PNG: it is too large"));
    }
    png.format = PNG_FORMAT_RGBA;
    RgbaImage image;
    image.width = png.width;
    image.height = png.height;
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) return failure();
    png_image_free(&png);
    return image;
}

}  // namespace qv
