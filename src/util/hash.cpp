/*
 * Computes SHA-1, SHA-256 and SHA-512 digests, SipHash values and Ed25519 signature checks through
 * OpenSSL's libcrypto, and writes bytes as hex. The one-shot digests share digest_of, and their
 * hex forms pass its bytes on to hex_lower. A stream is set up by its constructor, fed through add
 * and read once with finish_hex. Fetched algorithms stay in function statics that threads share,
 * while the SipHash context belongs to one thread. A digest or SipHash that cannot be computed
 * ends the process, so callers get no error to handle; a signature check that cannot run returns
 * false.
 */
#include "util/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

namespace qv {

// libcrypto fails these only when it cannot allocate or its default provider
// is missing; neither leaves anything sensible to return.
[[noreturn]] static void crypto_failure(const char* what) {
    std::fprintf(stderr, "quorvane: libcrypto cannot compute %s; stopping\n", what);
    std::terminate();
}

// Fetched once: the implicit lookup behind EVP_sha256() and friends takes a
// lock on every call.
static const EVP_MD* fetch_digest(const char* name) {
    // The fetched digest is never freed: each caller here keeps it in a static for the rest of the
    // process.
    const EVP_MD* digest = EVP_MD_fetch(nullptr, name, nullptr);
    if (digest == nullptr)
        crypto_failure(name);
    return digest;
}

template <std::size_t Size>
static std::array<unsigned char, Size> digest_of(const EVP_MD* digest, const char* name, std::string_view bytes) {
    std::array<unsigned char, Size> out{};
    unsigned int length = 0;
    // The reported length must match Size, 32 for SHA256 for example, so an array left partly zero
    // is never returned.
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, digest, nullptr) != 1 || length != Size)
        crypto_failure(name);
    return out;
}

std::array<unsigned char, 20> sha1(std::string_view bytes) {
    // Set on the first call, and only once even when several threads arrive together.
    static const EVP_MD* const digest = fetch_digest("SHA1");
    return digest_of<20>(digest, "SHA1", bytes);
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    static const EVP_MD* const digest = fetch_digest("SHA256");
    return digest_of<32>(digest, "SHA256", bytes);
}

std::array<unsigned char, 64> sha512(std::string_view bytes) {
    static const EVP_MD* const digest = fetch_digest("SHA512");
    return digest_of<64>(digest, "SHA512", bytes);
}

template <std::size_t Size>
static std::string hex_of(const std::array<unsigned char, Size>& bytes) {
    return hex_lower(std::string_view{reinterpret_cast<const char*>(bytes.data()), Size});
}

std::string sha1_hex(std::string_view bytes) {
    return hex_of(sha1(bytes));
}

std::string sha256_hex(std::string_view bytes) {
    return hex_of(sha256(bytes));
}

std::string sha512_hex(std::string_view bytes) {
    return hex_of(sha512(bytes));
}

DigestStream::DigestStream(const void* digest, const char* name) : m_context(EVP_MD_CTX_new()), m_name(name) {
    // Ending the process here lets add and finish_hex rely on an initialised context. The name is
    // kept as a pointer, so it must outlive the stream, as the literals passed below do.
    if (m_context == nullptr ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_context), static_cast<const EVP_MD*>(digest), nullptr) != 1)
        crypto_failure(m_name);
}

DigestStream::~DigestStream() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

void DigestStream::add(std::string_view piece) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), piece.data(), piece.size()) != 1)
        crypto_failure(m_name);
}

std::string DigestStream::finish_hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising closes the context, so neither add nor a second finish may follow. The buffer
    // fits the largest digest and length tells how much was used: 64 bytes for SHA512, hence 128
    // hex digits.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), out, &length) != 1)
        crypto_failure(m_name);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(out), length));
}

// The lambda runs before the base constructor, as its argument, and its static makes all streams
// of this class share one fetched digest.
Sha512Stream::Sha512Stream() : DigestStream([] {
    static const EVP_MD* const digest = fetch_digest("SHA512");
    return digest;
}(), "SHA512") {}

Sha256Stream::Sha256Stream() : DigestStream([] {
    static const EVP_MD* const digest = fetch_digest("SHA256");
    return digest;
}(), "SHA256") {}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    constexpr std::size_t kKeyBytes = 32;
    constexpr std::size_t kSignatureBytes = 64;
    // The raw key call and the check below get exact sizes; anything else is refused before
    // libcrypto is asked.
    if (public_key.size() != kKeyBytes || signature.size() != kSignatureBytes) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                    public_key.size()),
        &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing, which is also why the message goes
    // in whole and not in pieces.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // The result is 1 only for a match; zero and negative values are failures, so it is compared
    // with 1 and not just tested for truth.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Frees a thread's context when that thread ends.
struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, SipHashRounds rounds) {
    static EVP_MAC* const mac = [] {
        EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
        if (fetched == nullptr)
            crypto_failure("SipHash");
        return fetched;
    }();
    // A context per thread, re-keyed on each call, saves an allocation per hash.
    thread_local std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> const context{EVP_MAC_CTX_new(mac)};
    if (!context)
        crypto_failure("SipHash");

    unsigned char key[16];
    // The shifts fix the byte order whatever the machine's own is: k0 = 1 gives key[0] = 1 and
    // key[1] to key[7] = 0.
    for (int i = 0; i < 8; ++i) {
        key[i] = static_cast<unsigned char>(k0 >> (8 * i));
        key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
    }
    // Asks for the 64-bit result; libcrypto's SipHash gives 16 bytes by default.
    std::size_t size = 8;
    unsigned int compression = std::max(rounds.compression, 1U);
    unsigned int finalization = std::max(rounds.finalization, 1U);
    // The entries point at the three locals above, which must stay alive and unchanged until
    // EVP_MAC_init has read them.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &compression),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &finalization),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[8];
    std::size_t length = 0;
    // Init loads the key and rounds anew, which drops whatever the thread's previous hash left in
    // the context.
    if (EVP_MAC_init(context.get(), key, sizeof key, params) != 1
        || EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1
        || EVP_MAC_final(context.get(), out, &length, sizeof out) != 1 || length != sizeof out)
        crypto_failure("SipHash");

    // Starts from the last byte, so out[0] ends up lowest: bytes 02 01 followed by six zeros give
    // 0x0102.
    std::uint64_t result = 0;
    for (int i = 7; i >= 0; --i)
        result = result << 8 | out[i];
    return result;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    return siphash(bytes, k0, k1, SipHashRounds{.compression = 1, .finalization = 3});
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // A plain char may be negative, which would index outside the digits; as unsigned, 0xAF
        // splits into 10 and 15 and gives "af".
        const auto byte = static_cast<unsigned char>(c);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
    return out;
}

}  // namespace qv
