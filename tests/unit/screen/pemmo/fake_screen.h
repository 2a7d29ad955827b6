// A screen for the persona's tests: the capture shows what the test paints
// on it, or fails with the test's sentence; the input platform is never
// opened, so only Dry run and Guide act.
#pragma once

#include "platform/input_backend.h"
#include "platform/screen_capture.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

// Tests build an RGBA picture in memory, paint gray blocks on it and hand it to a capture
// platform, which returns it for later captures until another picture or an error sentence takes
// its place. One mutex guards both that stored outcome and the capture count, so a test can change
// the outcome while another thread captures. Before a test sets anything, captures give an even
// gray 1280 by 720 picture.
inline RgbaImage plain_picture(std::uint32_t width, std::uint32_t height, std::uint8_t gray) {
    RgbaImage picture{.width = width, .height = height, .pixels = {}};
    picture.pixels.reserve(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) picture.pixels.insert(picture.pixels.end(), {gray, gray, gray, 255});
    return picture;
}

// Paints the rectangle [x, x + w) x [y, y + h) with one gray.
inline void paint(RgbaImage& picture, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                  std::uint8_t gray) {
    // Both loops stop at the picture's edge, so a rectangle that hangs over is clipped: x 1270
    // with w 20 on a 1280 wide picture paints 10 columns.
    for (std::uint32_t row = y; row < y + h && row < picture.height; ++row)
        for (std::uint32_t col = x; col < x + w && col < picture.width; ++col) {
            // Four bytes a pixel, row by row: column 3 of row 2 at width 1280 starts at byte (2 *
            // 1280 + 3) * 4 = 10252. The alpha byte keeps its value.
            std::uint8_t* pixel = &picture.pixels[(std::size_t(row) * picture.width + col) * 4];
            pixel[0] = pixel[1] = pixel[2] = gray;
        }
}

class FakeScreen : public CapturePlatform {
public:
    void show(RgbaImage picture) {
        std::scoped_lock guard(m_lock);
        // The display stays 1280 by 720 whatever the picture's size, so the two can differ in
        // scale.
        m_next = ScreenCapture{.picture = std::move(picture), .display = {.x = 0, .y = 0, .w = 1280, .h = 720}};
    }
    void fail(std::string sentence) {
        std::scoped_lock guard(m_lock);
        m_next = std::unexpected(std::move(sentence));
    }
    int captures() {
        std::scoped_lock guard(m_lock);
        return m_captures;
    }
    std::optional<std::string> unavailable() override { return std::nullopt; }
    std::expected<ScreenCapture, std::string> capture_screen() override {
        std::scoped_lock guard(m_lock);
        // Failed captures count too.
        ++m_captures;
        return m_next;
    }
    std::expected<DisplayBounds, std::string> display_under_pointer() override {
        return DisplayBounds{.x = 0, .y = 0, .w = 1280, .h = 720};
    }

private:
    std::mutex m_lock;
    std::expected<ScreenCapture, std::string> m_next = plain(1280, 720);
    int m_captures = 0;

    static ScreenCapture plain(std::uint32_t width, std::uint32_t height) {
        return ScreenCapture{.picture = plain_picture(width, height, 40), .display = {.x = 0, .y = 0, .w = width, .h = height}};
    }
};

class NoInput : public InputPlatform {
public:
    std::optional<std::string> unavailable() override { return std::nullopt; }
    std::expected<std::unique_ptr<ScreenInput>, std::string> open(OpenTargetCheck) override {
        return std::unexpected(std::string("No real input in this test"));
    }
    std::vector<ScreenWindow> list_windows() override { return {}; }
    std::expected<KeyboardMouse, std::string> read_keyboard_mouse() override { return KeyboardMouse{}; }
};

}  // namespace qv::testing
