/*
 * Turns bytes into padded Base64 text and back, three bytes to four symbols, by packing each group
 * into the low 24 bits of an integer. Encoding indexes the alphabet directly, while decoding uses
 * a reverse table built from that same alphabet at compile time, so the two directions cannot
 * disagree. Decoding gives up at the first symbol or leftover bit that encoding would not have
 * written.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace qv {

static constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Real values run from 0 to 63, so this cannot be mistaken for one. '=' keeps it too, which
// refuses padding anywhere but at the end.
static constexpr std::uint8_t kNotSymbol = 0xFF;

static constexpr std::array<std::uint8_t, 256> kSymbolValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(kNotSymbol);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return values;
}();

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    // Going through unsigned char keeps a byte such as 0xFF from being sign-extended over its
    // neighbours in the group.
    const auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[group >> 18 & 0x3F];
        out += kAlphabet[group >> 12 & 0x3F];
        out += kAlphabet[group >> 6 & 0x3F];
        out += kAlphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte fills two symbols: "M" is 0x4D, the group 0x4D0000, the indexes 19 and 16, the text
    // "TQ==".
    if (rest == 1) {
        const std::uint32_t group = byte(i) << 16;
        out += kAlphabet[group >> 18 & 0x3F];
        out += kAlphabet[group >> 12 & 0x3F];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
        out += kAlphabet[group >> 18 & 0x3F];
        out += kAlphabet[group >> 12 & 0x3F];
        out += kAlphabet[group >> 6 & 0x3F];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // The length is a non-zero multiple of four here, so the second-last character exists.
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t symbols = last ? 4 - padding : 4;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint8_t value = 0;
            if (j < symbols) {
                value = kSymbolValues[static_cast<unsigned char>(text[i + j])];
                if (value == kNotSymbol)
                    return std::nullopt;
            }
            // Padding shifts in zeros: "TQ==" gives 0x4D0000, while "TR==" gives 0x4D1000 and is
            // refused below.
            group = group << 6 | value;
        }
        out += static_cast<char>(group >> 16 & 0xFF);
        if (symbols >= 3)
            out += static_cast<char>(group >> 8 & 0xFF);
        if (symbols == 4)
            out += static_cast<char>(group & 0xFF);
        // Bits the dropped bytes would have held must be zero, or two texts
        // would decode to the same bytes.
        if ((symbols == 2 && (group & 0xFFFF) != 0) || (symbols == 3 && (group & 0xFF) != 0))
            return std::nullopt;
    }
    return out;
}

}  // namespace qv
