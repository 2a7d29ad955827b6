// The built-in price table and the price of one model call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

struct TokenCounts {
    std::uint64_t input = 0;   // all input, the cached part included
    std::uint64_t cached = 0;  // input read from the model's cache
    std::uint64_t output = 0;
};

// Dollars for the call, or nothing when the model (matched exactly) has no
// price; asked with zero counts it tells whether the model is priced.
[[nodiscard]] std::optional<double> turn_cost(std::string_view model, TokenCounts counts);

}  // namespace qv
