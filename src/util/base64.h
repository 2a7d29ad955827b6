// Base64 with the standard alphabet and padding (RFC 4648, section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Accepts only the one text base64_encode would write for some bytes: a
// length that is a multiple of four, alphabet characters only, '=' only as
// the last one or two characters, and zero bits in the unused low bits of the
// last symbol. White space, missing padding and stray characters give none,
// so that every value has a single spelling (texts are compared and hashed).
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qv
