// The program's start: the environment its children inherit, the shell's
// hooks, the shared records in their fixed order, and the main window.
#pragma once

#include "core/app_context.h"
#include "schedule/updates.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Sets USERPROFILE from HOME when it is missing and appends the usual
// program folders to PATH, so that child processes are found.
void prepare_environment();

// The PATH that prepare_environment makes from `path` and `home`; `path`
// unchanged when an entry holds a colon.
[[nodiscard]] std::optional<std::string> extended_path(const char* path, const char* home);

// QUORVANE_HIDDEN present, with any value: a test run. Read once, for the
// app context.
[[nodiscard]] bool is_test_run();

// Configures the shell, runs its loop until the program ends and returns
// the exit code.
int run_program(Shell& shell, bool test_run);

// Builds the shared records in order and opens the main window.
[[nodiscard]] std::expected<void, std::string> setup_app(AppContext& app);

// The program's own pages load; an http or https address goes to the
// default browser (not in a test run); everything else is refused.
[[nodiscard]] bool allow_navigation(AppContext& app, std::string_view address);

// A second launch brings the main window forward.
void focus_main_window(AppContext& app);


}  // namespace qv
