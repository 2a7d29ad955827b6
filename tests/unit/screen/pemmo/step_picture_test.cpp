// The persona's step pictures over a painted screen: the whole screen at a
// job's first step, nothing for a still screen, a crop around a small
// change, and the whole screen again for a large change or a new size.
#include "screen/pemmo/step_picture.h"

#include "fake_screen.h"
#include "screen/pane_fixture.h"
#include "screen/pane_screen.h"
#include "screen/screen_input.h"
#include "support/test_run_scope.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Kind = StepPicture::Kind;
using testing::paint;
using testing::plain_picture;

// The size a baseline JPEG says in its frame header.
std::pair<std::uint32_t, std::uint32_t> jpeg_size(const std::string& jpeg) {
    for (std::size_t at = 2; at + 8 < jpeg.size();) {
        if (static_cast<unsigned char>(jpeg[at]) != 0xFF) return {0, 0};
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        const std::size_t length = (std::size_t(static_cast<unsigned char>(jpeg[at + 2])) << 8) |
                                   static_cast<unsigned char>(jpeg[at + 3]);
        if (marker == 0xC0) {
            const auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(jpeg[at + i])); };
            return {(byte(7) << 8) | byte(8), (byte(5) << 8) | byte(6)};
        }
        at += 2 + length;
    }
    return {0, 0};
}

class StepPictures : public testing::PaneTableTest<testing::FakeScreen, testing::NoInput> {
protected:
    void TearDown() override {
        for (const auto& p : panes) step_frames().forget(p);
        PaneTableTest::TearDown();
    }
    // A pane whose switch is on, so its last picture is kept.
    std::string screen_pane(std::string name = "p") {
        const std::string p = pane(std::move(name));
        (void)set_pane_screen(p, true, ScreenMode::DryRun);
        return p;
    }
};

TEST_F(StepPictures, a_jobs_first_step_is_the_whole_screen_and_a_still_screen_is_no_change) {
    const std::string p = screen_pane();
    capture->show(plain_picture(1280, 720, 40));
    for (int job = 0; job < 2; ++job) {
        const StepPicture first = take_step_picture(p, true);
        ASSERT_EQ(first.kind, Kind::Picture) << first.failure;
        EXPECT_FALSE(first.cropped);
        EXPECT_EQ(jpeg_size(first.jpeg), std::make_pair(1280u, 720u)) << "also when nothing changed since the last job";
    }
    EXPECT_EQ(take_step_picture(p, false).kind, Kind::NoChange);
    auto noisy = plain_picture(1280, 720, 41);
    capture->show(noisy);
    EXPECT_EQ(take_step_picture(p, false).kind, Kind::NoChange) << "a change of the mean by noise is no change";

    const auto entry = pane_screen_entry(p);
    ASSERT_TRUE(entry && entry->shot);
    EXPECT_FALSE(entry->shot->fresh) << "the persona's pictures are not the agents' looks";
    EXPECT_EQ(entry->shot->width, 1280u);
}

TEST_F(StepPictures, a_small_change_is_cropped_with_a_cell_of_margin_and_a_large_one_is_not) {
    struct Change {
        const char* what;
        std::uint32_t x, y, w, h;           // the painted rectangle
        std::uint32_t width = 1280, height = 720;  // the second screen's size
        bool cropped;
        std::uint32_t left, top, crop_width, crop_height;
    };
    // Cells of 20 x 20 pixels on a 1280 x 720 screen.
    const Change changes[] = {
        {"two cells in the middle", 640, 360, 40, 20, 1280, 720, true, 620, 340, 80, 60},
        {"two cells at the top left", 0, 0, 40, 20, 1280, 720, true, 0, 0, 60, 40},
        {"two cells at the bottom right", 1240, 700, 40, 20, 1280, 720, true, 1220, 680, 60, 40},
        {"more than 40 percent", 0, 0, 800, 720, 1280, 720, false, 0, 0, 1280, 720},
        {"a new display size", 640, 360, 40, 20, 1280, 800, false, 0, 0, 1280, 800},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        const std::string p = screen_pane(c.what);
        capture->show(plain_picture(1280, 720, 40));
        ASSERT_EQ(take_step_picture(p, true).kind, Kind::Picture);

        auto changed = plain_picture(c.width, c.height, 40);
        paint(changed, c.x, c.y, c.w, c.h, 140);
        capture->show(changed);
        const StepPicture next = take_step_picture(p, false);
        ASSERT_EQ(next.kind, Kind::Picture) << next.failure;
        EXPECT_EQ(next.cropped, c.cropped);
        if (c.cropped) {
            EXPECT_EQ(next.left, c.left);
            EXPECT_EQ(next.top, c.top);
        }
        EXPECT_EQ(jpeg_size(next.jpeg), std::make_pair(c.crop_width, c.crop_height));
        // Coordinates of the next command refer to the whole picture, also after a crop.
        const auto geometry = pane_picture_geometry(p);
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->width, c.width);
        EXPECT_EQ(geometry->height, c.height);
        EXPECT_EQ(take_step_picture(p, false).kind, Kind::NoChange) << "the changed screen is the new frame";
    }
}

TEST_F(StepPictures, a_failed_capture_stores_nothing) {
    const std::string p = screen_pane();
    capture->show(plain_picture(1280, 720, 40));
    ASSERT_EQ(take_step_picture(p, true).kind, Kind::Picture);
    capture->fail("The display went away.");
    const StepPicture failed = take_step_picture(p, false);
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.failure, "The display went away.");
    capture->show(plain_picture(1280, 720, 40));
    EXPECT_EQ(take_step_picture(p, false).kind, Kind::NoChange) << "the frame before the failure still counts";

    // A pane without a switch entry gets no entry from a step picture.
    const std::string bare = pane("bare");
    ASSERT_EQ(take_step_picture(bare, true).kind, Kind::Picture);
    EXPECT_FALSE(pane_screen_entry(bare));
}

TEST_F(StepPictures, a_test_run_takes_no_picture) {
    const std::string p = screen_pane();
    testing::TestRunScope hidden(true);
    const StepPicture shot = take_step_picture(p, true);
    EXPECT_EQ(shot.kind, Kind::Failed);
    EXPECT_EQ(shot.failure, kScreenOffInTests);
    EXPECT_EQ(capture->captures(), 0);
}

}  // namespace
}  // namespace qv
