// Whether a line the persona would say aloud looks like it holds a password,
// a code, a key, a card number, or a text it typed into a secret field.
// Talk-back then keeps it out of speech.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qv {

// `typed_secrets` are the texts the current persona job typed into what
// looked like a secret field, trimmed and in lower case; an empty entry
// never matches.
[[nodiscard]] bool looks_private(std::string_view text, std::span<const std::string> typed_secrets);

// Longer than 4 bytes, with an ASCII digit and a letter (of any script).
[[nodiscard]] bool mixed_code_word(std::string_view word);

}  // namespace qv
