// Each chat pane's screen switch: whether the screen assistant may see the
// screen for that chat, its mode, the user's OK to use the mouse and
// keyboard, and the last picture of the screen that a model was shown. One
// process-wide table behind one mutex, made on first use and never saved.
//
// Lock order: the table lock is held for each operation's whole
// read-modify-write and for nothing else; the capture and the shrinking of
// a picture happen outside it, the JPEG encoding inside it.
#pragma once

#include "platform/screen_capture.h"
#include "screen/action_runner.h"
#include "screen/screen_input.h"
#include "util/image.h"
#include "util/json.h"
#include "util/json_read.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// Read and written as "dry", "guide", "drive"; any other word is refused
// with the three listed.
template <>
struct JsonRead<ScreenMode> {
    static std::expected<ScreenMode, std::string> read(const json::value& value);
};

struct ScreenShot {
    GrayImage fingerprint;  // 64 x 36 gray copy of `pixels`
    RgbaImage pixels;       // the shrunk picture
    std::uint32_t width = 0, height = 0;  // the picture handed out, which command lines refer to
    DisplayBounds display;
    bool fresh = false;  // stored by take_pane_screenshot; the persona's own pictures are not
};

struct PaneScreen {
    std::optional<ScreenShot> shot;
    // The last scroll an instant command made, horizontal then vertical.
    std::optional<std::chrono::steady_clock::time_point> last_scroll_at;
    std::pair<std::int32_t, std::int32_t> last_scroll{0, 0};
    bool on = false;
    bool driveOk = false;
    std::optional<ScreenMode> mode;  // none in a new entry, read as Dry run
};

// What one look at the screen gives.
struct PaneShot {
    enum class Kind { Picture, NoChange, Failed };
    Kind kind = Kind::Failed;
    std::string jpeg;  // Picture
    std::uint32_t width = 0, height = 0;
    std::string failure;  // Failed: a sentence for the user
};

// Read-only: a pane without an entry is off, in Dry run, without an OK, and
// gets no entry.
[[nodiscard]] bool pane_screen_on(std::string_view pane);
[[nodiscard]] ScreenMode pane_screen_mode(std::string_view pane);
// True only while the mode is Drive.
[[nodiscard]] bool pane_drive_ok(std::string_view pane);
// Whether any pane has its switch on; and on in Guide or Drive.
[[nodiscard]] bool any_pane_screen_on();
[[nodiscard]] bool any_pane_acting();

// Sets the switch and the mode (off is always Dry run, without OK or
// picture; leaving Drive takes the OK back) and answers the screen state.
[[nodiscard]] json::value set_pane_screen(std::string_view pane, bool on, ScreenMode mode);
// {"on", "mode", "driveOk"} and, while on, "mac": {"screen", "hands"}, the
// sentences why the screen cannot be seen or used here, null when it can.
// Makes the entry when missing.
[[nodiscard]] json::value screen_state_answer(std::string_view pane);

// Blocks on the capture: runs in the pool for blocking work. A still screen
// since the last picture gives NoChange unless `force`.
[[nodiscard]] PaneShot take_pane_screenshot(std::string_view pane, bool force);
// The size and display of the pane's last picture, when it has one.
[[nodiscard]] std::optional<PictureGeometry> pane_picture_geometry(std::string_view pane);

// The other parts' changes to one entry, each under the table lock.
// The user's Drive OK; refused (false) unless the pane is in Drive.
bool set_pane_drive_ok(std::string_view pane, bool ok);
// After real input: the next look hands out a picture even if the screen looks the same.
void blank_pane_fingerprint(std::string_view pane);
// The persona's own step picture, stored as not fresh.
void store_pane_shot(std::string_view pane, ScreenShot shot);
struct PaneScroll {
    std::optional<std::chrono::steady_clock::time_point> at;
    std::pair<std::int32_t, std::int32_t> amounts{0, 0};
};
// Makes the entry when missing.
[[nodiscard]] PaneScroll pane_last_scroll(std::string_view pane);
void set_pane_last_scroll(std::string_view pane, std::chrono::steady_clock::time_point at, std::int32_t horizontal,
                          std::int32_t vertical);
// Every pane in Drive back to Dry run without its OK; switches stay as they are.
void drive_panes_to_dry_run();
void remove_pane_screen(std::string_view pane);
// A copy of the entry, for tests and readers that need several fields at once.
[[nodiscard]] std::optional<PaneScreen> pane_screen_entry(std::string_view pane);

// Long side at most 1280 pixels.
[[nodiscard]] RgbaImage shrink_screenshot(const RgbaImage& picture);
// Exactly 64 x 36 gray bytes (Rec. 709 luma), the aspect ratio not kept.
[[nodiscard]] GrayImage screen_fingerprint(const RgbaImage& picture);
// A mean difference above 1, or two bytes off by more than 24.
[[nodiscard]] bool screen_changed(const GrayImage& old_print, const GrayImage& new_print);
// 1 x 1, value 0.
[[nodiscard]] GrayImage blank_fingerprint();

}  // namespace qv
