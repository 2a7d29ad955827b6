// Pemmo's two windows as the GTK shell makes them, on a desktop of the
// test's own (Xvfb, openbox, and picom where a compositor is wanted): the
// bar stays above at its place in physical pixels without taking the
// keyboard, the see-through overlay lets clicks through to a zenity dialog
// and, without a compositor, leaves the screen outside what it paints as it
// was; a picture of the screen never holds the bar.
//
// The windows live in a helper process of this binary (GTK starts once per
// process, on the display it first sees); it and the test hand over through
// files in a folder they share.
#include "app/capture_cover.h"
#include "platform/input_backend.h"
#include "screen/bar/bar_windows.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/page_context.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_input.h"
#include "support/screen_road.h"
#include "support/temp_dir.h"
#include "support/test_desktop.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

namespace qv {
namespace {

using testing::TestDesktop;

constexpr auto kLimit = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr std::string_view kHelper = "PersonaWindows.DISABLED_helper_shows_the_bar_and_the_overlay";
constexpr std::string_view kRealBarHelper = "PersonaWindows.DISABLED_helper_shows_the_real_bar";
constexpr const char* kFolderVariable = "QUORVANE_PERSONA_FOLDER";
constexpr const char* kCompositedVariable = "QUORVANE_PERSONA_COMPOSITED";
constexpr int kWidth = 1280, kHeight = 800;
// The bar's page is all this colour; the overlay's bubbles are kBubble.
constexpr std::uint32_t kBarColour = 0xff00ff, kBubbleColour = 0x00c000;
// The overlay's page paints one box, a bubble, at this place and size in points.
constexpr int kBubbleX = 100, kBubbleY = 200, kBubbleWidth = 120, kBubbleHeight = 40;

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written whole under another name first, so the reader never sees half of it.
void write_file(const std::filesystem::path& path, const std::string& text) {
    const auto part = path.string() + ".part";
    std::ofstream(part, std::ios::binary) << text;
    std::filesystem::rename(part, path);
}

// The helper's own waits come first, so this one waits for two of them.
std::optional<json::value> wait_for_json(const std::filesystem::path& path) {
    if (!poll_until([&] { return std::filesystem::exists(path); }, 2 * kLimit)) return std::nullopt;
    auto parsed = parse_json(read_file(path));
    if (!parsed) return std::nullopt;
    return *parsed;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    bool operator==(const Rect&) const = default;
};

Rect rect_of(const json::value& value) {
    const auto& a = value.as_array();
    return Rect{static_cast<int>(a.at(0).as_int64()), static_cast<int>(a.at(1).as_int64()),
                static_cast<int>(a.at(2).as_int64()), static_cast<int>(a.at(3).as_int64())};
}

json::array array_of(const PixelRect& r) { return json::array{r.x, r.y, r.width, r.height}; }

std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.x << "," << r.y << " " << r.width << "x" << r.height;
}

// The screen as the root window holds it, read as Pemmo reads it. (xwd reads
// each window of another depth on its own, shapes left out, so a see-through
// overlay comes out black over the whole screen.)
class Dump {
public:
    explicit Dump(std::expected<ScreenCapture, std::string> shot) {
        if (shot) m_picture = std::move(shot->picture);
        else m_error = shot.error();
    }
    int width() const { return static_cast<int>(m_picture.width); }
    int height() const { return static_cast<int>(m_picture.height); }
    bool same_as(const Dump& other) const { return m_picture == other.m_picture; }
    // For a failure's message.
    std::string describe() const {
        return m_error.empty() ? std::to_string(width()) + "x" + std::to_string(height()) : m_error;
    }
    // 0xRRGGBB.
    std::uint32_t pixel(int x, int y) const {
        const auto* p = &m_picture.pixels[(std::size_t(y) * m_picture.width + x) * 4];
        return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    }

private:
    RgbaImage m_picture;
    std::string m_error;
};

Dump dump_screen(const TestDesktop& desktop) { return Dump(make_x11_capture_platform(desktop.display())->capture_screen()); }

std::optional<std::string> window_id(const TestDesktop& desktop, const std::string& title) {
    std::optional<std::string> found;
    poll_until([&] {
        auto search = desktop.start({"xdotool", "search", "--onlyvisible", "--name", title}, {}, true);
        auto [out, status] = search->output_and_exit(std::chrono::seconds(10));
        if (status != 0 || out.empty()) return false;
        found = out.substr(0, out.find('\n'));
        return true;
    });
    return found;
}

Rect window_geometry(const TestDesktop& desktop, const std::string& id) {
    std::istringstream geometry(desktop.run({"xdotool", "getwindowgeometry", "--shell", id}));
    std::map<std::string, int> values;
    for (std::string line; std::getline(geometry, line);)
        if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return Rect{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}


struct Case {
    const char* name;
    bool compositor;
    int scale;
};

class PersonaWindows : public ::testing::TestWithParam<Case> {};

TEST_P(PersonaWindows, the_bar_stays_above_at_its_place_and_the_overlay_passes_clicks_and_paints_only_its_bubbles) {
    const Case c = GetParam();
    TestDesktop desktop(TestDesktop::Options{.width = kWidth, .height = kHeight});
    testing::TempDir folder;
    auto window_manager = desktop.start_window_manager();
    std::unique_ptr<testing::DesktopChild> compositor;
    if (c.compositor) compositor = desktop.start({"picom", "--config", "/dev/null", "--backend", "xrender"});

    // zenity joins the accessibility bus that runs before it starts, where the test finds its button.
    const std::string elements_bus = desktop.accessibility_bus();
    testing::ScopedEnv bus("AT_SPI_BUS_ADDRESS", elements_bus.c_str());
    auto zenity = desktop.start({"zenity", "--question", "--title=Persona click", "--text=Click through?"},
                                {{"AT_SPI_BUS_ADDRESS", elements_bus}}, true);
    const auto zenity_id = window_id(desktop, "Persona click");
    ASSERT_TRUE(zenity_id) << "zenity's window did not show";
    auto platform = make_x11_input_platform(desktop.display());
    auto finder = platform->open([](std::string_view) { return std::nullopt; });
    ASSERT_TRUE(finder) << finder.error();
    const auto yes = testing::element_named(**finder, window_geometry(desktop, *zenity_id), "Yes");
    ASSERT_TRUE(yes) << "zenity's Yes is not on the accessibility bus";
    const std::string active_before = desktop.run({"xdotool", "getactivewindow"});
    // Once zenity has drawn itself: two dumps in a row alike.
    Dump before = dump_screen(desktop);
    ASSERT_EQ(before.width(), kWidth) << before.describe();
    ASSERT_TRUE(poll_until([&] {
        Dump next = dump_screen(desktop);
        const bool same = next.same_as(before);
        before = std::move(next);
        return same;
    })) << "the screen did not settle";

    auto helper = desktop.start_helper_test(std::string(kHelper),
                                            {{kFolderVariable, folder.path().string()},
                                             {kCompositedVariable, c.compositor ? "1" : "0"},
                                             {"GDK_SCALE", std::to_string(c.scale)},
                                             {"AT_SPI_BUS_ADDRESS", ""}},
                                            true);
    auto shown = wait_for_json(folder.path() / "shown.json");
    if (!shown) {
        write_file(folder.path() / "go.json", "{}");
        auto [out, status] = helper->output_and_exit(2 * kLimit);
        FAIL() << "the helper did not show its windows (status " << status << "):\n" << out;
    }
    const int s = c.scale;

    // Physical pixels: 520 x 94 points, centred, 6 points below the top;
    // the overlay one pixel less high than the screen, in whole points.
    const Rect bar = rect_of(shown->at("bar"));
    EXPECT_EQ(bar, (Rect{(kWidth - 520 * s) / 2, 6 * s, 520 * s, 94 * s}));
    EXPECT_EQ(rect_of(shown->at("overlay")), (Rect{0, 0, kWidth, (kHeight - 1) / s * s}));
    if (auto bar_id = window_id(desktop, "Persona bar")) EXPECT_EQ(window_geometry(desktop, *bar_id), bar);
    else ADD_FAILURE() << "the bar is not on the screen";
    EXPECT_EQ(desktop.run({"xdotool", "getactivewindow"}), active_before) << "a persona window took the keyboard";
    const std::string above = desktop.run({"xprop", "-name", "Persona bar", "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE"});
    EXPECT_NE(above.find("_NET_WM_STATE_ABOVE"), std::string::npos) << above;
    EXPECT_NE(above.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << above;

    // Outside the bubble and the bar the screen is as it was.
    const Dump after = dump_screen(desktop);
    ASSERT_EQ(after.width(), kWidth);
    const Rect bubble{kBubbleX * s, kBubbleY * s, kBubbleWidth * s, kBubbleHeight * s};
    long changed = 0, bubble_pixels = 0, bar_pixels = 0;
    std::optional<std::pair<int, int>> first_changed;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const std::uint32_t now = after.pixel(x, y);
            if (bubble.contains(x, y)) bubble_pixels += now == kBubbleColour;
            else if (bar.contains(x, y)) bar_pixels += now == kBarColour;
            else if (now != before.pixel(x, y) && ++changed == 1) first_changed.emplace(x, y);
        }
    EXPECT_EQ(changed, 0) << "first at " << first_changed->first << "," << first_changed->second;
    EXPECT_EQ(bubble_pixels, long(bubble.width) * bubble.height);
    EXPECT_EQ(bar_pixels, long(bar.width) * bar.height);

    // A click under the overlay reaches zenity's button.
    desktop.run({"xdotool", "mousemove", std::to_string(yes->first), std::to_string(yes->second), "click", "1"});
    EXPECT_EQ(zenity->wait(kLimit), 0) << "the click did not reach zenity's Yes";

    // A picture of the screen, taken as Pemmo takes one, holds no pixel of the bar.
    write_file(folder.path() / "go.json", "{}");
    auto looked = wait_for_json(folder.path() / "looked.json");
    auto [out, status] = helper->output_and_exit(2 * kLimit);
    EXPECT_EQ(status, 0) << out;
    ASSERT_TRUE(looked) << out;
    EXPECT_EQ(looked->at("error"), json::value(nullptr));
    EXPECT_EQ(looked->at("barPixels"), json::value(0));
    EXPECT_EQ(looked->at("barBack"), json::value(true));
}

INSTANTIATE_TEST_SUITE_P(Desktops, PersonaWindows,
                         ::testing::Values(Case{"plain", false, 1}, Case{"picom", true, 1}, Case{"scale2", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs passes of the main loop until `done` holds or the limit passes.
bool loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<PageFile> serve_test_page(std::string_view path) {
    const std::filesystem::path file =
        std::filesystem::path(__FILE__).parent_path() / "pages" / std::filesystem::path(path).relative_path();
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return PageFile{std::string(std::istreambuf_iterator<char>(in), {}), content_type_for(path)};
}

TEST(PersonaWindows, DISABLED_helper_shows_the_bar_and_the_overlay) {
    const char* folder_text = std::getenv(kFolderVariable);
    ASSERT_NE(folder_text, nullptr);
    const std::filesystem::path folder = folder_text;
    const bool composited = std::string_view(std::getenv(kCompositedVariable) ? std::getenv(kCompositedVariable) : "") == "1";
    auto shell = make_gtk_shell(GtkShellOptions{.test_run = true, .extra_pages = serve_test_page});
    shell->set_setup_hook([&]() -> std::expected<void, std::string> {
        // As the persona's windows are made: hidden and off every screen until placed.
        const WindowOptions common{.background = Rgba{0, 0, 0, 0},
                                   .visible = false,
                                   .resizable = false,
                                   .keep_above = true,
                                   .focusable = true,
                                   .focus_when_shown = false,
                                   .position = LogicalPoint{-30000, -30000},
                                   .hidden_from_capture = true};
        WindowOptions bar = common;
        bar.label = "pemmobar";
        bar.page = "persona_bar.html";
        bar.title = "Persona bar";
        bar.width = 520;
        bar.height = 94;
        bar.kind = WindowKind::Utility;
        WindowOptions overlay = common;
        overlay.label = "pemmobubble";
        overlay.page = "persona_overlay.html";
        overlay.title = "Persona overlay";
        overlay.width = 400;
        overlay.height = 300;
        overlay.kind = WindowKind::Popup;
        overlay.focusable = false;
        overlay.click_through = true;
        overlay.shape_from_page = true;
        EXPECT_TRUE(loop_until([&] { return gdk_screen_is_composited(gdk_screen_get_default()) == composited; }))
            << "the compositor did not come";
        for (const WindowOptions* options : {&bar, &overlay}) {
            auto made = shell->create_window(*options);
            EXPECT_TRUE(made) << made.error();
        }

        const std::optional<PixelRect> screen = shell->main_display();
        EXPECT_TRUE(screen);
        const PixelRect r = screen.value_or(PixelRect{});
        const double scale = shell->window_scale("pemmobar").value_or(0);
        const auto width = static_cast<std::int32_t>(scale * 520);
        EXPECT_TRUE(shell->move_window("pemmobar", r.x + r.width / 2 - width / 2, r.y + static_cast<std::int32_t>(scale * 6)));
        EXPECT_TRUE(shell->move_window("pemmobubble", r.x, r.y));
        EXPECT_TRUE(shell->resize_window("pemmobubble", r.width, r.height - 1));
        EXPECT_TRUE(shell->show_window("pemmobar"));
        EXPECT_TRUE(shell->show_window("pemmobubble"));

        // Shown once the screen has the bubble's colour where it goes and the bar's.
        auto capture = make_x11_capture_platform();
        EXPECT_TRUE(loop_until([&] {
            const auto bar_frame = shell->window_frame("pemmobar");
            if (!bar_frame || bar_frame->y < 0) return false;
            bool seen = false;
            std::thread([&] {
                // Uncovered: the windows must be in this one.
                auto shot = capture->capture_screen();
                if (!shot) return;
                const auto at = [&](int x, int y) {
                    const auto* p = &shot->picture.pixels[(std::size_t(y) * shot->picture.width + x) * 4];
                    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
                };
                const int s = static_cast<int>(scale);
                seen = at(kBubbleX * s + 5, kBubbleY * s + 5) == kBubbleColour &&
                       at(bar_frame->x + 5, bar_frame->y + 5) == kBarColour;
            }).join();
            return seen;
        })) << "the windows did not paint";

        json::object report{{"bar", array_of(shell->window_frame("pemmobar").value_or(PixelRect{}))},
                            {"overlay", array_of(shell->window_frame("pemmobubble").value_or(PixelRect{}))}};
        write_file(folder / "shown.json", write_json(report));
        EXPECT_TRUE(loop_until([&] { return std::filesystem::exists(folder / "go.json"); }));

        // A look through the cover, on another thread as the pool takes one.
        install_capture_cover(*shell);
        std::optional<std::expected<ScreenCapture, std::string>> look;
        std::thread looking([&] { look = capture->capture_screen(); });
        loop_until([&] { return look.has_value(); });
        looking.join();
        json::object looked{{"error", nullptr}, {"barPixels", 0}, {"barBack", false}};
        if (look && !*look) looked["error"] = (*look).error();
        if (look && *look) {
            std::int64_t count = 0;
            const auto& pixels = (*look)->picture.pixels;
            for (std::size_t i = 0; i + 3 < pixels.size(); i += 4)
                count += pixels[i] == 0xff && pixels[i + 1] == 0 && pixels[i + 2] == 0xff;
            looked["barPixels"] = count;
        }
        set_capture_cover(nullptr);
        looked["barBack"] = loop_until([&] {
            bool back = false;
            std::thread([&] {
                auto shot = capture->capture_screen();
                const auto frame = report.at("bar").as_array();
                const std::size_t at =
                    (std::size_t(frame.at(1).as_int64() + 5) * (shot ? shot->picture.width : 0) + frame.at(0).as_int64() + 5) * 4;
                back = shot && at + 2 < shot->picture.pixels.size() && shot->picture.pixels[at] == 0xff &&
                       shot->picture.pixels[at + 1] == 0 && shot->picture.pixels[at + 2] == 0xff;
            }).join();
            return back;
        });
        write_file(folder / "looked.json", write_json(looked));
        shell->quit(0);
        return {};
    });
    EXPECT_EQ(shell->run(), 0);
}

// The screen's background under the real bar, 0xRRGGBB.
constexpr std::uint32_t kRootColour = 0x2a6fb0;
// The real bar page paints its strip from 4 to 52 points down; its pill, hidden
// while nothing is going on, would lie from 58 to 84.
constexpr int kStripMiddle = 28, kBelowStrip = 58;

TEST(PersonaWindows, without_a_compositor_the_real_bar_shows_only_its_strip_and_leaves_the_screen_under_it) {
    TestDesktop desktop(TestDesktop::Options{.width = kWidth, .height = kHeight});
    testing::TempDir folder;
    auto window_manager = desktop.start_window_manager();
    desktop.run({"xsetroot", "-solid", "#2a6fb0"});
    const Dump before = dump_screen(desktop);
    ASSERT_EQ(before.width(), kWidth) << before.describe();
    ASSERT_EQ(before.pixel(kWidth / 2, 60), kRootColour);

    auto helper = desktop.start_helper_test(std::string(kRealBarHelper),
                                            {{kFolderVariable, folder.path().string()}, {"AT_SPI_BUS_ADDRESS", ""}}, true);
    auto shown = wait_for_json(folder.path() / "shown.json");
    // The screen as it is while the helper still shows the bar.
    const Dump after = dump_screen(desktop);
    write_file(folder.path() / "go.json", "{}");
    auto [out, status] = helper->output_and_exit(2 * kLimit);
    ASSERT_TRUE(shown) << "the helper did not show the bar (status " << status << "):\n" << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(shown->at("painted"), json::value(true)) << "the strip never showed alone above the screen";

    const Rect bar = rect_of(shown->at("bar"));
    ASSERT_EQ(bar, (Rect{(kWidth - 520) / 2, 6, 520, 94}));
    ASSERT_EQ(after.width(), kWidth) << after.describe();
    EXPECT_NE(after.pixel(bar.x + bar.width / 2, bar.y + kStripMiddle), kRootColour) << "the strip shows";
    long changed = 0;
    std::optional<std::pair<int, int>> first;
    for (int y = bar.y + kBelowStrip; y < bar.y + bar.height; ++y)
        for (int x = bar.x; x < bar.x + bar.width; ++x)
            if (after.pixel(x, y) != before.pixel(x, y) && ++changed == 1) first.emplace(x, y);
    EXPECT_EQ(changed, 0) << "the bar's window covers the screen under its strip, first at " << first->first << ","
                          << first->second << " with " << std::hex << after.pixel(first->first, first->second);
}

TEST(PersonaWindows, DISABLED_helper_shows_the_real_bar) {
    const char* folder_text = std::getenv(kFolderVariable);
    ASSERT_NE(folder_text, nullptr);
    const std::filesystem::path folder = folder_text;
    auto shell = make_gtk_shell(GtkShellOptions{.test_run = true});
    shell->set_setup_hook([&]() -> std::expected<void, std::string> {
        EXPECT_TRUE(loop_until([&] { return !gdk_screen_is_composited(gdk_screen_get_default()); }));
        auto made = shell->create_window(persona_window_options(PersonaWindow::Bar, true));
        EXPECT_TRUE(made) << made.error();
        const PixelRect r = shell->main_display().value_or(PixelRect{});
        EXPECT_TRUE(shell->move_window("pemmobar", r.x + r.width / 2 - 260, r.y + 6));
        EXPECT_TRUE(shell->show_window("pemmobar"));

        // Shown once the strip is painted and the rows under it show the screen again.
        auto capture = make_x11_capture_platform();
        const auto read = [&](int x, int y) {
            std::optional<std::uint32_t> colour;
            std::thread([&] {
                auto shot = capture->capture_screen();
                if (!shot) return;
                const auto* p = &shot->picture.pixels[(std::size_t(y) * shot->picture.width + x) * 4];
                colour = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
            }).join();
            return colour;
        };
        const int middle = r.x + r.width / 2;
        const bool painted = loop_until([&] {
            const auto frame = shell->window_frame("pemmobar");
            if (!frame || frame->y < 0) return false;
            const auto strip = read(middle, frame->y + kStripMiddle);
            const auto under = read(middle, frame->y + kBelowStrip + 10);
            return strip && *strip != kRootColour && under == kRootColour;
        }, std::chrono::seconds(10));
        json::object report{{"bar", array_of(shell->window_frame("pemmobar").value_or(PixelRect{}))},
                            {"painted", painted}};
        write_file(folder / "shown.json", write_json(report));
        EXPECT_TRUE(loop_until([&] { return std::filesystem::exists(folder / "go.json"); }));
        shell->quit(0);
        return {};
    });
    EXPECT_EQ(shell->run(), 0);
}

}  // namespace
}  // namespace qv
