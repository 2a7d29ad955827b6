/*
 * Checks the SHA digests, the hex writer and SipHash against known answers. The SHA functions are
 * compared with fixed vectors, and their raw forms with their hex forms. For SipHash a plain
 * reference is written out here and first held to published vectors with two and four rounds; only
 * then does it serve as the yardstick for the one and three round variant over many lengths and
 * keys.
 */
#include "util/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qv {
namespace {

using namespace std::string_literals;

TEST(Hash, digests_match_the_published_vectors) {
    struct Case {
        std::string input;
        const char* sha1;
        const char* sha256;
        const char* sha512;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
         "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    // The million-character input spans many blocks, so it reaches the chaining from block to
    // block that the two short inputs do not.
    for (const auto& c : cases) {
        EXPECT_EQ(sha1_hex(c.input), c.sha1);
        EXPECT_EQ(sha256_hex(c.input), c.sha256);
        EXPECT_EQ(sha512_hex(c.input), c.sha512);
    }
}

TEST(Hash, raw_digests_are_the_bytes_of_the_hex) {
    // The string literal suffix keeps the leading zero byte, which a plain C string would end at.
    const std::string input = "\x00\xff quorvane"s;
    const auto raw256 = sha256(input);
    EXPECT_EQ(hex_lower(std::string_view(reinterpret_cast<const char*>(raw256.data()), raw256.size())), sha256_hex(input));
    const auto raw1 = sha1(input);
    EXPECT_EQ(hex_lower(std::string_view(reinterpret_cast<const char*>(raw1.data()), raw1.size())), sha1_hex(input));
    const auto raw512 = sha512(input);
    EXPECT_EQ(hex_lower(std::string_view(reinterpret_cast<const char*>(raw512.data()), raw512.size())), sha512_hex(input));
}

TEST(Hash, hex_is_two_lower_case_digits_per_byte) {
    EXPECT_EQ(hex_lower(""), "");
    EXPECT_EQ(hex_lower("\x00\x01\x0f\x10\x7f\x80\xab\xff"s), "00010f107f80abff");
}

// SipHash written out plainly from the paper, to check the library against.
std::uint64_t reference_siphash(std::string_view message, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                                int d_rounds) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
    // The count must lie between 1 and 63, since a shift by 64 is undefined; the rounds use 13 to
    // 32.
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // The word goes into v3 before the rounds and into v0 after them; both halves are needed to
    // match the vectors.
    auto compress = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < c_rounds; ++i) round();
        v0 ^= m;
    };
    std::size_t i = 0;
    for (; i + 8 <= message.size(); i += 8) {
        std::uint64_t m = 0;
        // Reads the word with its first byte lowest, whatever the machine's byte order: bytes 00
        // to 07 give 0x0706050403020100.
        for (int j = 7; j >= 0; --j) m = m << 8 | static_cast<unsigned char>(message[i + j]);
        compress(m);
    }
    // The last word holds the length modulo 256 in its top byte and the 0 to 7 remaining bytes
    // below. For 15 bytes, one full word is taken above, seven bytes fill the low 56 bits and the
    // top byte is 0x0f. A length that is a multiple of eight, also 0, still gets this word.
    std::uint64_t last = static_cast<std::uint64_t>(message.size() & 0xff) << 56;
    for (std::size_t j = 0; i + j < message.size(); ++j)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(message[i + j])) << (8 * j);
    compress(last);
    v2 ^= 0xff;
    for (int r = 0; r < d_rounds; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Values wrap to 00 after ff, though the lengths used here stay far below that.
std::string counting_bytes(std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(i);
    return bytes;
}

constexpr std::uint64_t kPaperK0 = 0x0706050403020100ULL;  // key bytes 00..07
constexpr std::uint64_t kPaperK1 = 0x0f0e0d0c0b0a0908ULL;  // key bytes 08..0f

TEST(SipHash, two_four_rounds_give_the_published_vectors) {
    struct Case {
        std::size_t length;  // message bytes 00, 01, ...
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {1, 0x74f839c593dc67fdULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    for (const auto& c : cases) {
        const std::string message = counting_bytes(c.length);
        // Testing the reference on the same vectors as the library is what allows the next test to
        // rely on it.
        EXPECT_EQ(reference_siphash(message, kPaperK0, kPaperK1, 2, 4), c.expected) << c.length;
        EXPECT_EQ(siphash(message, kPaperK0, kPaperK1, {.compression = 2, .finalization = 4}), c.expected) << c.length;
    }
}

TEST(SipHash, one_three_rounds_match_the_reference_for_every_tail_length) {
    struct Key {
        std::uint64_t k0;
        std::uint64_t k1;
    };
    const Key keys[] = {{0, 0}, {kPaperK0, kPaperK1}, {0xdeadbeefcafebabeULL, 0x0123456789abcdefULL}};
    for (const auto& key : keys) {
        // Lengths 0 to 20 meet each tail of 0 to 7 bytes, with no, one and two full words before
        // it.
        for (std::size_t length = 0; length <= 20; ++length) {
            std::string message = counting_bytes(length);
            // The first bytes become 0x91 and 0xb6. Their high bit is set, so a byte widened with
            // its sign would change the hash and be noticed.
            for (char& c : message) c = static_cast<char>(c * 37 + 0x91);  // high bits too
            EXPECT_EQ(siphash13(message, key.k0, key.k1), reference_siphash(message, key.k0, key.k1, 1, 3))
                << "length " << length << " key " << key.k0;
        }
    }
    // Leaving the key out means the zero key, and the line below shows that the two key halves are
    // not interchangeable.
    EXPECT_EQ(siphash13("quorvane"), siphash13("quorvane", 0, 0));
    EXPECT_NE(siphash13("quorvane", 1, 0), siphash13("quorvane", 0, 1));
}

}  // namespace
}  // namespace qv
