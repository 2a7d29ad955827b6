#include "util/json_list.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace qv {

namespace {

// Well inside kJsonMaxDepth: deeper lists are left to the ordinary parser.
constexpr int kScanMaxDepth = 64;
// Numbers this short, with an exponent of at most two digits, are surely
// in range; longer ones are left to the ordinary parser.
constexpr std::size_t kScanMaxNumberBytes = 18;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A strict check of JSON that finds the list's elements on the way. It
// takes less than the ordinary parser (any doubt is a refusal, and the
// ordinary parser then decides) and builds nothing, so that reading a
// long list costs little more than reading its bytes.
class ListScan {
public:
    explicit ListScan(std::string_view text) : m_text(text), m_end(text.size()) {}

    // The elements of the list, or none when the text is refused. `is_list`
    // tells a list from another valid value.
    bool run(std::vector<JsonList::Element>& elements, bool& is_list) {
        skip_white();
        if (m_at < m_end && m_text[m_at] == '[') {
            is_list = true;
            if (list(elements, kNoStop) != Part::Closed) return false;
        } else {
            is_list = false;
            if (!value(0)) return false;
        }
        return at_end();
    }

    // How a stretch of the root list ended; More is only met inside.
    enum class Part { Refused, Closed, Stopped, More };
    static constexpr std::size_t kNoStop = std::string_view::npos;

    // The root list from its '[' at `from` up to the element that ends at `stop`.
    Part first_part(std::size_t from, std::size_t stop, std::vector<JsonList::Element>& elements) {
        m_at = from;
        return list(elements, stop);
    }

    // The root list from the end of an element at `from`, as the check of the
    // whole text goes on from there, up to the element that ends at `stop`.
    Part next_part(std::size_t from, std::size_t stop, std::vector<JsonList::Element>& elements) {
        m_at = from;
        return list_after_element(elements, stop);
    }

    // After a closed list: only white space up to the end.
    bool at_end() {
        skip_white();
        return m_at == m_end;
    }

private:
    void skip_white() {
        while (m_at < m_end && is_white(m_text[m_at])) ++m_at;
    }

    bool literal(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word) return false;
        m_at += word.size();
        return true;
    }

    // The first quote, backslash or control byte at or after `at`, or the
    // end; `high` is set when a byte on the way (or a few past it) is not ASCII.
    std::size_t plain_end(std::size_t at, bool& high) const {
        const char* data = m_text.data();
#ifdef __SSE2__
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i slash = _mm_set1_epi8('\\');
        const __m128i control = _mm_set1_epi8(0x1F);
        for (; at + 16 <= m_end; at += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
            const __m128i hits = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, slash)),
                _mm_cmpeq_epi8(_mm_max_epu8(bytes, control), control));
            high = high || _mm_movemask_epi8(bytes) != 0;
            if (const int mask = _mm_movemask_epi8(hits))
                return at + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        }
#endif
        for (; at < m_end; ++at) {
            const unsigned char c = static_cast<unsigned char>(data[at]);
            if (c == '"' || c == '\\' || c < 0x20) return at;
            high = high || c >= 0x80;
        }
        return at;
    }

    // A string whose opening quote is at m_at; `escaped` tells whether it
    // held a backslash. Only strings may hold bytes that are not ASCII (the
    // rest of the check refuses them), so their UTF-8 is checked here.
    bool string(bool& escaped) {
        escaped = false;
        bool high = false;
        const std::size_t start = ++m_at;
        for (;;) {
            m_at = plain_end(m_at, high);
            if (m_at >= m_end) return false;
            const char c = m_text[m_at];
            if (c == '"') {
                ++m_at;
                return !high || simdjson::validate_utf8(m_text.data() + start, m_at - 1 - start);
            }
            if (c != '\\') return false;  // a control byte
            escaped = true;
            if (m_at + 1 >= m_end) return false;
            const char kind = m_text[m_at + 1];
            if (kind == 'u') {
                if (m_at + 6 > m_end) return false;
                for (std::size_t i = 2; i < 6; ++i)
                    if (!is_hex(m_text[m_at + i])) return false;
                // Surrogate halves are left to the ordinary parser, whose rules for them decide.
                const char first = m_text[m_at + 2];
                const char second = m_text[m_at + 3];
                if ((first == 'd' || first == 'D') && !(second >= '0' && second <= '7')) return false;
                m_at += 6;
                continue;
            }
            if (kind == '\0' || std::strchr("\"\\/bfnrt", kind) == nullptr) return false;
            m_at += 2;
        }
    }

    bool number() {
        const std::size_t start = m_at;
        if (m_text[m_at] == '-') ++m_at;
        if (m_at >= m_end) return false;
        if (m_text[m_at] == '0') {
            ++m_at;
        } else if (is_digit(m_text[m_at])) {
            while (m_at < m_end && is_digit(m_text[m_at])) ++m_at;
        } else {
            return false;
        }
        if (m_at < m_end && m_text[m_at] == '.') {
            ++m_at;
            if (m_at >= m_end || !is_digit(m_text[m_at])) return false;
            while (m_at < m_end && is_digit(m_text[m_at])) ++m_at;
        }
        if (m_at < m_end && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            ++m_at;
            if (m_at < m_end && (m_text[m_at] == '+' || m_text[m_at] == '-')) ++m_at;
            const std::size_t digits = m_at;
            while (m_at < m_end && is_digit(m_text[m_at])) ++m_at;
            if (m_at == digits || m_at - digits > 2) return false;
        }
        return m_at - start <= kScanMaxNumberBytes;
    }

    bool value(int depth) {
        if (m_at >= m_end) return false;
        bool escaped = false;
        switch (m_text[m_at]) {
        case '"': return string(escaped);
        case '{': return object(depth + 1, nullptr);
        case '[': return array(depth + 1);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }

    bool array(int depth) {
        if (depth > kScanMaxDepth) return false;
        ++m_at;
        skip_white();
        if (m_at < m_end && m_text[m_at] == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            if (!value(depth)) return false;
            skip_white();
            if (m_at >= m_end) return false;
            if (m_text[m_at] == ']') {
                ++m_at;
                return true;
            }
            if (m_text[m_at] != ',') return false;
            ++m_at;
            skip_white();
        }
    }

    // `id`, when given, is set to the last "id" member's text, or none when
    // that member is not a text.
    bool object(int depth, std::optional<std::string>* id) {
        if (depth > kScanMaxDepth) return false;
        ++m_at;
        skip_white();
        if (m_at < m_end && m_text[m_at] == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            if (m_at >= m_end || m_text[m_at] != '"') return false;
            const std::size_t key_start = m_at;
            bool escaped = false;
            if (!string(escaped)) return false;
            // A key written with escapes might spell "id": left to the ordinary parser.
            if (id && escaped) return false;
            const bool is_id = id && m_text.substr(key_start, m_at - key_start) == "\"id\"";
            skip_white();
            if (m_at >= m_end || m_text[m_at] != ':') return false;
            ++m_at;
            skip_white();
            if (is_id) {
                const std::size_t value_start = m_at;
                if (m_at < m_end && m_text[m_at] == '"') {
                    if (!string(escaped)) return false;
                    const std::string_view quoted = m_text.substr(value_start, m_at - value_start);
                    if (!escaped) {
                        *id = std::string(quoted.substr(1, quoted.size() - 2));
                    } else {
                        auto read = parse_json(quoted);
                        if (!read || !read->is_string()) return false;
                        *id = std::string(read->get_string());
                    }
                } else {
                    if (!value(depth)) return false;
                    id->reset();
                }
            } else if (!value(depth)) {
                return false;
            }
            skip_white();
            if (m_at >= m_end) return false;
            if (m_text[m_at] == '}') {
                ++m_at;
                return true;
            }
            if (m_text[m_at] != ',') return false;
            ++m_at;
            skip_white();
        }
    }

    // The root list, each element's place and id noted, from its '[' at m_at.
    Part list(std::vector<JsonList::Element>& elements, std::size_t stop) {
        ++m_at;
        skip_white();
        if (m_at < m_end && m_text[m_at] == ']') {
            ++m_at;
            return Part::Closed;
        }
        return elements_from(elements, stop);
    }

    Part list_after_element(std::vector<JsonList::Element>& elements, std::size_t stop) {
        const Part next = after_element();
        return next == Part::More ? elements_from(elements, stop) : next;
    }

    // The root list's elements from the start of one at m_at; the check stops
    // after the element that ends at `stop`, and refuses one that ends past it.
    Part elements_from(std::vector<JsonList::Element>& elements, std::size_t stop) {
        for (;;) {
            JsonList::Element element{.offset = m_at};
            if (m_at < m_end && m_text[m_at] == '{') {
                if (!object(1, &element.id)) return Part::Refused;
            } else if (!value(0)) {
                return Part::Refused;
            }
            element.size = m_at - element.offset;
            elements.push_back(std::move(element));
            if (m_at >= stop) return m_at == stop ? Part::Stopped : Part::Refused;
            if (const Part next = after_element(); next != Part::More) return next;
        }
    }

    // Past an element: the list's end, or a comma and the next element's start.
    Part after_element() {
        skip_white();
        if (m_at >= m_end) return Part::Refused;
        if (m_text[m_at] == ']') {
            ++m_at;
            return Part::Closed;
        }
        if (m_text[m_at] != ',') return Part::Refused;
        ++m_at;
        skip_white();
        return Part::More;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    std::size_t m_end;
};

// A long list is checked in stretches by several threads.
constexpr std::size_t kSplitListBytes = 256 * 1024;
constexpr std::size_t kMostListCheckers = 8;
constexpr std::size_t kBlockBytes = 64;
constexpr std::uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;

// Bits of one block of 64 bytes: its quotes, backslashes, '{' or '[', and '}' or ']'.
struct BlockBits {
    std::uint64_t quotes = 0;
    std::uint64_t backslashes = 0;
    std::uint64_t opens = 0;
    std::uint64_t closes = 0;
};

BlockBits block_bits(const char* block) {
    BlockBits bits;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    // '[' and ']' differ from '{' and '}' only in the bit 0x20.
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
        const __m128i folded = _mm_or_si128(bytes, case_bit);
        const int shift = 16 * part;
        auto bits_of = [&](__m128i hits) {
            return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits))) << shift;
        };
        bits.quotes |= bits_of(_mm_cmpeq_epi8(bytes, quote));
        bits.backslashes |= bits_of(_mm_cmpeq_epi8(bytes, slash));
        bits.opens |= bits_of(_mm_cmpeq_epi8(folded, open));
        bits.closes |= bits_of(_mm_cmpeq_epi8(folded, close));
    }
#else
    for (std::size_t at = 0; at < kBlockBytes; ++at) {
        const std::uint64_t bit = std::uint64_t{1} << at;
        switch (block[at]) {
        case '"': bits.quotes |= bit; break;
        case '\\': bits.backslashes |= bit; break;
        case '{':
        case '[': bits.opens |= bit; break;
        case '}':
        case ']': bits.closes |= bit; break;
        default: break;
        }
    }
#endif
    return bits;
}

// Each bit the parity of the bits up to it: the inside of strings from their quotes.
std::uint64_t prefix_parity(std::uint64_t bits) {
    for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
    return bits;
}

// Where the search for the ends of the root list's elements stands.
struct EndSearch {
    std::vector<std::size_t> targets;
    std::size_t target = 0;
    std::size_t at = 0;              // the next block
    std::uint64_t escaped_next = 0;  // the first byte of the next block follows an odd backslash
    std::uint64_t in_string = 0;     // all ones while a string runs on into the next block
    std::int64_t depth = 1;
    bool over() const { return target >= targets.size(); }
};

// Finds where the root list's elements that are objects or lists end,
// without checking anything: for each of the targets (ascending), the first
// such end past it. Each end found is handed to `found(end)` at once. Goes
// through the whole blocks of `text` from where the search stands, and the
// last part of one when `last`. A wrong guess costs only time, as each
// stretch is then checked as the whole text is.
template <BlockBits (*Bits)(const char*), std::uint64_t (*Parity)(std::uint64_t), class Found>
[[gnu::always_inline]] inline void find_element_ends(EndSearch& search, std::string_view text, bool last,
                                                     Found& found) {
    char padded[kBlockBytes];
    for (; !search.over() && search.at < text.size(); search.at += kBlockBytes) {
        const std::size_t at = search.at;
        const char* block = text.data() + at;
        if (text.size() - at < kBlockBytes) {
            if (!last) return;
            std::memset(padded, ' ', kBlockBytes);
            std::memcpy(padded, block, text.size() - at);
            block = padded;
        }
        const BlockBits bits = Bits(block);
        std::uint64_t escaped = search.escaped_next;
        search.escaped_next = 0;
        if (bits.backslashes != 0) {
            // Runs of backslashes: every second byte from a run's start is escaped.
            const std::uint64_t starts = bits.backslashes & ~escaped;
            const std::uint64_t codes = (((starts << 1) | kOddBits) - starts) ^ kOddBits;
            escaped = codes ^ (bits.backslashes | escaped);
            search.escaped_next = (codes & bits.backslashes) >> 63;
        }
        const std::uint64_t strings = Parity(bits.quotes & ~escaped) ^ search.in_string;
        search.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
        const std::uint64_t opens = bits.opens & ~strings;
        const std::uint64_t closes = bits.closes & ~strings;
        if (at + kBlockBytes <= search.targets[search.target]) {
            search.depth += std::popcount(opens) - std::popcount(closes);
            continue;
        }
        for (std::uint64_t marks = opens | closes; marks != 0 && !search.over(); marks &= marks - 1) {
            const int bit = std::countr_zero(marks);
            if ((opens >> bit) & 1) {
                ++search.depth;
                continue;
            }
            if (--search.depth <= 0) {  // the root list closed
                search.target = search.targets.size();
                return;
            }
            const std::size_t end = at + static_cast<std::size_t>(bit) + 1;
            if (search.depth != 1 || end <= search.targets[search.target]) continue;
            found(end);
            while (!search.over() && search.targets[search.target] < end) ++search.target;
        }
    }
}

template <class Found>
void element_ends_plain(EndSearch& search, std::string_view text, bool last, Found& found) {
    find_element_ends<block_bits, prefix_parity>(search, text, last, found);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] BlockBits block_bits_avx2(const char* block) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i slash = _mm256_set1_epi8('\\');
    const __m256i case_bit = _mm256_set1_epi8(0x20);
    const __m256i open = _mm256_set1_epi8('{');
    const __m256i close = _mm256_set1_epi8('}');
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    const __m256i low_folded = _mm256_or_si256(low, case_bit);
    const __m256i high_folded = _mm256_or_si256(high, case_bit);
    // (A lambda here would not be built for AVX2.)
#define QV_BITS_OF(bytes, wanted)                                                                             \
    (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low##bytes, wanted)))) | \
     static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high##bytes, wanted)))) << 32)
    BlockBits bits;
    bits.quotes = QV_BITS_OF(, quote);
    bits.backslashes = QV_BITS_OF(, slash);
    bits.opens = QV_BITS_OF(_folded, open);
    bits.closes = QV_BITS_OF(_folded, close);
#undef QV_BITS_OF
    return bits;
}

[[gnu::target("pclmul")]] std::uint64_t prefix_parity_clmul(std::uint64_t bits) {
    const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)), all, 0)));
}

template <class Found>
[[gnu::target("avx2,pclmul,popcnt")]] void element_ends_avx2(EndSearch& search, std::string_view text, bool last,
                                                              Found& found) {
    find_element_ends<block_bits_avx2, prefix_parity_clmul>(search, text, last, found);
}

bool has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
               __builtin_cpu_supports("popcnt");
    }();
    return has;
}

template <class Found>
void element_ends(EndSearch& search, std::string_view text, bool last, Found& found) {
    if (has_avx2()) element_ends_avx2(search, text, last, found);
    else element_ends_plain(search, text, last, found);
}
#else
template <class Found>
void element_ends(EndSearch& search, std::string_view text, bool last, Found& found) {
    element_ends_plain(search, text, last, found);
}
#endif

}  // namespace

// The root list checked in stretches that end where the next begins, each
// by a thread of its own, started as soon as its end is found, while the
// text may still be coming in. It is taken when every stretch ends where
// the next begins and the last one ends the text; otherwise the check of
// the whole decides.
class ListStretches {
public:
    // `size`: the whole text's size.
    explicit ListStretches(std::size_t size) : m_size(size) {}
    ListStretches(const ListStretches&) = delete;
    ListStretches& operator=(const ListStretches&) = delete;
    ~ListStretches() { join(); }

    // The text's first bytes are in place (they never move).
    void have(std::string_view text) {
        if (m_refused) return;
        if (!m_begun) {
            while (m_open < text.size() && is_white(text[m_open])) ++m_open;
            if (m_open >= text.size()) return;
            if (text[m_open] != '[') {
                m_refused = true;
                return;
            }
            begin();
        }
        find(text, false);
    }

    // The whole text is in place: its elements, or none.
    std::optional<std::vector<JsonList::Element>> finish(std::string_view text) {
        have(text);
        if (m_refused || !m_begun || text.size() != m_size) return std::nullopt;
        find(text, true);
        if (m_stretches == 0) return std::nullopt;
        const std::size_t last = m_stretches++;
        check(last, text, m_from, ListScan::kNoStop);
        for (const Stretch& stretch : m_left) check(stretch.k, text, stretch.from, stretch.stop);
        join();
        const auto taken_end = m_taken.begin() + static_cast<std::ptrdiff_t>(m_stretches);
        if (std::find(m_taken.begin(), taken_end, 0) != taken_end) return std::nullopt;
        std::size_t count = 0;
        for (std::size_t k = 0; k < m_stretches; ++k) count += m_found[k].size();
        std::vector<JsonList::Element> elements;
        elements.reserve(count);
        for (std::size_t k = 0; k < m_stretches; ++k)
            std::move(m_found[k].begin(), m_found[k].end(), std::back_inserter(elements));
        return elements;
    }

private:
    struct Stretch {
        std::size_t k, from, stop;
    };

    void begin() {
        m_begun = true;
        const std::size_t checkers = std::min<std::size_t>(kMostListCheckers, std::thread::hardware_concurrency());
        for (std::size_t k = 1; k < checkers; ++k)
            m_search.targets.push_back(m_open + (m_size - m_open) / checkers * k);
        m_search.at = m_open + 1;
        m_from = m_open;
        // One more than the ends can be found, so that no stretch moves while checked.
        m_found.resize(m_search.targets.size() + 1);
        m_taken.assign(m_search.targets.size() + 1, 0);
    }

    void find(std::string_view text, bool last) {
        auto start = [&](std::size_t end) {
            const std::size_t k = m_stretches++;
            // Only what is in place is looked at: a stretch that would go
            // past its end is refused anyway.
            try {
                m_running.emplace_back([this, k, in_place = text.substr(0, end), from = m_from, end] {
                    check(k, in_place, from, end);
                });
            } catch (const std::system_error&) {
                m_left.push_back({k, m_from, end});
            }
            m_from = end;
        };
        element_ends(m_search, text, last, start);
    }

    void check(std::size_t k, std::string_view text, std::size_t from, std::size_t stop) noexcept {
        try {
            ListScan scan(text);
            const auto part =
                k == 0 ? scan.first_part(from, stop, m_found[k]) : scan.next_part(from, stop, m_found[k]);
            m_taken[k] = stop == ListScan::kNoStop ? part == ListScan::Part::Closed && scan.at_end()
                                                   : part == ListScan::Part::Stopped;
        } catch (...) {
            m_taken[k] = 0;
        }
    }

    void join() {
        for (auto& thread : m_running) thread.join();
        m_running.clear();
    }

    const std::size_t m_size;
    bool m_begun = false;
    bool m_refused = false;
    std::size_t m_open = 0;
    EndSearch m_search;
    std::size_t m_from = 0;
    std::size_t m_stretches = 0;
    std::vector<std::vector<JsonList::Element>> m_found;
    std::vector<char> m_taken;
    std::vector<Stretch> m_left;
    std::vector<std::thread> m_running;
};

std::string_view JsonList::text(std::size_t at) const {
    return std::string_view(m_text).substr(m_elements[at].offset, m_elements[at].size);
}

json::value JsonList::value(std::size_t at) const {
    // The whole text is known to parse, so each element does too.
    auto parsed = parse_json(text(at));
    return parsed ? std::move(*parsed) : json::value();
}

json::array JsonList::values(json::storage_ptr storage) const {
    json::array all(storage);
    all.reserve(m_elements.size());
    for (std::size_t at = 0; at < m_elements.size(); ++at) {
        auto parsed = parse_json(text(at), storage);
        all.push_back(parsed ? std::move(*parsed) : json::value());
    }
    return all;
}

std::expected<JsonList, std::string> JsonList::read(std::string& text,
                                                   std::optional<std::vector<JsonList::Element>> checked) {
    JsonList list;
    if (checked) {
        list.m_elements = std::move(*checked);
        list.m_is_list = true;
        list.m_text = std::move(text);
        return list;
    }
    if (ListScan(text).run(list.m_elements, list.m_is_list)) {
        list.m_text = std::move(text);
        return list;
    }
    // Refused by the strict check: the ordinary parser decides, and what it
    // takes is written out again element by element.
    auto parsed = parse_json(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    text.clear();
    list = JsonList();
    if (!parsed->is_array()) return list;
    list.m_is_list = true;
    for (const json::value& element : parsed->get_array()) {
        JsonList::Element entry{.offset = list.m_text.size()};
        append_json(list.m_text, element);
        entry.size = list.m_text.size() - entry.offset;
        const json::value* id = element.is_object() ? element.get_object().if_contains("id") : nullptr;
        if (id && id->is_string()) entry.id = std::string(id->get_string());
        list.m_elements.push_back(std::move(entry));
    }
    return list;
}

std::expected<JsonList, std::string> read_json_list(std::string& text) {
    std::optional<std::vector<JsonList::Element>> checked;
    if (text.size() >= kSplitListBytes) checked = ListStretches(text.size()).finish(text);
    return JsonList::read(text, std::move(checked));
}

JsonListReader::JsonListReader(std::size_t size) {
    // Every byte is read into place before it is looked at.
    m_text.resize_and_overwrite(size, [](char*, std::size_t room) { return room; });
    if (size >= kSplitListBytes) m_stretches = std::make_unique<ListStretches>(size);
}

JsonListReader::~JsonListReader() = default;

void JsonListReader::have(std::size_t bytes) {
    if (m_stretches) m_stretches->have(std::string_view(m_text.data(), bytes));
}

std::expected<JsonList, std::string> JsonListReader::finish(std::string& text) {
    text = std::move(m_text);
    std::optional<std::vector<JsonList::Element>> checked;
    if (m_stretches) {
        checked = m_stretches->finish(text);
        m_stretches.reset();
    }
    return JsonList::read(text, std::move(checked));
}

void JsonListReader::abandon(std::string& text, std::size_t bytes) {
    m_stretches.reset();
    text = std::move(m_text);
    text.resize(bytes);
}

}  // namespace qv
