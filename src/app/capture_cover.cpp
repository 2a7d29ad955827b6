#include "app/capture_cover.h"


#include <future>
#include <memory>
#include <thread>

namespace qv {

namespace {

// Runs `work` on the main thread and waits for it, at most kCoverLimit; on
// a time-out the grab goes on, and the windows may show in it.
bool on_main_and_wait(Shell& shell, std::function<bool()> work) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = done->get_future();
    shell.post_to_main([done, work = std::move(work)] { done->set_value(work()); });
    if (answer.wait_for(kCoverLimit) != std::future_status::ready) return false;
    return answer.get();
}

}  // namespace

void install_capture_cover(Shell& shell) {
    set_capture_cover([&shell](const std::function<void()>& grab) {
        const bool took_off = on_main_and_wait(shell, [&shell] { return shell.set_capture_hiding(true); });
        if (took_off) std::this_thread::sleep_for(kUncoverSettle);
        // Put back even when the grab throws.
        struct PutBack {
            Shell& shell;
            ~PutBack() {
                (void)on_main_and_wait(shell, [this] { return shell.set_capture_hiding(false); });
            }
        } put_back{shell};
        grab();
    });
}

}  // namespace qv
