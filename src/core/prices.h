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
// row of its own.
[[nodiscard]] std::optional<double> turn_cost(std::string_view model, TokenCounts counts);

struct TurnPrice {
    double usd = 0;
    bool estimated = false;  // priced by another model's row
};

// The price every booking of a call uses. A model with a row of its own gets
// that row. Any other model of a known company is estimated, so that a key's
// monthly limit still counts it: by its family's row when a family word
// stands in its id ("claude-opus-5-6" and the alias "opus" price as opus),
// else by the company's dearest row. `company` is the pick's kind ("claude",
// "codex", "gemini"); empty when the caller does not know it, and then the
// id's own prefix names the company. Nothing for a model of no known company
// (a local server's, say). Asked with zero counts it tells whether the model
// can be priced at all.
[[nodiscard]] std::optional<TurnPrice> price_turn(std::string_view company, std::string_view model,
                                                  TokenCounts counts);

}  // namespace qv
