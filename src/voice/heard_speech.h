// What voice mode does with a piece of heard speech: the words of a finished
// utterance reduced to a simple intent the page can act on without a model.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv {

// "stop", "no", "yes" or "other". Case, punctuation and the filler words
// ("um", "well", "please"...) do not count; two phrases of one kind in a row
// ("okay, yes") count as that kind, two of different kinds ("no stop") as other.
[[nodiscard]] std::string_view intent_of(std::string_view heard);

// One of the filler words, compared byte for byte (so lower case only).
[[nodiscard]] bool is_filler(std::string_view word);

// The joined phrase is an entry of the list, or its words split once into two
// entries of the same list.
[[nodiscard]] bool matches_phrase(std::string_view phrase, std::span<const std::string> words,
                                  std::span<const std::string_view> list);

}  // namespace qv
