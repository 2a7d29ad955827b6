// The application handle: the shell, the run time, the shared records and
// whether this is a test run. Every command and task reaches the program
// through it.
#pragma once

#include "core/state_registry.h"
#include "platform/shell.h"

#include <string_view>

namespace qv {

// The answer of a command that needs what start-up has not made yet.
inline constexpr std::string_view kStillStarting = "Quorvane is still starting. Try again in a moment.";

class Runtime;

class AppContext {
public:
    AppContext(Shell& shell, Runtime& runtime, bool test_run) :
        m_shell(shell), m_runtime(runtime), m_test_run(test_run) {}
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    Shell& shell() const { return m_shell; }
    Runtime& runtime() const { return m_runtime; }
    // QUORVANE_HIDDEN was present at start-up.
    bool test_run() const { return m_test_run; }
    StateRegistry& states() { return m_states; }
    const StateRegistry& states() const { return m_states; }

    template <class T>
    std::shared_ptr<T> state() const {
        return m_states.get<T>();
    }

private:
    Shell& m_shell;
    Runtime& m_runtime;
    bool m_test_run;
    StateRegistry m_states;
};

}  // namespace qv
