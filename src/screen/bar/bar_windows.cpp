/*
 * Carries out the bar's window calls on the main thread and brings the results back to the calling
 * thread. A method of the layer looks up the window's label, packs the work with copies of its
 * arguments and gives it to on_main, which waits for a limited time. An abandoned wait becomes an
 * error text through settled, or a plain false or none where the method returns no error. The one
 * function that destroys both windows skips this path and uses the shell directly, so it belongs
 * on the main thread.
 */
#include "screen/bar/bar_windows.h"

#include "core/main_thread.h"
#include "screen/bar/bar_state.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <thread>

namespace qv {

namespace {

// Off every screen until placed, logical points.
constexpr int kOffScreen = -30000;

}  // namespace

// The window starts invisible and far outside the screens, so it needs both a move and a show
// before anyone can see it.
WindowOptions persona_window_options(PersonaWindow window, bool test_run) {
    const bool bar = window == PersonaWindow::Bar;
    return WindowOptions{.label = std::string(persona_window_label(window)),
                         .page = bar ? "pemmobar.html" : "bubble.html",
                         .title = "Pemmo",
                         .width = bar ? kBarWidth : 400,
                         .height = bar ? kBarHeight : 300,
                         .background = Rgba{.red = 0, .green = 0, .blue = 0, .alpha = 0},
                         .visible = false,
                         .kind = bar ? WindowKind::Utility : WindowKind::Popup,
                         .resizable = false,
                         .keep_above = true,
                         // A test run's bar never takes the keyboard; the overlay never does.
                         .focusable = bar && !test_run,
                         .focus_when_shown = false,
                         .position = LogicalPoint{.x = kOffScreen, .y = kOffScreen},
                         .click_through = !bar,
                         // Without a compositor a see-through pixel shows black: the bar's hidden pill too.
                         .shape_from_page = true,
                         .hidden_from_capture = true};
}

namespace {

// Sizes are raised to 0 before the cast, since a width of -1 would turn into 4294967295. The
// origin keeps its sign: a display to the left of the main one may start at x -1920.
BarScreenRect rect_of(const PixelRect& pixels) {
    return BarScreenRect{.x = pixels.x, .y = pixels.y, .w = static_cast<std::uint32_t>(std::max(pixels.width, 0)),
                         .h = static_cast<std::uint32_t>(std::max(pixels.height, 0))};
}

// Holds no window state of its own: windows are found by label in the shell at each call, so a
// window that has gone in the meantime is noticed there.
class ShellWindowLayer final : public PersonaWindowLayer {
public:
    // Must run on the main thread, because the constructing thread's id is kept as the main
    // thread's.
    ShellWindowLayer(Shell& shell, bool test_run) :
        m_shell(shell), m_test_run(test_run), m_main_thread(std::this_thread::get_id()) {}

    bool exists(PersonaWindow window) override {
        const std::string label(persona_window_label(window));
        // False means either that there is no such window or that the wait was given up, so it
        // does not prove that the window is gone.
        return on_main<bool>([label](Shell& shell) { return shell.has_window(label); }).value_or(false);
    }

    std::expected<void, std::string> make(PersonaWindow window) override {
        // Built on the calling thread and copied into the work, which then needs nothing from this
        // stack frame if the caller stops waiting.
        const WindowOptions options = persona_window_options(window, m_test_run);
        // Two failures end up in the one result: the shell's own error, and a wait that was given
        // up.
        return settled(on_main<std::expected<void, std::string>>(
            [options](Shell& shell) { return shell.create_window(options); }));
    }

    void destroy(PersonaWindow window) override {
        const std::string label(persona_window_label(window));
        // Nothing comes back only while the program stops, and the window goes with it.
        (void)on_main<bool>([label](Shell& shell) {
            // Looked up just before on the same thread, so it is there to destroy.
            if (shell.has_window(label)) (void)shell.destroy_window(label);
            // The value carries no meaning; on_main returns an optional, which cannot hold void.
            return true;
        });
    }

    std::expected<void, std::string> show(PersonaWindow window) override {
        const std::string label(persona_window_label(window));
        return settled(on_main<std::expected<void, std::string>>(
            [label](Shell& shell) { return shell.show_window(label); }));
    }

    std::expected<double, std::string> scale(PersonaWindow window) override {
        const std::string label(persona_window_label(window));
        return settled(on_main<std::expected<double, std::string>>(
            [label](Shell& shell) { return shell.window_scale(label); }));
    }

    std::expected<WindowFrame, std::string> frame(PersonaWindow window) override {
        const std::string label(persona_window_label(window));
        // The lambda names its return type because its two returns differ, one an error and one a
        // WindowFrame.
        return settled(on_main<std::expected<WindowFrame, std::string>>(
            [label](Shell& shell) -> std::expected<WindowFrame, std::string> {
                auto frame = shell.window_frame(label);
                if (!frame) return std::unexpected(std::move(frame.error()));
                return WindowFrame{.x = frame->x, .y = frame->y, .width = frame->width, .height = frame->height};
            }));
    }

    std::expected<void, std::string> move(PersonaWindow window, std::int32_t x, std::int32_t y) override {
        const std::string label(persona_window_label(window));
        return settled(on_main<std::expected<void, std::string>>(
            [label, x, y](Shell& shell) { return shell.move_window(label, x, y); }));
    }

    std::expected<void, std::string> resize(PersonaWindow window, std::uint32_t width, std::uint32_t height) override {
        const std::string label(persona_window_label(window));
        // The shell takes signed sizes. The cap keeps a huge value positive: 3000000000 becomes
        // 2147483647 instead of wrapping below zero.
        const auto w = static_cast<std::int32_t>(std::min<std::uint32_t>(width, INT32_MAX));
        const auto h = static_cast<std::int32_t>(std::min<std::uint32_t>(height, INT32_MAX));
        return settled(on_main<std::expected<void, std::string>>(
            [label, w, h](Shell& shell) { return shell.resize_window(label, w, h); }));
    }

    std::optional<BarScreenRect> main_monitor() override {
        // The work's own answer is already an optional, so on_main returns one inside another; the
        // value_or at the end folds an abandoned wait and a missing monitor into the same none.
        return on_main<std::optional<BarScreenRect>>([](Shell& shell) -> std::optional<BarScreenRect> {
                   if (!shell.has_window("main")) return std::nullopt;
                   auto monitor = shell.window_monitor("main");
                   // The first test is for a failed lookup, the second for a lookup that worked
                   // but found no monitor.
                   if (!monitor || !*monitor) return std::nullopt;
                   return rect_of(**monitor);
               }).value_or(std::nullopt);
    }

    std::optional<BarScreenRect> main_display() override {
        // Does not depend on the main window, so it can still answer when main_monitor has none.
        return on_main<std::optional<BarScreenRect>>([](Shell& shell) -> std::optional<BarScreenRect> {
                   auto display = shell.main_display();
                   if (!display) return std::nullopt;
                   return rect_of(*display);
               }).value_or(std::nullopt);
    }

    // The flag is not cleared again, so this ends the layer's use for good. It is atomic because
    // the waits that read it run on other threads.
    void stop_waiting() override { m_stopping->store(true); }

private:
    // The work's result from the main thread; none when the wait was given up.
    template <class R, class Work>
    std::optional<R> on_main(Work work) {
        // The work captures the shell and not `this`, so it does not touch the layer when it runs.
        // The wait ends with the result, after kMainThreadWait, or once the flag is set.
        return wait_on_main(m_shell, m_main_thread, kMainThreadWait,
                            [work = std::move(work), &shell = m_shell]() mutable -> R { return work(shell); },
                            m_stopping.get());
    }

    template <class T>
    static std::expected<T, std::string> settled(std::optional<std::expected<T, std::string>> result) {
        // No outer value means that no answer came, which says nothing about whether the work took
        // effect. An answer, good or bad, is passed on unchanged.
        if (!result) return std::unexpected(std::string("The window work did not finish"));
        return std::move(*result);
    }

    // Not owned: the shell must outlive the layer and the work handed to it.
    Shell& m_shell;
    const bool m_test_run;
    const std::thread::id m_main_thread;
    std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

// Making, finding and destroying a window all go through this label, so they agree on which window
// is meant.
std::string_view persona_window_label(PersonaWindow window) {
    return window == PersonaWindow::Bar ? kBarLabel : kOverlayLabel;
}

// Call it on the main thread, since the layer remembers the thread it is made on.
std::shared_ptr<PersonaWindowLayer> shell_window_layer(Shell& shell, bool test_run) {
    return std::make_shared<ShellWindowLayer>(shell, test_run);
}

// Makes no use of a layer, so it also works after stop_waiting. A window that does not exist is
// passed over, which lets it be called when only one of them, or neither, was made.
void destroy_persona_windows(Shell& shell) {
    for (PersonaWindow window : {PersonaWindow::Bar, PersonaWindow::Overlay}) {
        const std::string label(persona_window_label(window));
        // Looked up just before on the same thread, so it is there to destroy.
        if (shell.has_window(label)) (void)shell.destroy_window(label);
    }
}

}  // namespace qv
