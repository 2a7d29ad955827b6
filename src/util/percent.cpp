/*
 * Turns single bytes into percent escapes and back, with a test for the characters that need no
 * escape; all of it works byte by byte, whatever the text's encoding.
 */
#include "util/percent.h"

namespace qv {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed is_hex; setting bit 0x20 lowers a letter's case, so 'F' and 'f'
// both give 15.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace

void append_percent_encoded(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    // `c` is unsigned, so the shift stays within 0 to 15 even for bytes above 127.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Skips both digits, so decoded output is never decoded again: "%2541" gives "%41",
            // not "A".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace qv
