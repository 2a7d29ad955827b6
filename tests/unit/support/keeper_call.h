// Runs one call into the secret keeper with a time limit: a keeper that
// waits for a person would otherwise hang the test run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace qv::testing {

inline constexpr auto kKeeperCallLimit = std::chrono::seconds(20);

template <class F>
auto within_keeper_limit(F work) {
    auto future = std::async(std::launch::async, std::move(work));
    if (future.wait_for(kKeeperCallLimit) != std::future_status::ready) {
        // The call cannot be abandoned, and waiting on would hang the suite.
        std::fputs("FATAL: the Secret Service did not answer in time\n", stderr);
        std::abort();
    }
    return future.get();
}

}  // namespace qv::testing
