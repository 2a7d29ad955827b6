// Random bytes from the kernel's source, for keys, tokens and identifiers.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

// `n` bytes from the system random source. There is no error to handle: if
// the kernel cannot give randomness at all, the program stops with a message,
// since no key or token made without it could be trusted.
[[nodiscard]] std::string random_bytes(std::size_t n);

// `bytes` random bytes written as 2 * `bytes` lower-case hex digits.
[[nodiscard]] std::string random_hex(std::size_t bytes);

}  // namespace qv
