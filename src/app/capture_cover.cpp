#include "app/capture_cover.h"

#include "core/main_thread.h"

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

}  // namespace

void install_capture_cover(Shell& shell) {
    const std::thread::id main_thread = std::this_thread::get_id();
    auto cover = std::make_shared<CoverDepth>();
    set_capture_cover([&shell, main_thread, cover](const std::function<void()>& grab) {
        {
            // Held through the settle pause, so a grab that joins waits until the windows are gone.
            std::lock_guard hold(cover->lock);
            if (cover->depth++ == 0 && set_hiding(shell, main_thread, true))
                std::this_thread::sleep_for(kUncoverSettle);
        }
        // Put back even when the grab throws.
        struct PutBack {
            Shell& shell;
            std::thread::id main_thread;
            CoverDepth& cover;
            ~PutBack() {
                std::lock_guard hold(cover.lock);
                if (--cover.depth == 0) (void)set_hiding(shell, main_thread, false);
            }
        } put_back{shell, main_thread, *cover};
        grab();
    });
}

}  // namespace qv
