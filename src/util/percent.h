// Percent-encoding of addresses and file URIs, written and read in one place.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Appends `c` as "%XX" in upper-case hex.
void append_percent_encoded(std::string& out, unsigned char c);

// `text` with every byte that `plain` does not keep written as "%XX".
template <class Plain>
[[nodiscard]] std::string percent_encode(std::string_view text, const Plain& plain) {
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (plain(c)) out.push_back(static_cast<char>(c));
        else append_percent_encoded(out, c);
    }
    return out;
}

// RFC 3986's unreserved characters: ASCII letters and digits, "-", ".", "_" and "~".
[[nodiscard]] bool is_unreserved(unsigned char c);

// Percent-decodes every "%XX"; other "%" stay as they are.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace qv
