// Entry point of the desktop program.
#include "app/startup.h"
#include "platform/input_backend.h"
#include "platform/linux/portaudio_devices.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_input.h"

#include <csignal>
#include <cstdio>
#include <malloc.h>

namespace {

// glibc gives a thread that finds the arenas busy one of its own, up to
// eight a core, and an arena keeps the memory it once held. Each save of
// the chat list parses and copies the whole list on whichever pool thread
// runs it, so without a bound every thread's arena comes to hold a list's
// worth, and the program grows with the list times the threads.
constexpr int kMallocArenas = 2;

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread shares the same arenas.
    (void)mallopt(M_ARENA_MAX, kMallocArenas);  // a refusal only keeps glibc's own bound
    // A child that exits early must not take the program down with it.
    std::signal(SIGPIPE, SIG_IGN);
    qv::prepare_environment();
    bool test_run = qv::is_test_run();
    qv::set_input_platform(qv::make_x11_input_platform());
    qv::set_capture_platform(qv::make_x11_capture_platform());
    qv::set_audio_devices(qv::make_portaudio_devices());
    auto shell = qv::make_gtk_shell({.test_run = test_run, .argc = argc, .argv = argv});
    if (!shell) {
        std::fputs("Quorvane could not start: the desktop shell could not be built\n", stderr);
        return 1;
    }
    return qv::run_program(*shell, test_run);
}
