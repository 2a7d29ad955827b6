// One look at a 2560 x 1440 screen, on an Xvfb of the bench's own: the
// capture platform's picture of the monitor, shrunk to 1280 on the long
// side, its 64 x 36 gray fingerprint and its JPEG at quality 70, beside
// ImageMagick's `import -window root -resize 1280x -quality 70` of the same
// screen, which grabs, shrinks and writes the JPEG in one program.
#include "../tests/desktop/support/test_desktop.h"
#include "platform/linux/x11_capture.h"
#include "support/ratios.h"
#include "util/image.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using qv::testing::TestDesktop;

// 2560 x 1440 has the same 16:9 shape as the 64 x 36 fingerprint, so shrinking squeezes neither
// side more than the other. The import benchmark spells its width out as "1280x", so that text has
// to change together with kLongSide.
constexpr int kWidth = 2560;
constexpr int kHeight = 1440;
constexpr std::uint32_t kLongSide = 1280;
constexpr int kQuality = 70;
constexpr auto kImportLimit = std::chrono::seconds(60);

// Fits an 8-bit channel into the bits a visual's mask gives it: the low bits the mask has no room
// for are dropped, then the rest is moved up to the mask's lowest set bit. With a 5-bit mask of
// 0xF800, 180 becomes 180 >> 3 = 22, then 22 << 11 = 45056. The mask must be one run of one to
// eight set bits, or the shift counts go out of range.
unsigned long mask_value(std::uint8_t value, unsigned long mask) {
    return (static_cast<unsigned long>(value) >> (8 - std::popcount(mask))) << std::countr_zero(mask);
}

// Something like a desktop for the JPEG to work on: flat panels, soft
// gradients and rows of small sharp marks standing for text.
std::array<std::uint8_t, 3> screen_at(int x, int y) {
    // Tested first, so the marks lie over the panels as well as the gradient. One 18-pixel band in
    // three carries them, and every fifth 6-pixel cell is left blank like a gap between words. At
    // (2, 18) the band is 1, the cell sum is 1 and 68 % 11 = 2, so the pixel is dark.
    if ((y / 18) % 3 == 1 && (x / 6 + y / 18) % 5 != 0 && ((x * 7 + y * 3) % 11) < 4) return {20, 20, 24};
    if (x < 320) return {38, 42, 52};
    if (y < 40) return {230, 232, 236};
    // The integer divisions keep each channel within a byte: at the far corner (2559, 1439) the
    // colour is 180 + 59, 200 + 49 and 240 - 39.
    return {static_cast<std::uint8_t>(180 + x * 60 / kWidth), static_cast<std::uint8_t>(200 + y * 50 / kHeight),
            static_cast<std::uint8_t>(240 - (x + y) * 40 / (kWidth + kHeight))};
}

// Puts the picture on the root window and holds a connection, without which
// Xvfb would reset and forget it.
class RootPicture {
public:
    // When the display cannot be opened the constructor leaves m_display null and draws nothing;
    // the benchmarks ask shown() before they measure.
    explicit RootPicture(const TestDesktop& desktop) {
        m_display = XOpenDisplay(desktop.display().c_str());
        if (!m_display) return;
        const int screen = DefaultScreen(m_display);
        const Window root = RootWindow(m_display, screen);
        Visual* visual = DefaultVisual(m_display, screen);
        const auto depth = static_cast<unsigned>(DefaultDepth(m_display, screen));
        // Created without data, because Xlib works out bytes_per_line from the depth and the
        // 32-bit padding, and the buffer's size depends on it.
        XImage* image = XCreateImage(m_display, visual, depth, ZPixmap, 0, nullptr, kWidth, kHeight, 32, 0);
        // The buffer comes from calloc because XDestroyImage releases it with free, together with
        // the image structure.
        image->data = static_cast<char*>(std::calloc(std::size_t(image->bytes_per_line) * kHeight, 1));
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const auto [r, g, b] = screen_at(x, y);
                XPutPixel(image, x, y,
                          mask_value(r, visual->red_mask) | mask_value(g, visual->green_mask) |
                              mask_value(b, visual->blue_mask));
            }
        m_pixmap = XCreatePixmap(m_display, root, kWidth, kHeight, depth);
        GC gc = XCreateGC(m_display, m_pixmap, 0, nullptr);
        XPutImage(m_display, m_pixmap, gc, image, 0, 0, 0, 0, kWidth, kHeight);
        XFreeGC(m_display, gc);
        XDestroyImage(image);
        // As the root's background the picture is repainted by the server itself, but setting it
        // draws nothing yet; XClearWindow does that.
        XSetWindowBackgroundPixmap(m_display, root, m_pixmap);
        XClearWindow(m_display, root);
        // Waits until the server has handled the requests, so a capture made over another
        // connection finds the picture already there.
        XSync(m_display, False);
    }
    ~RootPicture() {
        if (!m_display) return;
        XFreePixmap(m_display, m_pixmap);
        XCloseDisplay(m_display);
    }
    bool shown() const { return m_display != nullptr; }

private:
    Display* m_display = nullptr;
    Pixmap m_pixmap = 0;
};

// The order of the members matters: picture and platform are both built from desktop's display,
// and destruction in reverse closes the picture's connection while the desktop still exists.
struct Bench {
    TestDesktop desktop{{.width = kWidth, .height = kHeight}};
    RootPicture picture{desktop};
    std::shared_ptr<qv::CapturePlatform> platform = qv::make_x11_capture_platform(desktop.display());
};

// Built on the first call and shared by both benchmarks, which call it ahead of their timing
// loops, so the setup is not measured.
Bench& bench() {
    static Bench made;
    return made;
}

// Rounds to the nearest pixel but never to zero: 1440 at scale 0.5 gives 720, while 3 at 0.1 would
// round to 0 and gives 1.
std::uint32_t scaled_side(std::uint32_t side, double scale) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(side * scale)));
}

// The steps of one look; the pane helper's own functions do the same over image.h.
std::string one_look(qv::CapturePlatform& platform, std::size_t& jpeg_bytes) {
    // An empty string means success; a failure comes back as its reason, and jpeg_bytes is then
    // left as it was.
    auto captured = platform.capture_screen();
    if (!captured) return captured.error();
    const qv::RgbaImage& full = captured->picture;
    if (full.width != kWidth || full.height != kHeight) return "the capture was not of the whole screen";
    const std::uint32_t longest = std::max(full.width, full.height);
    if (longest <= kLongSide) return "the screen needed no shrinking";
    const double scale = double(kLongSide) / longest;
    const qv::RgbaImage shrunk =
        qv::resample_triangle(full, scaled_side(full.width, scale), scaled_side(full.height, scale));
    // Made from the shrunk picture, not the full one, so the second resampling reads 1280 x 720
    // pixels, a quarter as many.
    const qv::RgbaImage small = qv::resample_triangle(shrunk, 64, 36);
    qv::GrayImage fingerprint{64, 36, std::vector<std::uint8_t>(64 * 36)};
    for (std::size_t i = 0; i < fingerprint.pixels.size(); ++i) {
        const std::uint8_t* p = small.pixels.data() + i * 4;
        // The weights add up to 10000, so white stays 255 and the sum cannot overflow a byte; the
        // dark mark (20, 20, 24) gives 202888 / 10000 = 20. The fourth byte of each pixel is not
        // used.
        fingerprint.pixels[i] = static_cast<std::uint8_t>((2126 * p[0] + 7152 * p[1] + 722 * p[2]) / 10000);
    }
    // Nothing else reads the fingerprint, so without this the compiler could drop the work of
    // making it.
    benchmark::DoNotOptimize(fingerprint.pixels.data());
    auto jpeg = qv::encode_jpeg(shrunk, kQuality);
    if (!jpeg) return jpeg.error();
    jpeg_bytes = jpeg->size();
    return {};
}

void BM_OneLook(benchmark::State& state) {
    Bench& b = bench();
    if (!b.picture.shown()) {
        state.SkipWithError("the bench could not open its display");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state)
        if (auto failed = one_look(*b.platform, bytes); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    // The size from the last pass, in units of 1024 bytes as in the other benchmark, so the two
    // pictures can be compared.
    state.counters["jpeg_kb"] = double(bytes) / 1024;
}

void BM_ImportResize(benchmark::State& state) {
    Bench& b = bench();
    if (!b.picture.shown()) {
        state.SkipWithError("the bench could not open its display");
        return;
    }
    const fs::path out = b.desktop.folder() / "import.jpg";
    for (auto _ : state) {
        // Each pass starts a new process, so its start-up counts in the time. Only the width is
        // given, and ImageMagick keeps the proportions, which makes the height 720.
        auto import = b.desktop.start(
            {"import", "-window", "root", "-resize", "1280x", "-quality", std::to_string(kQuality), out.string()});
        if (import->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kImportLimit)) != 0) {
            state.SkipWithError("ImageMagick's import failed");
            return;
        }
    }
    // Checked before the size is read, since file_size with an error code returns the largest
    // possible number for a missing file.
    std::error_code ec;
    if (!fs::exists(out, ec)) {
        state.SkipWithError("ImageMagick's import wrote no picture");
        return;
    }
    state.counters["jpeg_kb"] = double(fs::file_size(out, ec)) / 1024;
}

// Real time is needed because much of the work happens in other processes, the X server and
// import, whose processor time is not counted as the bench's own.
BENCHMARK(BM_OneLook)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportResize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The pair must match the names the BENCHMARK lines register.
    return qv::bench::run_and_print_ratios(argc, argv, {{"BM_OneLook", "BM_ImportResize"}});
}
