// The desktop shell on GTK 3 and WebKitGTK 4.1. This header shows no GTK
// type, so the entry point can make the shell without seeing GTK.
#pragma once

#include "platform/shell.h"

#include <memory>
#include <string>
#include <vector>

#ifdef QUORVANE_TEST_BUILD
#include "platform/pages.h"

#include <optional>
#include <string_view>
#endif

namespace qv {

struct GtkShellOptions {
    std::string application_id = "com.orvel.quorvane";
    // A test run never takes the single-instance guard, so tests can run side by side.
    bool test_run = false;
    // The program's command line; a restart starts the program again with it.
    int argc = 0;
    char** argv = nullptr;
#ifdef QUORVANE_TEST_BUILD
    // Consulted before the embedded page files, so that tests can serve pages
    // of their own under the program's page address.
    std::function<std::optional<PageFile>(std::string_view path)> extra_pages;
#endif
};

// Call on the main thread, before any other thread starts: it may set
// environment variables WebKit needs on this system.
[[nodiscard]] std::unique_ptr<Shell> make_gtk_shell(const GtkShellOptions& options);

}  // namespace qv
