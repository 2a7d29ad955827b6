#include "tools/text_search.h"

#include "util/text.h"

#include <cstdint>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qv {

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the lowered bytes of `text` at `at` are the query.
bool query_at(std::string_view text, std::size_t at, std::string_view query) {
    if (text.size() - at < query.size()) return false;
    for (std::size_t i = 0; i < query.size(); ++i)
        if (lower_ascii(text[at + i]) != query[i]) return false;
    return true;
}

// Whether the lowered bytes of ASCII `text` hold the non-empty `query`.
bool holds_lowered(std::string_view text, std::string_view query) {
    const char first = query[0];
    for (std::size_t at = 0; at < text.size(); ++at)
        if (lower_ascii(text[at]) == first && query_at(text, at, query)) return true;
    return false;
}

enum class Bytes { Ascii, Other, Nul };

struct Scan {
    Bytes bytes = Bytes::Ascii;
    bool found = false;  // only meaningful for ASCII text
};

// One pass over the bytes: whether they are all ASCII and hold no NUL, and
// whether their lowered form holds the non-empty `query`. Stops at the first
// byte that is not ASCII, since such text is looked at again the slow way.
Scan scan_ascii(std::string_view text, std::string_view query) {
    Scan scan;
    const auto first = static_cast<unsigned char>(query[0]);
    // A lowered text holds no capital letter, so such a query is never found.
    const bool never = first >= 'A' && first <= 'Z';
    const bool letter = first >= 'a' && first <= 'z';
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t at = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i lower = _mm_set1_epi8(static_cast<char>(first));
    const __m128i upper = _mm_set1_epi8(static_cast<char>(letter ? first - 32 : first));
    for (; at + 16 <= size; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        if (_mm_movemask_epi8(block) != 0) {
            scan.bytes = Bytes::Other;
            return scan;
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero)) != 0) {
            scan.bytes = Bytes::Nul;
            return scan;
        }
        if (scan.found || never) continue;
        auto candidates = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lower), _mm_cmpeq_epi8(block, upper))));
        while (candidates != 0 && !scan.found) {
            scan.found = query_at(text, at + static_cast<std::size_t>(__builtin_ctz(candidates)), query);
            candidates &= candidates - 1;
        }
    }
#endif
    for (; at < size; ++at) {
        const auto c = static_cast<unsigned char>(data[at]);
        if (c >= 0x80) {
            scan.bytes = Bytes::Other;
            return scan;
        }
        if (c == 0) {
            scan.bytes = Bytes::Nul;
            return scan;
        }
        if (!scan.found && !never && lower_ascii(static_cast<char>(c)) == static_cast<char>(first))
            scan.found = query_at(text, at, query);
    }
    return scan;
}

// Lines as a line reader gives them: CR before LF dropped, no empty line
// after a final line feed.
template <class Take>
void each_line(std::string_view text, Take&& take) {
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!take(++number, line)) return;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The text that is not ASCII: checked for UTF-8 and lowered with the
// Unicode tables, line by line as the whole. Lower-casing maps no character
// to or from a line feed and final sigma looks no further than a line, so
// the lowered text has the same lines.
std::vector<TextHit> search_other_text(std::string_view text, std::string_view query, std::size_t most) {
    std::vector<TextHit> hits;
    if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return hits;
    const std::string lowered = to_lower(text);
    if (lowered.find(query) == std::string::npos) return hits;
    std::vector<std::string_view> lowered_lines;
    each_line(lowered, [&](std::size_t, std::string_view line) {
        lowered_lines.push_back(line);
        return true;
    });
    each_line(text, [&](std::size_t number, std::string_view line) {
        if (number > lowered_lines.size()) return false;
        if (lowered_lines[number - 1].find(query) != std::string_view::npos) hits.push_back({number, line});
        return hits.size() < most;
    });
    return hits;
}

}  // namespace

std::vector<TextHit> search_text(std::string_view text, std::string_view lowered_query, std::size_t most) {
    if (most == 0) return {};
    // An empty query is in every line; the slow way says so as well as any.
    if (lowered_query.empty()) return search_other_text(text, lowered_query, most);
    const Scan scan = scan_ascii(text, lowered_query);
    if (scan.bytes == Bytes::Nul) return {};
    if (scan.bytes == Bytes::Other) return search_other_text(text, lowered_query, most);
    std::vector<TextHit> hits;
    if (!scan.found) return hits;
    each_line(text, [&](std::size_t number, std::string_view line) {
        if (holds_lowered(line, lowered_query)) hits.push_back({number, line});
        return hits.size() < most;
    });
    return hits;
}

}  // namespace qv
