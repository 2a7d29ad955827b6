/*
 * Checks the ChaCha20-Poly1305 sealing functions against a published example, then against altered
 * input, and covers the random bytes and wiping helpers. A sealed text is the nonce, the cipher
 * text and the tag in one string, so opening needs just the key, that string and the same
 * associated data. Opening answers with an empty optional on failure.
 */
#include "util/cipher.h"

#include "util/hash.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Takes lower-case digits, two per byte: "1a" becomes 1 << 4 | 10, which is 26. Single spaces may
// stand between bytes.
std::string from_hex(std::string_view hex) {
    std::string out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            // Stepping back one and then forward two by the loop skips just the space. At index 0
            // the unsigned index wraps round and comes back to 1.
            --i;
            continue;
        }
        out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

std::string range_bytes(unsigned char first, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(first + i));
    return out;
}

// The AEAD example of RFC 8439, section 2.8.2.
TEST(Cipher, seals_the_rfc_8439_example_exactly_and_opens_it_again) {
    const std::string key = range_bytes(0x80, 32);
    const std::string nonce = from_hex("070000004041424344454647");
    const std::string associated = from_hex("50515253c0c1c2c3c4c5c6c7");
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const std::string cipher_text = from_hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116");
    const std::string tag = from_hex("1ae10b594f09e26a7e902ecbd0600691");

    auto sealed = seal_chacha20_poly1305(key, nonce, plain, associated);
    ASSERT_TRUE(sealed) << sealed.error();
    // Comparing as hex keeps a failure message readable for binary data.
    EXPECT_EQ(hex_lower(*sealed), hex_lower(nonce + cipher_text + tag));
    EXPECT_EQ(open_chacha20_poly1305(key, *sealed, associated), plain);
    EXPECT_EQ(open_chacha20_poly1305(key, *sealed), std::nullopt) << "the associated data is authenticated";
}

TEST(Cipher, opening_refuses_any_change_a_wrong_key_and_short_input) {
    const std::string key = range_bytes(1, 32);
    const std::string nonce = range_bytes(9, 12);
    auto sealed = seal_chacha20_poly1305(key, nonce, "sk-test-0123456789");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), std::string("sk-test-0123456789").size() + kSealOverheadBytes);

    // With a 12-byte nonce in front, these are the first and last nonce bytes, the first cipher
    // text byte and the last tag byte, so each part of the layout is altered once.
    for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, sealed->size() - 1}) {
        std::string changed = *sealed;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_EQ(open_chacha20_poly1305(key, changed), std::nullopt) << "byte " << at;
    }
    EXPECT_EQ(open_chacha20_poly1305(range_bytes(2, 32), *sealed), std::nullopt);
    // One byte less than nonce and tag together cannot hold a sealed text.
    EXPECT_EQ(open_chacha20_poly1305(key, sealed->substr(0, kSealOverheadBytes - 1)), std::nullopt);

    auto empty = seal_chacha20_poly1305(key, nonce, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), kSealOverheadBytes);
    // An empty text opens as an empty string, which stays distinct from the empty optional of a
    // failure.
    EXPECT_EQ(open_chacha20_poly1305(key, *empty), "");

    EXPECT_FALSE(seal_chacha20_poly1305(key.substr(1), nonce, "x"));
    EXPECT_FALSE(seal_chacha20_poly1305(key, nonce.substr(1), "x"));
}

TEST(Cipher, random_bytes_are_fresh_each_time) {
    auto first = secure_random_bytes(32);
    auto second = secure_random_bytes(32);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_NE(*first, *second);
    std::string secret = "sk-secret";
    wipe(secret);
    // Wiping zeroes the nine characters and keeps the length.
    EXPECT_EQ(secret, std::string(9, '\0'));
}

}  // namespace
}  // namespace qv
