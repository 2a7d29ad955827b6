#include "models/openai_delta.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace qv {

namespace {

// Deeper members are rare in a delta: the ordinary parser takes them.
constexpr int kMaxDepth = 16;

// The stop bytes (a quote, a backslash, or one below 0x20 or at or past
// 0x80) of each of `blocks` blocks of 64 bytes, one bit each. One pass over
// a whole event costs less than a scan of its own for each of its many
// short strings. Bytes at or past 0x80 are below 0x20 as signed bytes, so
// one comparison finds both.
void mark_blocks_plain(const char* text, std::size_t blocks, std::uint64_t* stops) {
    for (std::size_t block = 0; block < blocks; ++block, text += 64) {
        std::uint64_t bits = 0;
#ifdef __SSE2__
        const __m128i quote = _mm_set1_epi8('"'), escape = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
        for (int part = 0; part < 64; part += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + part));
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, escape)),
                                              _mm_cmplt_epi8(bytes, space));
            bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stop))) << part;
        }
#else
        for (int at = 0; at < 64; ++at) {
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) bits |= std::uint64_t{1} << at;
        }
#endif
        stops[block] = bits;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void mark_blocks_avx2(const char* text, std::size_t blocks, std::uint64_t* stops) {
    const __m256i quote = _mm256_set1_epi8('"'), escape = _mm256_set1_epi8('\\'), space = _mm256_set1_epi8(0x20);
    for (std::size_t block = 0; block < blocks; ++block, text += 64) {
        std::uint64_t bits = 0;
        for (int part = 0; part < 64; part += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + part));
            const __m256i stop = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote), _mm256_cmpeq_epi8(bytes, escape)),
                _mm256_cmpgt_epi8(space, bytes));
            bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(stop))) << part;
        }
        stops[block] = bits;
    }
}

void mark_blocks(const char* text, std::size_t blocks, std::uint64_t* stops) {
    using MarkBlocks = void (*)(const char*, std::size_t, std::uint64_t*);
    static const MarkBlocks chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? mark_blocks_avx2 : mark_blocks_plain;
    }();
    chosen(text, blocks, stops);
}
#else
void mark_blocks(const char* text, std::size_t blocks, std::uint64_t* stops) { mark_blocks_plain(text, blocks, stops); }
#endif

// Events up to this size have their stop bytes marked once, before reading;
// longer ones are scanned string by string.
constexpr std::size_t kMarkedBytes = 4096;
constexpr std::size_t kMarkWords = kMarkedBytes / 64 + 1;

// One pass over the text that accepts only what the ordinary parser
// accepts and reads the same from it. Where it is unsure (a \u escape, a
// number that may not be a finite double, deep nesting) it gives up, and
// the ordinary parser decides.
class DeltaReader {
public:
    explicit DeltaReader(std::string_view text) : m_at(text.data()), m_end(text.data() + text.size()) {
        if (text.size() <= kMarkedBytes) mark_stops();
    }

    std::optional<std::string_view> read(std::string& delta) {
        skip_space();
        if (!take('{')) return std::nullopt;
        bool typed = false, has_delta = false;
        std::string_view text;
        skip_space();
        if (!take('}')) {
            for (;;) {
                skip_space();
                const auto key = plain_string();
                if (!key) return std::nullopt;
                skip_space();
                if (!take(':')) return std::nullopt;
                skip_space();
                // Of a key given twice the ordinary parser keeps one, and
                // which one is its business.
                if (is(*key, "type")) {
                    const auto type = plain_string();
                    if (typed || !type || !is(*type, "response.output_text.delta")) return std::nullopt;
                    typed = true;
                } else if (is(*key, "delta")) {
                    if (has_delta || !take('"')) return std::nullopt;
                    // A delta without escapes is its own text.
                    const char* start = m_at;
                    if (!string(nullptr)) return std::nullopt;
                    text = std::string_view(start, static_cast<std::size_t>(m_at - 1 - start));
                    if (text.find('\\') != std::string_view::npos) {
                        delta.clear();
                        m_at = start;
                        string(&delta);
                        text = delta;
                    }
                    has_delta = true;
                } else if (is(*key, "response") || !value(1)) {
                    return std::nullopt;
                }
                skip_space();
                if (take('}')) break;
                if (!take(',')) return std::nullopt;
            }
        }
        skip_space();
        if (m_at != m_end || !typed || !has_delta) return std::nullopt;
        return text;
    }

private:
    template <std::size_t N>
    static bool is(std::string_view text, const char (&literal)[N]) {
        return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
    }

    void mark_stops() {
        const char* begin = m_at;
        const auto size = static_cast<std::size_t>(m_end - m_at);
        const std::size_t whole = size / 64;
        mark_blocks(begin, whole, m_stops);
        // The last, partial block is read from a copy padded with quotes.
        char last[64];
        std::memset(last, '"', sizeof last);
        if (size > whole * 64) std::memcpy(last, begin + whole * 64, size - whole * 64);
        mark_blocks(last, 1, m_stops + whole);
        m_stops[whole + 1] = ~std::uint64_t{0};
        m_marked = begin;
    }

    // skip_plain over marked text: the next stop is one look away.
    [[gnu::always_inline]] void skip_marked() {
        const auto at = static_cast<std::size_t>(m_at - m_marked);
        const std::size_t word = at / 64, shift = at % 64;
        // The 64 places from `at` on, from this word and the next.
        // (Shifted in two steps: a shift by 64 is not defined.)
        const std::uint64_t ahead = (m_stops[word] >> shift) | ((m_stops[word + 1] << 1) << (63 - shift));
        std::size_t skip = static_cast<std::size_t>(std::countr_zero(ahead));
        if (ahead == 0) {
            std::size_t next = word + 1;
            while (m_stops[next] == 0) ++next;
            skip = next * 64 + static_cast<std::size_t>(std::countr_zero(m_stops[next])) - at;
        }
        m_at = std::min(m_at + skip, m_end);
    }

    // Skips the bytes that need no look of their own (printable ASCII but
    // the quote and the backslash), many at a time.
    void skip_plain() {
        if (m_marked) {
            skip_marked();
            return;
        }
#ifdef __SSE2__
        // Bytes at or past 0x80 are below 0x20 as signed bytes, so one
        // comparison stops at both.
        const __m128i quote = _mm_set1_epi8('"'), escape = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
        while (m_end - m_at >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_at));
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, escape)),
                                              _mm_cmplt_epi8(bytes, space));
            if (const int mask = _mm_movemask_epi8(stop)) {
                m_at += std::countr_zero(static_cast<unsigned>(mask));
                return;
            }
            m_at += 16;
        }
#endif
        constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
        while (m_end - m_at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, m_at, sizeof word);
            const std::uint64_t quotes = word ^ (kOnes * '"'), escapes = word ^ (kOnes * '\\');
            const std::uint64_t stop = ((word - kOnes * 0x20) & ~word) | word | ((quotes - kOnes) & ~quotes) |
                                       ((escapes - kOnes) & ~escapes);
            if (stop & kHighs) return;
            m_at += 8;
        }
    }

    // A string without escapes, read where it lies.
    std::optional<std::string_view> plain_string() {
        if (!take('"')) return std::nullopt;
        const char* start = m_at;
        if (!string(nullptr, false)) return std::nullopt;
        return std::string_view(start, static_cast<std::size_t>(m_at - 1 - start));
    }

    bool take(char c) {
        if (m_at == m_end || *m_at != c) return false;
        ++m_at;
        return true;
    }

    void skip_space() {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r')) ++m_at;
    }

    bool continuation(unsigned char low = 0x80, unsigned char high = 0xBF) {
        if (m_at == m_end) return false;
        const auto c = static_cast<unsigned char>(*m_at);
        if (c < low || c > high) return false;
        ++m_at;
        return true;
    }

    // One well-formed UTF-8 character past its first byte `lead`.
    bool rest_of_character(unsigned char lead) {
        if (lead >= 0xC2 && lead <= 0xDF) return continuation();
        if (lead == 0xE0) return continuation(0xA0) && continuation();
        if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return continuation() && continuation();
        if (lead == 0xED) return continuation(0x80, 0x9F) && continuation();
        if (lead == 0xF0) return continuation(0x90) && continuation() && continuation();
        if (lead >= 0xF1 && lead <= 0xF3) return continuation() && continuation() && continuation();
        if (lead == 0xF4) return continuation(0x80, 0x8F) && continuation() && continuation();
        return false;
    }

    // The rest of a string after its opening quote; its text goes to `out`
    // when given. Most strings are plain ASCII: one look at the marks finds
    // their end.
    bool string(std::string* out, bool escapes = true) {
        if (m_marked) {
            const char* start = m_at;
            skip_marked();
            if (m_at != m_end && *m_at == '"') {
                if (out) out->append(start, m_at);
                ++m_at;
                return true;
            }
            m_at = start;
        }
        return string_rest(out, escapes);
    }

    [[gnu::noinline]] bool string_rest(std::string* out, bool escapes) {
        for (;;) {
            const char* start = m_at;
            skip_plain();
            while (m_at != m_end) {
                const auto c = static_cast<unsigned char>(*m_at);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++m_at;
                if (c >= 0x80 && !rest_of_character(c)) return false;
            }
            if (out) out->append(start, m_at);
            if (m_at == m_end) return false;
            const char c = *m_at++;
            if (c == '"') return true;
            if (c != '\\' || !escapes || m_at == m_end) return false;
            char plain;
            switch (*m_at++) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            default: return false;
            }
            if (out) out->push_back(plain);
        }
    }

    bool digits() {
        const char* start = m_at;
        while (m_at != m_end && *m_at >= '0' && *m_at <= '9') ++m_at;
        return m_at != start;
    }

    // A long run of digits may pass the largest double, as may an exponent.
    bool number() {
        const char* start = m_at;
        take('-');
        if (!take('0') && (m_at == m_end || *m_at < '1' || *m_at > '9' || !digits())) return false;
        if (take('.') && !digits()) return false;
        return m_at - start <= 64 && (m_at == m_end || (*m_at != 'e' && *m_at != 'E'));
    }

    bool word(std::string_view text) {
        if (static_cast<std::size_t>(m_end - m_at) < text.size() || std::string_view(m_at, text.size()) != text)
            return false;
        m_at += text.size();
        return true;
    }

    bool value(int depth) {
        if (m_at == m_end || depth > kMaxDepth) return false;
        switch (*m_at) {
        case '{':
            ++m_at;
            skip_space();
            if (take('}')) return true;
            for (;;) {
                skip_space();
                if (!take('"') || !string(nullptr)) return false;
                skip_space();
                if (!take(':')) return false;
                skip_space();
                if (!value(depth + 1)) return false;
                skip_space();
                if (take('}')) return true;
                if (!take(',')) return false;
            }
        case '[':
            ++m_at;
            skip_space();
            if (take(']')) return true;
            for (;;) {
                skip_space();
                if (!value(depth + 1)) return false;
                skip_space();
                if (take(']')) return true;
                if (!take(',')) return false;
            }
        case '"': ++m_at; return string(nullptr);
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number();
        }
    }

    const char* m_at;
    const char* m_end;
    const char* m_marked = nullptr;  // the start of the marked text, when marked
    std::uint64_t m_stops[kMarkWords + 1];
};

}  // namespace

std::optional<std::string_view> openai_text_delta(std::string_view data) {
    thread_local std::string delta;
    return DeltaReader(data).read(delta);
}

}  // namespace qv
