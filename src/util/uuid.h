// UUIDs as text: new random ones, and reading the spellings people paste.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A random (version 4) UUID, lower-case and hyphenated (8-4-4-4-12).
[[nodiscard]] std::string new_uuid();

// Reads a UUID written in any letter case as hyphenated 8-4-4-4-12, as 32
// hex digits, braced "{8-4-4-4-12}" or as "urn:uuid:8-4-4-4-12", and gives
// its canonical lower-case hyphenated text. Anything else gives none,
// including a misplaced hyphen, surrounding white space or a braced or URN
// form of the bare 32 digits.
[[nodiscard]] std::optional<std::string> parse_uuid(std::string_view text);

// Whether parse_uuid accepts `text`.
[[nodiscard]] bool is_uuid(std::string_view text);

}  // namespace qv
