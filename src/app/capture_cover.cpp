#include "app/capture_cover.h"

#include "core/main_thread.h"

#include <thread>

namespace qv {

namespace {

// On a time-out the grab goes on, and the windows may show in it.
bool set_hiding(Shell& shell, std::thread::id main_thread, bool on) {
    return wait_on_main(shell, main_thread, kCoverLimit, [&shell, on] { return shell.set_capture_hiding(on); })
        .value_or(false);
}

}  // namespace

void install_capture_cover(Shell& shell) {
    const std::thread::id main_thread = std::this_thread::get_id();
    set_capture_cover([&shell, main_thread](const std::function<void()>& grab) {
        if (set_hiding(shell, main_thread, true)) std::this_thread::sleep_for(kUncoverSettle);
        // Put back even when the grab throws.
        struct PutBack {
            Shell& shell;
            std::thread::id main_thread;
            ~PutBack() { (void)set_hiding(shell, main_thread, false); }
        } put_back{shell, main_thread};
        grab();
    });
}

}  // namespace qv
