// A test that needs the fixed places of this computer (the Tailscale command
// at /usr/local/bin, the device server's port) runs itself again, alone, in
// fresh mount and network namespaces without the test-run mark.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::testing {

inline constexpr const char* kOwnNamespacesMark = "QUORVANE_TEST_NAMESPACES";

inline bool inside_own_namespaces() { return std::getenv(kOwnNamespacesMark) != nullptr; }

// The exit status of the current test run again inside its namespaces.
inline int run_in_own_namespaces() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = std::string(kOwnNamespacesMark) +
                                "=1 timeout 120 unshare --mount --net -- env -u QUORVANE_HIDDEN '" +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=" + info->test_suite_name() + "." + info->name();
    return std::system(command.c_str());
}

}  // namespace qv::testing

// Outside the namespaces the test body runs there instead, and its status is the test's.
#define QV_IN_OWN_NAMESPACES()                                                                              \
    if (!::qv::testing::inside_own_namespaces()) {                                                          \
        ASSERT_EQ(::qv::testing::run_in_own_namespaces(), 0) << "the test failed in its own namespaces"; \
        return;                                                                                             \
    }
