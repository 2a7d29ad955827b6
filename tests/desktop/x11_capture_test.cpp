// Screen pictures of the X11 capture platform on desktops of each test's
// own: the root window shows a pattern the test draws, and xwd, reading the
// same screen, says what every pixel must be; xrandr splits one screen into
// two monitors, and xdotool puts the pointer on one.
#include "platform/linux/x11_capture.h"
#include "support/temp_dir.h"
#include "support/test_desktop.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace qv {

// Each test starts a desktop of its own, draws a known pattern on its root window, builds the
// capture platform for that display and compares what it returns with an xwd grab of the same
// screen. Pictures travel as RGBA bytes, four to a pixel, so the grab, the crop and the comparison
// index them alike. The pattern has to be drawn before either side reads the screen, and its
// connection has to stay open for the whole comparison. The last test checks refusals instead,
// setting the session's environment before it makes the platform. This printer lets a failed
// bounds check read like 600x400+1000+200.
void PrintTo(const DisplayBounds& bounds, std::ostream* out) {
    *out << bounds.w << "x" << bounds.h << "+" << bounds.x << "+" << bounds.y;
}

namespace {

using testing::TestDesktop;

// The pattern: every pixel's colour differs from its neighbours' in every
// channel, so a shifted row, a swapped channel or a lost column shows.
std::array<std::uint8_t, 3> pattern_at(int x, int y) {
    // Red follows the column, green the row and blue both, each wrapped to a byte. The pixel at
    // (100, 100) is 100, 300 & 255 = 44 and 2000 & 255 = 208. The whole pattern repeats every 256
    // pixels in both directions.
    return {static_cast<std::uint8_t>(x & 255), static_cast<std::uint8_t>((y * 3) & 255),
            static_cast<std::uint8_t>((x * 7 + y * 13) & 255)};
}

// Keeps the top bits of an 8-bit value and moves them under the visual's mask. With mask 0x07E0
// the shift is 5 and there are 6 bits, so 200 becomes 50 and then 0x640. The mask must be one
// unbroken run of one to eight bits, or the shifts make no sense.
unsigned long mask_value(std::uint8_t value, unsigned long mask) {
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    return (static_cast<unsigned long>(value) >> (8 - bits)) << shift;
}

// A connection of the test that keeps the pattern on the root window; Xvfb
// would reset and forget it (and the monitors) when its last client left.
class RootPattern {
public:
    // A throw here leaves nothing to release, since the display is the first thing acquired and
    // the destructor does not run for a half-built object.
    explicit RootPattern(const TestDesktop& desktop) {
        m_display = XOpenDisplay(desktop.display().c_str());
        if (!m_display) throw std::runtime_error("the test could not open its display");
        const int screen = DefaultScreen(m_display);
        const Window root = RootWindow(m_display, screen);
        Visual* visual = DefaultVisual(m_display, screen);
        const int depth = DefaultDepth(m_display, screen);
        const int width = desktop.width(), height = desktop.height();
        // The image starts without data, and the zero for bytes per line makes Xlib work out the
        // row length from the 32-bit padding. Only then is the size of the buffer known.
        XImage* image = XCreateImage(m_display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
        // The buffer must come from the malloc family, because XDestroyImage frees it together
        // with the image.
        image->data = static_cast<char*>(std::calloc(std::size_t(image->bytes_per_line) * height, 1));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const auto [r, g, b] = pattern_at(x, y);
                // XPutPixel stores the value in the image's own depth and byte order, so the same
                // loop serves 24 and 16 bits.
                XPutPixel(image, x, y,
                          mask_value(r, visual->red_mask) | mask_value(g, visual->green_mask) |
                              mask_value(b, visual->blue_mask));
            }
        m_pixmap = XCreatePixmap(m_display, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                 static_cast<unsigned>(depth));
        GC gc = XCreateGC(m_display, m_pixmap, 0, nullptr);
        XPutImage(m_display, m_pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        XFreeGC(m_display, gc);
        XDestroyImage(image);
        // Setting the background paints nothing by itself; clearing the window is what puts the
        // pattern on the screen.
        XSetWindowBackgroundPixmap(m_display, root, m_pixmap);
        XClearWindow(m_display, root);
        // Waits until the server has carried out the drawing. The capture and xwd use other
        // connections, and without this they could read the screen before the pattern is there.
        XSync(m_display, False);
    }
    // The pixmap is freed through the connection, so the connection closes last.
    ~RootPattern() {
        XFreePixmap(m_display, m_pixmap);
        XCloseDisplay(m_display);
    }
    RootPattern(const RootPattern&) = delete;
    RootPattern& operator=(const RootPattern&) = delete;

private:
    Display* m_display = nullptr;
    Pixmap m_pixmap = 0;
};

// The whole screen as `xwd -root` grabs it, read from its file by the
// header's own sizes, byte order and colour masks.
RgbaImage xwd_grab(const TestDesktop& desktop) {
    const std::string file = desktop.run({"xwd", "-root", "-silent"});
    // Header fields are four bytes each, highest byte first, whatever the order of the pixel data.
    auto field = [&](int index) {
        const auto* at = reinterpret_cast<const unsigned char*>(file.data()) + index * 4;
        return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) | at[3];
    };
    // Must come before the first call of field, which does not check its index; the highest one
    // used, 19, ends at byte 80.
    if (file.size() < 100) throw std::runtime_error("xwd gave no picture");
    const std::uint32_t header = field(0), width = field(4), height = field(5), byte_order = field(7),
                        bits = field(11), row_bytes = field(12), colours = field(19);
    const unsigned long masks[3] = {field(14), field(15), field(16)};
    // The pixels come after the header, whose stated size is used rather than a fixed one, and
    // after a colour table of 12 bytes an entry.
    const std::size_t start = header + std::size_t(colours) * 12;
    if (bits % 8 != 0 || file.size() < start + std::size_t(row_bytes) * height)
        throw std::runtime_error("xwd's picture is cut short");
    RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    const std::uint32_t bytes = bits / 8;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* at = reinterpret_cast<const unsigned char*>(file.data()) + start + y * row_bytes + x * bytes;
            unsigned long pixel = 0;
            // Puts the pixel together in the byte order the file names: at 16 bits, the bytes 0x34
            // 0x12 give 0x1234 when the lowest comes first.
            for (std::uint32_t i = 0; i < bytes; ++i)
                pixel |= static_cast<unsigned long>(at[i]) << (8 * (byte_order == LSBFirst ? i : bytes - 1 - i));
            std::uint8_t* target = out.pixels.data() + (std::size_t(y) * width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                const int shift = std::countr_zero(masks[c]);
                const unsigned long top = masks[c] >> shift;
                // Stretches a channel to 0..255, rounding to the nearest. A 5-bit 25 gives (25 *
                // 255 + 15) / 31 = 206, while an 8-bit channel comes out unchanged.
                target[c] = static_cast<std::uint8_t>((((pixel & masks[c]) >> shift) * 255 + top / 2) / top);
            }
            target[3] = 255;
        }
    return out;
}

// The area must lie inside the image, as nothing here checks it. Rows are stepped by the full
// image's width: for 600x400+1000+200 in a picture 1600 wide, the first row starts at pixel 200 *
// 1600 + 1000 = 321000.
RgbaImage crop(const RgbaImage& image, const DisplayBounds& area) {
    RgbaImage out{area.w, area.h, {}};
    for (std::uint32_t y = 0; y < area.h; ++y) {
        const auto* row = image.pixels.data() + ((std::size_t(area.y) + y) * image.width + area.x) * 4;
        out.pixels.insert(out.pixels.end(), row, row + std::size_t(area.w) * 4);
    }
    return out;
}

// Where two pictures first differ, for a failure message.
std::string first_difference(const RgbaImage& got, const RgbaImage& want) {
    // Sizes are compared first, so the loop below can use one index for both pictures.
    if (got.width != want.width || got.height != want.height)
        return "sizes " + std::to_string(got.width) + "x" + std::to_string(got.height) + " and " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    for (std::size_t i = 0; i < got.pixels.size(); ++i)
        if (got.pixels[i] != want.pixels[i]) {
            // Turns a byte index back into a place: at width 640, byte 2570 is pixel 642, so (2,
            // 1), channel 2.
            const std::size_t pixel = i / 4;
            return "pixel (" + std::to_string(pixel % got.width) + ", " + std::to_string(pixel / got.width) +
                   ") channel " + std::to_string(i % 4) + ": " + std::to_string(got.pixels[i]) + " against " +
                   std::to_string(want.pixels[i]);
        }
    return "none";
}

TEST(X11Capture, the_screen_reads_as_xwd_grabs_it_with_and_without_shared_memory_and_at_sixteen_bits) {
    struct Case {
        const char* name;
        int depth;
        std::vector<std::string> server_arguments;
        // Sixteen bits lose the low bits of a colour: in a 5-bit channel 7 is stored as 0 and
        // reads back 7 away.
        int tolerance;  // how far from the drawn pattern the screen's own colours may be
    };
    // Switching the MIT-SHM extension off in the server makes the capture do without shared
    // memory.
    const Case cases[] = {
        {"24 bits, shared memory", 24, {}, 0},
        {"24 bits, no shared memory", 24, {"-extension", "MIT-SHM"}, 0},
        {"16 bits", 16, {}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the pattern, so the pattern's connection closes while the desktop still
        // exists.
        TestDesktop desktop({.width = 640, .height = 400, .depth = c.depth, .server_arguments = c.server_arguments});
        RootPattern pattern(desktop);
        auto platform = make_x11_capture_platform(desktop.display());
        ASSERT_EQ(platform->unavailable(), std::nullopt);

        auto captured = platform->capture_screen();
        ASSERT_TRUE(captured) << captured.error();
        EXPECT_EQ(captured->display, (DisplayBounds{0, 0, 640, 400}));
        const RgbaImage grabbed = xwd_grab(desktop);
        // This match is exact at 16 bits too, so the capture must widen short channels with the
        // same rounding as xwd_grab.
        EXPECT_TRUE(captured->picture == grabbed) << first_difference(captured->picture, grabbed);

        // A second check against the drawn colours, which does not rest on how xwd_grab decodes
        // the file.
        int worst = 0;
        for (std::uint32_t y = 0; y < captured->picture.height; ++y)
            for (std::uint32_t x = 0; x < captured->picture.width; ++x) {
                const auto want = pattern_at(static_cast<int>(x), static_cast<int>(y));
                const auto* got = captured->picture.pixels.data() + (std::size_t(y) * 640 + x) * 4;
                for (int i = 0; i < 3; ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
                ASSERT_EQ(got[3], 255);
            }
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(X11Capture, the_picture_is_of_the_monitor_under_the_pointer_else_the_primary_one) {
    TestDesktop desktop({.width = 1600, .height = 600});
    RootPattern pattern(desktop);
    // The primary monitor takes Xvfb's one output, so RandR no longer lists
    // the whole screen as a monitor; the second leaves a gap beside the first.
    desktop.run({"xrandr", "--setmonitor", "*left", "700/185x600/159+0+0", "screen"});
    // The geometry is pixels/millimetres for each side, then the offset. The first monitor ends at
    // column 700 and this one starts at 1000; the star above marks the primary.
    desktop.run({"xrandr", "--setmonitor", "right", "600/159x400/106+1000+200", "none"});
    auto platform = make_x11_capture_platform(desktop.display());
    // One grab serves every case, since only the pointer moves between them.
    const RgbaImage grabbed = xwd_grab(desktop);

    struct Case {
        int pointer_x, pointer_y;
        DisplayBounds display;
    };
    // The third case puts the pointer on the second monitor's very first pixel, which must count
    // as inside.
    const Case cases[] = {
        {1200, 300, {1000, 200, 600, 400}},
        {100, 100, {0, 0, 700, 600}},
        {1000, 200, {1000, 200, 600, 400}},
        // In the gap between the two, and above the second: the primary.
        {850, 300, {0, 0, 700, 600}},
        {1300, 100, {0, 0, 700, 600}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pointer at " + std::to_string(c.pointer_x) + ", " + std::to_string(c.pointer_y));
        desktop.run({"xdotool", "mousemove", std::to_string(c.pointer_x), std::to_string(c.pointer_y)});
        // The platform was made before the pointer moved, so it has to look the pointer up at each
        // call, and the capture below must settle on the same monitor.
        auto bounds = platform->display_under_pointer();
        ASSERT_TRUE(bounds) << bounds.error();
        EXPECT_EQ(*bounds, c.display);
        auto captured = platform->capture_screen();
        ASSERT_TRUE(captured) << captured.error();
        EXPECT_EQ(captured->display, c.display);
        const RgbaImage want = crop(grabbed, c.display);
        EXPECT_TRUE(captured->picture == want) << first_difference(captured->picture, want);
    }
}

TEST(X11Capture, refuses_without_an_x_display_and_in_a_wayland_session) {
    TestDesktop desktop({.width = 320, .height = 200});
    struct Case {
        const char* session_type;
        const char* wayland_display;
        std::string display;
        const char* says;
    };
    // In the second case the display is unreachable as well, yet the Wayland reason is the one
    // expected.
    const Case cases[] = {
        {nullptr, nullptr, ":4711", "there is no X display here"},
        {nullptr, "wayland-0", ":4711", "this is a Wayland session"},
        // XWayland would answer, but shows none of the Wayland windows.
        {"wayland", nullptr, desktop.display(), "this is a Wayland session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        testing::ScopedEnv session("XDG_SESSION_TYPE", c.session_type);
        testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
        // Made after both variables are set, which hold until the end of this round.
        auto platform = make_x11_capture_platform(c.display);
        auto refused = platform->unavailable();
        ASSERT_TRUE(refused);
        EXPECT_TRUE(refused->starts_with("Pemmo needs an X11 session")) << *refused;
        EXPECT_NE(refused->find(c.says), std::string::npos) << *refused;
        EXPECT_EQ(refused->find("Mac"), std::string::npos);
        auto captured = platform->capture_screen();
        ASSERT_FALSE(captured);
        // Both calls must fail with the very text unavailable() gave, so a caller sees one reason
        // whichever it asks first.
        EXPECT_EQ(captured.error(), *refused);
        auto bounds = platform->display_under_pointer();
        ASSERT_FALSE(bounds);
        EXPECT_EQ(bounds.error(), *refused);
    }
    // A live display in an X11 session is seen.
    testing::ScopedEnv session("XDG_SESSION_TYPE", "x11");
    // The loop's settings have ended by now, so only the session type is set here. With no
    // monitors defined, the capture must cover the whole 320x200 screen.
    auto platform = make_x11_capture_platform(desktop.display());
    EXPECT_EQ(platform->unavailable(), std::nullopt);
    auto captured = platform->capture_screen();
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->display, (DisplayBounds{0, 0, 320, 200}));
}

}  // namespace
}  // namespace qv
