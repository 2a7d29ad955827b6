/*
 * Keeps one entry per pane in a shared table and takes, shrinks and compares the screenshots
 * stored there. Functions built on read_entry leave an unknown pane without an entry, while those
 * built on entry_of add one. A look at the screen runs from capture through shrinking and
 * fingerprint to a comparison with the stored shot, and only a changed, forced or not yet
 * comparable one is encoded and stored. Acting in Drive takes two calls in order: set_pane_screen
 * chooses the mode, then set_pane_drive_ok can record the OK.
 */
#include "screen/pane_screen.h"

#include "platform/input_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

namespace qv {

namespace {

constexpr std::uint32_t kLongestSide = 1280;
constexpr std::uint32_t kPrintWidth = 64, kPrintHeight = 36;
constexpr int kJpegQuality = 70;

struct Table {
    std::mutex lock;
    // std::less<> lets find take a string_view without building a std::string first.
    std::map<std::string, PaneScreen, std::less<>> panes;
};

Table& table() {
    // A local static is made on the first call, and the language guards that against two threads
    // arriving together.
    static Table made;
    return made;
}

// The entry, made when missing; the caller holds the lock.
PaneScreen& entry_of(Table& t, std::string_view pane) {
    auto found = t.panes.find(pane);
    if (found == t.panes.end()) found = t.panes.emplace(std::string(pane), PaneScreen{}).first;
    // std::map keeps this reference valid while other panes are added, but erasing the pane ends
    // it, so it must not be kept past the lock.
    return found->second;
}

// Calls `read` with the entry under the lock, or answers `absent` without making one.
template <class T, class F>
T read_entry(std::string_view pane, T absent, F read) {
    Table& t = table();
    std::scoped_lock guard(t.lock);
    auto found = t.panes.find(pane);
    if (found == t.panes.end()) return absent;
    // `read` runs with the lock held and std::mutex is not recursive, so it must not call a
    // function that locks the table again. mode_of is fine, as it takes no lock.
    return read(found->second);
}

// The mode checks in the functions below go through here, so an entry whose mode was never set
// does not count as acting.
ScreenMode mode_of(const PaneScreen& entry) {
    return entry.mode.value_or(ScreenMode::DryRun);
}

// X11 asks no permission: what can stop the screen assistant is a session
// without an X display or a Wayland one, which the platforms tell.
json::value why_not(const std::optional<std::string>& sentence) {
    if (!sentence) return nullptr;
    return json::value(*sentence);
}

// Takes plain values instead of an entry, so callers can let go of the table lock before the
// platforms are asked.
json::value state_json(bool on, ScreenMode mode, bool drive_ok) {
    json::object state{
        {"on", on},
        {"mode", screen_mode_word(mode)},
        {"driveOk", drive_ok},
    };
    if (on) {
        auto capture = capture_platform();
        auto input = input_platform();
        // The pages know this member by this name.
        state["mac"] = json::object{
            {"screen", why_not(capture ? capture->unavailable() : std::nullopt)},
            {"hands", why_not(input ? input->unavailable() : std::nullopt)},
        };
    }
    return state;
}

// At least 1, so a very thin picture keeps a side: a 4000 x 1 picture has scale 0.32, its height
// rounds to 0 and becomes 1.
std::uint32_t scaled(double scale, std::uint32_t size) {
    auto rounded = static_cast<std::uint32_t>(std::round(scale * static_cast<double>(size)));
    return rounded < 1 ? 1 : rounded;
}

}  // namespace

std::expected<ScreenMode, std::string> JsonRead<ScreenMode>::read(const json::value& value) {
    if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
    std::string_view word = value.get_string();
    // Compares with the words screen_mode_word writes, so reading and writing cannot drift apart.
    // The match is exact: "Drive" is refused.
    for (ScreenMode mode : {ScreenMode::DryRun, ScreenMode::Guide, ScreenMode::Drive})
        if (word == screen_mode_word(mode)) return mode;
    return std::unexpected("unknown variant `" + std::string(word) + "`, expected one of `dry`, `guide`, `drive`");
}

bool pane_screen_on(std::string_view pane) {
    return read_entry(pane, false, [](const PaneScreen& e) { return e.on; });
}

ScreenMode pane_screen_mode(std::string_view pane) {
    return read_entry(pane, ScreenMode::DryRun, [](const PaneScreen& e) { return mode_of(e); });
}

bool pane_drive_ok(std::string_view pane) {
    // The switch needs no check of its own: only set_pane_screen sets Drive, together with the
    // switch on, and switching off puts the mode back to Dry run.
    return read_entry(pane, false, [](const PaneScreen& e) { return e.driveOk && mode_of(e) == ScreenMode::Drive; });
}

bool any_pane_screen_on() {
    Table& t = table();
    std::scoped_lock guard(t.lock);
    for (const auto& [pane, entry] : t.panes)
        if (entry.on) return true;
    return false;
}

bool any_pane_acting() {
    Table& t = table();
    std::scoped_lock guard(t.lock);
    for (const auto& [pane, entry] : t.panes)
        if (entry.on && mode_of(entry) != ScreenMode::DryRun) return true;
    return false;
}

std::optional<PaneScreen> pane_screen_entry(std::string_view pane) {
    // The copy includes the stored picture's pixels; pane_picture_geometry is the lighter call
    // when only size and display are wanted.
    return read_entry(pane, std::optional<PaneScreen>(), [](const PaneScreen& e) { return std::optional(e); });
}

json::value set_pane_screen(std::string_view pane, bool on, ScreenMode mode) {
    // The values are copied out under the lock and turned into JSON after it is released.
    bool now_on = false, drive_ok = false;
    ScreenMode now_mode = ScreenMode::DryRun;
    {
        Table& t = table();
        std::scoped_lock guard(t.lock);
        PaneScreen& entry = entry_of(t, pane);
        entry.on = on;
        if (on) {
            entry.mode = mode;
            // Choosing Drive again keeps an OK given before.
            if (mode != ScreenMode::Drive) entry.driveOk = false;
        } else {
            entry.driveOk = false;
            entry.mode = ScreenMode::DryRun;
            // With no shot left, the first look after switching on again has nothing to compare
            // with and hands out a picture.
            entry.shot.reset();
        }
        now_on = entry.on;
        now_mode = mode_of(entry);
        drive_ok = entry.driveOk;
    }
    // Nothing to ask for on X11: the answer reports what the session allows.
    return state_json(now_on, now_mode, drive_ok);
}

json::value screen_state_answer(std::string_view pane) {
    bool on = false, drive_ok = false;
    ScreenMode mode = ScreenMode::DryRun;
    {
        Table& t = table();
        std::scoped_lock guard(t.lock);
        const PaneScreen& entry = entry_of(t, pane);
        on = entry.on;
        mode = mode_of(entry);
        drive_ok = entry.driveOk;
    }
    return state_json(on, mode, drive_ok);
}

PaneShot take_pane_screenshot(std::string_view pane, bool force) {
    auto failed = [](std::string sentence) {
        return PaneShot{.kind = PaneShot::Kind::Failed, .failure = std::move(sentence)};
    };
    auto platform = capture_platform();
    // A test run stops here, before any capture.
    if (screen_test_run() || !platform) return failed(std::string(kScreenOffInTests));
    auto capture = platform->capture_screen();
    if (!capture) return failed(std::move(capture.error()));
    RgbaImage shrunk = shrink_screenshot(capture->picture);
    GrayImage print = screen_fingerprint(shrunk);

    Table& t = table();
    std::scoped_lock guard(t.lock);
    // The entry is looked up only now, so a failed capture does not add one.
    PaneScreen& entry = entry_of(t, pane);
    // NoChange needs all of this: no force, a stored shot from an earlier look, a like fingerprint
    // and the same size. The size is compared apart because fingerprints are always 64 x 36,
    // whatever the picture's shape. The stored shot is left as it is, so slow changes add up
    // against the last picture handed out.
    if (!force && entry.shot && entry.shot->fresh && !screen_changed(entry.shot->fingerprint, print) &&
        entry.shot->pixels.width == shrunk.width && entry.shot->pixels.height == shrunk.height)
        return PaneShot{.kind = PaneShot::Kind::NoChange};
    // Encoded before anything is stored: on failure the old shot stays, and the next look still
    // compares with it.
    auto jpeg = encode_jpeg(shrunk, kJpegQuality);
    if (!jpeg) return failed(std::move(jpeg.error()));
    // Read before `shrunk` is moved into the entry.
    const std::uint32_t width = shrunk.width, height = shrunk.height;
    entry.shot = ScreenShot{.fingerprint = std::move(print),
                            .pixels = std::move(shrunk),
                            .width = width,
                            .height = height,
                            .display = capture->display,
                            .fresh = true};
    return PaneShot{.kind = PaneShot::Kind::Picture, .jpeg = std::move(*jpeg), .width = width, .height = height};
}

std::optional<PictureGeometry> pane_picture_geometry(std::string_view pane) {
    return read_entry(pane, std::optional<PictureGeometry>(), [](const PaneScreen& e) -> std::optional<PictureGeometry> {
        if (!e.shot) return std::nullopt;
        return PictureGeometry{.width = e.shot->width, .height = e.shot->height, .display = e.shot->display};
    });
}

bool set_pane_drive_ok(std::string_view pane, bool ok) {
    Table& t = table();
    std::scoped_lock guard(t.lock);
    // Uses find, not entry_of, so an unknown pane is refused without getting an entry.
    auto found = t.panes.find(pane);
    if (found == t.panes.end() || mode_of(found->second) != ScreenMode::Drive) return false;
    found->second.driveOk = ok;
    return true;
}

void blank_pane_fingerprint(std::string_view pane) {
    Table& t = table();
    std::scoped_lock guard(t.lock);
    auto found = t.panes.find(pane);
    // The 1 x 1 print differs in size from any real one, which screen_changed answers with true.
    if (found != t.panes.end() && found->second.shot) found->second.shot->fingerprint = blank_fingerprint();
}

void store_pane_shot(std::string_view pane, ScreenShot shot) {
    // Cleared whatever the caller set, so the next take_pane_screenshot cannot answer NoChange
    // against this picture.
    shot.fresh = false;
    Table& t = table();
    std::scoped_lock guard(t.lock);
    entry_of(t, pane).shot = std::move(shot);
}

PaneScroll pane_last_scroll(std::string_view pane) {
    Table& t = table();
    std::scoped_lock guard(t.lock);
    const PaneScreen& entry = entry_of(t, pane);
    return PaneScroll{.at = entry.last_scroll_at, .amounts = entry.last_scroll};
}

void set_pane_last_scroll(std::string_view pane, std::chrono::steady_clock::time_point at, std::int32_t horizontal,
                          std::int32_t vertical) {
    Table& t = table();
    std::scoped_lock guard(t.lock);
    PaneScreen& entry = entry_of(t, pane);
    // Time and amounts change under one lock, so pane_last_scroll cannot pair a new time with old
    // amounts.
    entry.last_scroll_at = at;
    entry.last_scroll = {horizontal, vertical};
}

void drive_panes_to_dry_run() {
    Table& t = table();
    std::scoped_lock guard(t.lock);
    for (auto& [pane, entry] : t.panes) {
        // Panes in Guide are passed over, and unlike switching off, the stored picture stays.
        if (mode_of(entry) != ScreenMode::Drive) continue;
        entry.driveOk = false;
        entry.mode = ScreenMode::DryRun;
    }
}

void remove_pane_screen(std::string_view pane) {
    Table& t = table();
    std::scoped_lock guard(t.lock);
    if (auto found = t.panes.find(pane); found != t.panes.end()) t.panes.erase(found);
}

RgbaImage shrink_screenshot(const RgbaImage& picture) {
    const std::uint32_t longest = std::max(picture.width, picture.height);
    // Smaller pictures are returned at their own size, never enlarged.
    if (longest <= kLongestSide) return picture;
    // One scale for both sides keeps the shape: 1366 x 768 gives about 0.937, so the height 719.6
    // rounds to 720 and the result is 1280 x 720.
    const double scale = static_cast<double>(kLongestSide) / static_cast<double>(longest);
    return resample_triangle(picture, scaled(scale, picture.width), scaled(scale, picture.height));
}

GrayImage screen_fingerprint(const RgbaImage& picture) {
    RgbaImage small = resample_triangle(picture, kPrintWidth, kPrintHeight);
    GrayImage print{.width = small.width, .height = small.height, .pixels = {}};
    print.pixels.reserve(static_cast<std::size_t>(small.width) * small.height);
    // Four bytes a pixel, the alpha byte unused; the bound leaves out an incomplete last pixel.
    for (std::size_t at = 0; at + 3 < small.pixels.size(); at += 4) {
        const std::uint32_t r = small.pixels[at], g = small.pixels[at + 1], b = small.pixels[at + 2];
        // The weights add up to 10000, so white gives exactly 255 and the result fits a byte. Pure
        // green gives 7152 * 255 / 10000 = 182.
        print.pixels.push_back(static_cast<std::uint8_t>((2126 * r + 7152 * g + 722 * b) / 10000));
    }
    return print;
}

bool screen_changed(const GrayImage& old_print, const GrayImage& new_print) {
    // Must come first: blank_fingerprint works through this size check.
    if (old_print.width != new_print.width || old_print.height != new_print.height) return true;
    const std::size_t n = static_cast<std::size_t>(old_print.width) * old_print.height;
    // Empty or short prints count as unchanged; this also guards the indexing and the division
    // below.
    if (n == 0 || old_print.pixels.size() < n || new_print.pixels.size() < n) return false;
    std::uint64_t sum = 0, far_off = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int diff = std::abs(int(old_print.pixels[i]) - int(new_print.pixels[i]));
        sum += static_cast<std::uint64_t>(diff);
        if (diff > 24) ++far_off;
    }
    // Over the 2304 bytes of a 64 x 36 print, one byte off by 200 gives a mean of about 0.09 and
    // one far-off byte: unchanged. Two bytes off by 25 are enough for a change, two off by 24 are
    // not.
    return static_cast<double>(sum) / static_cast<double>(n) > 1.0 || far_off > 1;
}

GrayImage blank_fingerprint() {
    return GrayImage{.width = 1, .height = 1, .pixels = {0}};
}

}  // namespace qv
