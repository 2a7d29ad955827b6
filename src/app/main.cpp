// Entry point of the desktop program.
#include "app/startup.h"
#include "platform/linux/gtk_shell.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    // A child that exits early must not take the program down with it.
    std::signal(SIGPIPE, SIG_IGN);
    qv::prepare_environment();
    bool test_run = qv::is_test_run();
    auto shell = qv::make_gtk_shell({.test_run = test_run, .argc = argc, .argv = argv});
    if (!shell) {
        std::fputs("Quorvane could not start: the desktop shell could not be built\n", stderr);
        return 1;
    }
    return qv::run_program(*shell, test_run);
}
