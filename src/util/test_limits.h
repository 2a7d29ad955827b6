// Time limits that tests shorten: only the test build reads the variable.
#pragma once

#include <chrono>
#include <cstdlib>

namespace qv {

// `limit`, or in the test build the milliseconds that `variable` holds when set.
[[nodiscard]] inline std::chrono::milliseconds shortened_in_tests([[maybe_unused]] const char* variable,
                                                                  std::chrono::milliseconds limit) {
#ifdef QUORVANE_TEST_BUILD
    if (const char* value = std::getenv(variable); value && *value)
        return std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
#endif
    return limit;
}

}  // namespace qv
