// The authenticated cipher ChaCha20-Poly1305 (RFC 8439) and random bytes for
// keys and nonces, both from OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::size_t kChaChaKeyBytes = 32;
inline constexpr std::size_t kChaChaNonceBytes = 12;
inline constexpr std::size_t kPoly1305TagBytes = 16;
// What sealing adds to the plain bytes: the nonce in front, the tag behind.
inline constexpr std::size_t kSealOverheadBytes = kChaChaNonceBytes + kPoly1305TagBytes;

// Seals `plain` under the 32-byte `key` and the 12-byte `nonce`, and gives
// nonce || ciphertext || tag. `associated` is authenticated but not stored.
// Fails only when the key or nonce has the wrong length or libcrypto refuses.
[[nodiscard]] std::expected<std::string, std::string> seal_chacha20_poly1305(std::string_view key,
                                                                           std::string_view nonce,
                                                                           std::string_view plain,
                                                                           std::string_view associated = {});

// Opens what seal_chacha20_poly1305 gave. None when `sealed` is shorter than
// nonce and tag, or the tag does not match (compared in constant time); no
// byte is deciphered then.
[[nodiscard]] std::optional<std::string> open_chacha20_poly1305(std::string_view key, std::string_view sealed,
                                                                std::string_view associated = {});

// `n` bytes from OpenSSL's generator, seeded from the kernel; none when it
// cannot give them. Unlike random_bytes this never stops the program, so a
// caller can tell the user instead.
[[nodiscard]] std::optional<std::string> secure_random_bytes(std::size_t n);

// Overwrites the bytes of `secret` with zeros, in a way the compiler keeps.
void wipe(std::string& secret) noexcept;

}  // namespace qv
