// The user's answer to a waiting card, as the page's `decide` sends it.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// "yes"; "all": this and the answer's later file changes; "always": this
// action from now on; anything else is No.
enum class CardAnswer : std::uint8_t { No, Yes, All, Always };

[[nodiscard]] constexpr CardAnswer card_answer_of(std::string_view text) {
    if (text == "yes") return CardAnswer::Yes;
    if (text == "all") return CardAnswer::All;
    if (text == "always") return CardAnswer::Always;
    return CardAnswer::No;
}

}  // namespace qv
