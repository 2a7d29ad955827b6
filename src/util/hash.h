// Digests and keyed hashes over bytes, and bytes as hex.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

[[nodiscard]] std::array<unsigned char, 20> sha1(std::string_view bytes);
[[nodiscard]] std::array<unsigned char, 32> sha256(std::string_view bytes);
[[nodiscard]] std::array<unsigned char, 64> sha512(std::string_view bytes);

// The digests as lower-case hex.
[[nodiscard]] std::string sha1_hex(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] std::string sha512_hex(std::string_view bytes);

// A digest over bytes that arrive piece by piece; the same bytes in any
// split give the digest of the whole.
class DigestStream {
public:
    ~DigestStream();
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;

    void add(std::string_view piece);
    // The digest of everything added, as lower-case hex digits; once.
    [[nodiscard]] std::string finish_hex();

protected:
    // `digest` is the libcrypto digest; `name` names it in a fatal failure.
    DigestStream(const void* digest, const char* name);

private:
    void* m_context;
    const char* m_name;
};

// SHA-512 over bytes that arrive piece by piece.
class Sha512Stream : public DigestStream {
public:
    Sha512Stream();
};

// SHA-256 over bytes that arrive piece by piece.
class Sha256Stream : public DigestStream {
public:
    Sha256Stream();
};

// Whether `signature` (64 bytes) is the Ed25519 signature of `message` under
// the raw 32-byte `public_key`. False for keys and signatures of another length.
[[nodiscard]] bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// OpenSSL reads a zero count as its default, so zero is taken as one here.
struct SipHashRounds {
    unsigned int compression = 1;
    unsigned int finalization = 3;
};

// SipHash with the 128-bit key k0 || k1, each half read little-endian as in
// the reference code (key bytes 00..0f are k0 = 0x0706050403020100 and
// k1 = 0x0f0e0d0c0b0a0908), giving the 64-bit number the reference returns.
[[nodiscard]] std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, SipHashRounds rounds);

// SipHash-1-3: one compression round per block and three to finish.
[[nodiscard]] std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

[[nodiscard]] std::string hex_lower(std::string_view bytes);

}  // namespace qv
