/*
 * Keeps the process-wide test-run switch and opens the real mouse and keyboard only when that
 * switch is off and the platform reports its input as available.
 */
#include "screen/screen_input.h"

#include "screen/step_grammar.h"
#include "util/linux_words.h"

#include <atomic>

namespace qv {

namespace {

// Atomic, so one thread may set it while another reads it.
std::atomic<bool> s_test_run = false;

}  // namespace

bool screen_test_run() { return s_test_run; }

void set_screen_test_run(bool test_run) { s_test_run = test_run; }

std::expected<std::unique_ptr<ScreenInput>, std::string> real_screen_input() {
    // Tested before input_platform, so a test run returns without asking the platform for
    // anything.
    if (screen_test_run()) return std::unexpected(std::string(kScreenOffInTests));
    auto platform = input_platform();
    if (!platform)
        return std::unexpected(std::string(linux_words::kNoX11Input));
    if (auto why = platform->unavailable()) return std::unexpected(std::move(*why));
    // The backend refuses paths, program files and other schemes before it starts anything.
    auto opened = platform->open([](std::string_view target) { return check_open_target(target); });
    if (!opened) return std::unexpected("Quorvane cannot use the mouse and keyboard here: " + opened.error());
    return std::move(*opened);
}

}  // namespace qv
