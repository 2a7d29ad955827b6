// How a turn of an answer failed: the sentence the user sees, and beside it
// the kind, so that a caller that treats a stop or a reached monthly limit
// apart from other failures branches on the kind, never on the words.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qv {

// The sentence of any work that was stopped.
inline constexpr std::string_view kStoppedText = "Stopped";
inline constexpr std::string_view kMonthlyLimitText = "The monthly API limit is reached";

enum class TurnFailure {
    Failed,        // anything else; the text says what
    Stopped,       // the user or the program stopped the turn
    MonthlyLimit,  // the turn reached the key's monthly limit and was ended
};

struct TurnError {
    TurnError() = default;
    // A plain sentence is a failure of the kind Failed, so that the engines'
    // own sentences pass up unchanged.
    TurnError(std::string text_) : text(std::move(text_)) {}
    TurnError(const char* text_) : text(text_) {}
    TurnError(TurnFailure kind_, std::string text_) : kind(kind_), text(std::move(text_)) {}

    TurnFailure kind = TurnFailure::Failed;
    std::string text;

    bool operator==(const TurnError&) const = default;
};

[[nodiscard]] inline TurnError turn_stopped() {
    return TurnError(TurnFailure::Stopped, std::string(kStoppedText));
}

[[nodiscard]] inline TurnError monthly_limit_reached() {
    return TurnError(TurnFailure::MonthlyLimit, std::string(kMonthlyLimitText));
}

}  // namespace qv
