/*
 * Seals and opens byte strings with libcrypto's EVP interface, and supplies random bytes and
 * wiping for secrets. A sealed string carries its nonce in front and its tag behind, so opening
 * needs only the key and the same associated bytes. Both directions check sizes first, then set up
 * a context, feed the associated bytes, feed the text and finish, with each step run only if the
 * earlier ones succeeded.
 */
#include "util/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace qv {

namespace {

// Lets the unique_ptr free the context on every return path.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* bytes_of(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}

// libcrypto takes lengths as int; the program never seals anything near that.
bool fits_int(std::size_t n) {
    return n <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

// The nonce comes from the caller and must not be repeated under the same key: the same key stream
// would then cover two texts. Nothing here detects a repeat.
std::expected<std::string, std::string> seal_chacha20_poly1305(std::string_view key, std::string_view nonce,
                                                             std::string_view plain, std::string_view associated) {
    if (key.size() != kChaChaKeyBytes || nonce.size() != kChaChaNonceBytes)
        return std::unexpected(std::string("the key or nonce has the wrong length"));
    if (!fits_int(plain.size()) || !fits_int(associated.size()))
        return std::unexpected(std::string("the text is too long to seal"));
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return std::unexpected(std::string("the cipher could not start"));

    // The whole result is sized up front so libcrypto can write in place. Five plain bytes give 12
    // + 5 + 16 = 33, with the ciphertext at offset 12 and the tag at 17.
    std::string sealed(nonce);
    sealed.resize(kChaChaNonceBytes + plain.size() + kPoly1305TagBytes);
    unsigned char* out = bytes_of(sealed) + kChaChaNonceBytes;
    int length = 0;
    // The order matters: the cipher is chosen first because the nonce length is a setting of that
    // cipher, and the key and nonce go in last, once that length is known.
    bool ok = EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kChaChaNonceBytes),
                                  nullptr) == 1 &&
              EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) == 1;
    // A null output marks the input as associated data, which must be fed before the text.
    if (ok && !associated.empty())
        ok = EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(associated),
                               static_cast<int>(associated.size())) == 1;
    if (ok && !plain.empty())
        ok = EVP_EncryptUpdate(context.get(), out, &length, bytes_of(plain), static_cast<int>(plain.size())) == 1;
    // The tag can be read only after this call. The cipher is a stream with no final block, so no
    // more ciphertext is written.
    if (ok) ok = EVP_EncryptFinal_ex(context.get(), out + plain.size(), &length) == 1;
    if (ok)
        ok = EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kPoly1305TagBytes),
                                 out + plain.size()) == 1;
    if (!ok) {
        wipe(sealed);
        return std::unexpected(std::string("the cipher refused the text"));
    }
    return sealed;
}

std::optional<std::string> open_chacha20_poly1305(std::string_view key, std::string_view sealed,
                                                  std::string_view associated) {
    // The minimum of 28 bytes also keeps the subtractions below from wrapping. A sealed empty text
    // is exactly that long.
    if (key.size() != kChaChaKeyBytes || sealed.size() < kSealOverheadBytes) return std::nullopt;
    if (!fits_int(sealed.size()) || !fits_int(associated.size())) return std::nullopt;
    std::string_view nonce = sealed.substr(0, kChaChaNonceBytes);
    // For 33 sealed bytes this takes 33 - 28 = 5 bytes from offset 12.
    std::string_view cipher_text = sealed.substr(kChaChaNonceBytes, sealed.size() - kSealOverheadBytes);
    // A copy, because the control call below takes a non-const pointer.
    std::string tag(sealed.substr(sealed.size() - kPoly1305TagBytes));
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return std::nullopt;

    // libcrypto deciphers as it goes and checks the tag (in constant time) at
    // the end; the plain bytes are released only when that check passes.
    std::string plain(cipher_text.size(), '\0');
    int length = 0;
    // The expected tag is handed over before the final call, which compares it with the computed
    // one.
    bool ok = EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kChaChaNonceBytes),
                                  nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kPoly1305TagBytes),
                                  tag.data()) == 1 &&
              EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) == 1;
    if (ok && !associated.empty())
        ok = EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(associated),
                               static_cast<int>(associated.size())) == 1;
    if (ok && !cipher_text.empty())
        ok = EVP_DecryptUpdate(context.get(), bytes_of(plain), &length, bytes_of(cipher_text),
                               static_cast<int>(cipher_text.size())) == 1;
    if (ok) ok = EVP_DecryptFinal_ex(context.get(), bytes_of(plain) + cipher_text.size(), &length) == 1;
    // By now `plain` may hold deciphered bytes that failed the check, so they are erased before
    // the string is freed. A wrong key, altered bytes and a libcrypto failure all look the same to
    // the caller.
    if (!ok) {
        wipe(plain);
        return std::nullopt;
    }
    return plain;
}

std::optional<std::string> secure_random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t filled = 0;
    while (filled < n) {
        // RAND_bytes takes its count as an int, so a larger request is filled in several pieces.
        // For zero bytes the loop is skipped and the result is an empty string, not none.
        const int chunk = n - filled > INT_MAX ? INT_MAX : static_cast<int>(n - filled);
        if (RAND_bytes(bytes_of(out) + filled, chunk) != 1) return std::nullopt;
        filled += static_cast<std::size_t>(chunk);
    }
    return out;
}

// A plain memset before the string is freed could be optimised away as a dead store. The string
// keeps its length.
void wipe(std::string& secret) noexcept {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace qv
