#include "app/capture_cover.h"

#include "core/main_thread.h"
#include "screen/bar/bar_state.h"

#include <memory>
#include <mutex>
#include <thread>

namespace qv {

namespace {

// Grabs may overlap (a pane's picture during a run's step): the first one in
// takes the windows off, the last one out puts them back.
struct CoverDepth {
    std::mutex lock;
    int depth = 0;
};

// On a time-out the grab goes on, and the windows may show in it.
bool set_hiding(Shell& shell, std::thread::id main_thread, bool on) {
    return wait_on_main(shell, main_thread, kCoverLimit, [&shell, on] { return shell.set_capture_hiding(on); })
        .value_or(false);
}

// Off the main thread the windows' going and coming back waits for a bar
// being made or placed; on it, that window work cannot run meanwhile, and
// waiting there for the placement would stall the window thread's own waits.
std::unique_lock<std::mutex> hold_placement_off_main(std::thread::id main_thread) {
    if (std::this_thread::get_id() == main_thread) return {};
    return hold_persona_placement();
}

}  // namespace

void install_capture_cover(Shell& shell) {
    const std::thread::id main_thread = std::this_thread::get_id();
    auto cover = std::make_shared<CoverDepth>();
    set_capture_cover([&shell, main_thread, cover](const std::function<void()>& grab) {
        {
            // Held through the settle pause, so a grab that joins waits until the windows are gone.
            std::lock_guard hold(cover->lock);
            if (cover->depth++ == 0) {
                bool took_off = false;
                {
                    const auto placement = hold_placement_off_main(main_thread);
                    took_off = set_hiding(shell, main_thread, true);
                }
                if (took_off) std::this_thread::sleep_for(kUncoverSettle);
            }
        }
        // Put back even when the grab throws.
        struct PutBack {
            Shell& shell;
            std::thread::id main_thread;
            CoverDepth& cover;
            ~PutBack() {
                std::lock_guard hold(cover.lock);
                if (--cover.depth != 0) return;
                const auto placement = hold_placement_off_main(main_thread);
                (void)set_hiding(shell, main_thread, false);  // the grab is done: nobody waits for the windows
            }
        } put_back{shell, main_thread, *cover};
        grab();
    });
}

}  // namespace qv
