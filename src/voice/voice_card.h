// Whether a waiting approval card may be answered by a spoken yes or no, and
// the short title voice mode speaks for it. Deleting, anything outside the
// chat's folder, keys, passwords and payments, and cards marked `manual` or
// `hard` always need a click.
#pragma once

#include "util/json.h"

#include <optional>
#include <string>

namespace qv {

struct VoiceCard {
    std::string title;
    // Why the card needs a click; none when a spoken answer may decide it.
    std::optional<std::string> click;
};

// Reads `act`, `file`, `title`, `command`, `manual`, `hard` and `outside`;
// a missing key or a value of another type counts as empty text or false,
// so any JSON value gives an answer.
[[nodiscard]] VoiceCard voice_card(const json::value& card);

// The answer for a card the page holds: when the backend still keeps the
// waiting card of that id (`kept`, null when it keeps none), a click that
// either copy asks for is needed, so a page's copy can never drop the
// backend's own `manual` flag. {"title", "click": text or null}.
[[nodiscard]] json::object voice_card_answer(const json::value& card, const json::value& kept);

}  // namespace qv
