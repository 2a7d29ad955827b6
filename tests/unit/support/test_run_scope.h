// The fact start-up passes to the rooms that work without the app context,
// set for one scope as a test run's start-up sets it.
#pragma once

#include "library/mac_library.h"
#include "screen/screen_input.h"

namespace qv::testing {

class TestRunScope {
public:
    explicit TestRunScope(bool test_run) { set(test_run); }
    ~TestRunScope() { set(false); }
    TestRunScope(const TestRunScope&) = delete;
    TestRunScope& operator=(const TestRunScope&) = delete;

private:
    static void set(bool test_run) {
        set_screen_test_run(test_run);
        set_macs_test_run(test_run);
    }
};

}  // namespace qv::testing
