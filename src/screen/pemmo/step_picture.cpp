#include "screen/pemmo/step_picture.h"

#include "platform/screen_capture.h"
#include "screen/pane_screen.h"
#include "screen/screen_input.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace qv {

namespace {

constexpr std::uint32_t kGridWidth = 64, kGridHeight = 36;
// A cell counts as changed past this difference of its gray value.
constexpr int kCellChange = 24;
constexpr int kJpegQuality = 70;

struct Box {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
};

// The changed cells' box in picture pixels, widened by one cell on every
// side; none when no cell changed.
std::optional<Box> changed_box(const GrayImage& before, const GrayImage& after, std::uint32_t width,
                               std::uint32_t height) {
    std::uint32_t min_x = kGridWidth, min_y = kGridHeight, max_x = 0, max_y = 0;
    bool any = false;
    for (std::uint32_t y = 0; y < kGridHeight; ++y)
        for (std::uint32_t x = 0; x < kGridWidth; ++x) {
            const std::size_t at = std::size_t(y) * kGridWidth + x;
            if (std::abs(int(before.pixels[at]) - int(after.pixels[at])) <= kCellChange) continue;
            any = true;
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
            min_y = std::min(min_y, y);
            max_y = std::max(max_y, y);
        }
    if (!any) return std::nullopt;
    const std::uint32_t x0 = min_x == 0 ? 0 : min_x - 1, y0 = min_y == 0 ? 0 : min_y - 1;
    const std::uint32_t x1 = std::min(max_x + 2, kGridWidth), y1 = std::min(max_y + 2, kGridHeight);
    const double sx = double(width) / kGridWidth, sy = double(height) / kGridHeight;
    return Box{.left = static_cast<std::uint32_t>(sx * x0),
               .top = static_cast<std::uint32_t>(sy * y0),
               .width = std::min(static_cast<std::uint32_t>(std::ceil(sx * (x1 - x0))), width),
               .height = std::min(static_cast<std::uint32_t>(std::ceil(sy * (y1 - y0))), height)};
}

bool is_grid(const GrayImage& print) {
    return print.width == kGridWidth && print.height == kGridHeight &&
           print.pixels.size() >= std::size_t(kGridWidth) * kGridHeight;
}

// The part of the picture from (left, top), cut to what the picture holds.
RgbaImage cropped_part(const RgbaImage& picture, Box box) {
    const std::uint32_t left = std::min(box.left, picture.width - 1), top = std::min(box.top, picture.height - 1);
    RgbaImage part{.width = std::min(box.width, picture.width - left),
                   .height = std::min(box.height, picture.height - top),
                   .pixels = {}};
    part.pixels.reserve(std::size_t(part.width) * part.height * 4);
    for (std::uint32_t y = 0; y < part.height; ++y) {
        const auto row = picture.pixels.begin() + static_cast<std::ptrdiff_t>((std::size_t(top + y) * picture.width + left) * 4);
        part.pixels.insert(part.pixels.end(), row, row + static_cast<std::ptrdiff_t>(std::size_t(part.width) * 4));
    }
    return part;
}

StepPicture failed(std::string sentence) {
    return StepPicture{.kind = StepPicture::Kind::Failed, .failure = std::move(sentence)};
}

}  // namespace

std::optional<StepFrame> StepFrames::find(std::string_view pane, std::uint32_t width, std::uint32_t height) {
    std::lock_guard guard(m_lock);
    auto found = m_frames.find(pane);
    if (found == m_frames.end() || found->second.width != width || found->second.height != height) return std::nullopt;
    return found->second;
}

void StepFrames::set(std::string_view pane, StepFrame frame) {
    std::lock_guard guard(m_lock);
    m_frames.insert_or_assign(std::string(pane), std::move(frame));
}

void StepFrames::forget(std::string_view pane) {
    std::lock_guard guard(m_lock);
    if (auto found = m_frames.find(pane); found != m_frames.end()) m_frames.erase(found);
}

StepFrames& step_frames() {
    static StepFrames frames;
    return frames;
}

StepPicture take_step_picture(std::string_view pane, bool first_step) {
    auto platform = capture_platform();
    if (screen_test_run() || !platform) return failed(std::string(kScreenOffInTests));
    auto capture = platform->capture_screen();
    if (!capture) return failed(std::move(capture.error()));
    RgbaImage shrunk = shrink_screenshot(capture->picture);
    const std::uint32_t width = shrunk.width, height = shrunk.height;
    if (width == 0 || height == 0) return failed("The screen picture was empty.");
    GrayImage print = screen_fingerprint(shrunk);

    std::optional<Box> crop;
    if (auto frame = first_step ? std::nullopt : step_frames().find(pane, width, height)) {
        if (!screen_changed(frame->fingerprint, print)) return StepPicture{.kind = StepPicture::Kind::NoChange};
        if (is_grid(frame->fingerprint) && is_grid(print))
            if (auto box = changed_box(frame->fingerprint, print, width, height);
                box && std::uint64_t(box->width) * box->height * 10 <= std::uint64_t(width) * height * 4)
                crop = box;
    }

    auto jpeg = crop ? encode_jpeg(cropped_part(shrunk, *crop), kJpegQuality) : encode_jpeg(shrunk, kJpegQuality);
    if (!jpeg) return failed(std::move(jpeg.error()));
    step_frames().set(pane, StepFrame{.fingerprint = print, .width = width, .height = height});
    if (pane_screen_entry(pane))
        store_pane_shot(pane, ScreenShot{.fingerprint = std::move(print),
                                         .pixels = std::move(shrunk),
                                         .width = width,
                                         .height = height,
                                         .display = capture->display,
                                         .fresh = false});
    return StepPicture{.kind = StepPicture::Kind::Picture,
                       .jpeg = std::move(*jpeg),
                       .cropped = crop.has_value(),
                       .left = crop ? crop->left : 0,
                       .top = crop ? crop->top : 0,
                       .failure = {}};
}

}  // namespace qv
