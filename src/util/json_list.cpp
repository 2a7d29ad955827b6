#include "util/json_list.h"

#include "util/scope_guard.h"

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

// Finds where the root list's elements that are objects or lists end,
// without checking anything: for each of `targets` (ascending), the first
// such end past it, the list's '[' being at `open`. Each end found is handed
// to `found(end)` at once. A wrong guess costs only time, as each stretch
// is then checked as the whole text is.
template <BlockBits (*Bits)(const char*), std::uint64_t (*Parity)(std::uint64_t), class Found>
[[gnu::always_inline]] inline void find_element_ends(std::string_view text, std::size_t open,
                                                     const std::vector<std::size_t>& targets, Found& found) {
    std::size_t target = 0;
    std::uint64_t escaped_next = 0;  // the first byte of the next block follows an odd backslash
    std::uint64_t in_string = 0;     // all ones while a string runs on into the next block
    std::int64_t depth = 1;
    char padded[kBlockBytes];
    for (std::size_t at = open + 1; at < text.size() && target < targets.size(); at += kBlockBytes) {
        const char* block = text.data() + at;
        if (text.size() - at < kBlockBytes) {
            std::memset(padded, ' ', kBlockBytes);
            std::memcpy(padded, block, text.size() - at);
            block = padded;
        }
        const BlockBits bits = Bits(block);
        std::uint64_t escaped = escaped_next;
        escaped_next = 0;
        if (bits.backslashes != 0) {
            // Runs of backslashes: every second byte from a run's start is escaped.
            const std::uint64_t starts = bits.backslashes & ~escaped;
            const std::uint64_t codes = (((starts << 1) | kOddBits) - starts) ^ kOddBits;
            escaped = codes ^ (bits.backslashes | escaped);
            escaped_next = (codes & bits.backslashes) >> 63;
        }
        const std::uint64_t strings = Parity(bits.quotes & ~escaped) ^ in_string;
        in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
        const std::uint64_t opens = bits.opens & ~strings;
        const std::uint64_t closes = bits.closes & ~strings;
        if (at + kBlockBytes <= targets[target]) {
            depth += std::popcount(opens) - std::popcount(closes);
            continue;
        }
        for (std::uint64_t marks = opens | closes; marks != 0 && target < targets.size(); marks &= marks - 1) {
            const int bit = std::countr_zero(marks);
            if ((opens >> bit) & 1) {
                ++depth;
                continue;
            }
            if (--depth <= 0) return;  // the root list closed
            const std::size_t end = at + static_cast<std::size_t>(bit) + 1;
            if (depth != 1 || end <= targets[target]) continue;
            found(end);
            while (target < targets.size() && targets[target] < end) ++target;
        }
    }
}

template <class Found>
void element_ends_plain(std::string_view text, std::size_t open, const std::vector<std::size_t>& targets,
                        Found& found) {
    find_element_ends<block_bits, prefix_parity>(text, open, targets, found);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] BlockBits block_bits_avx2(const char* block) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i slash = _mm256_set1_epi8('\\');
    const __m256i case_bit = _mm256_set1_epi8(0x20);
    const __m256i open = _mm256_set1_epi8('{');
    const __m256i close = _mm256_set1_epi8('}');
    BlockBits bits;
    for (int part = 0; part < 2; ++part) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * part));
        const __m256i folded = _mm256_or_si256(bytes, case_bit);
        const int shift = 32 * part;
        // (A lambda here would not be built for AVX2.)
#define QV_BITS_OF(hits) \
    (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hits))) << shift)
        bits.quotes |= QV_BITS_OF(_mm256_cmpeq_epi8(bytes, quote));
        bits.backslashes |= QV_BITS_OF(_mm256_cmpeq_epi8(bytes, slash));
        bits.opens |= QV_BITS_OF(_mm256_cmpeq_epi8(folded, open));
        bits.closes |= QV_BITS_OF(_mm256_cmpeq_epi8(folded, close));
#undef QV_BITS_OF
    }
    return bits;
}

[[gnu::target("pclmul")]] std::uint64_t prefix_parity_clmul(std::uint64_t bits) {
    const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)), all, 0)));
}

template <class Found>
[[gnu::target("avx2,pclmul,popcnt")]] void element_ends_avx2(std::string_view text, std::size_t open,
                                                              const std::vector<std::size_t>& targets,
                                                              Found& found) {
    find_element_ends<block_bits_avx2, prefix_parity_clmul>(text, open, targets, found);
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
void element_ends(std::string_view text, std::size_t open, const std::vector<std::size_t>& targets, Found& found) {
    if (has_avx2()) element_ends_avx2(text, open, targets, found);
    else element_ends_plain(text, open, targets, found);
}
#else
template <class Found>
void element_ends(std::string_view text, std::size_t open, const std::vector<std::size_t>& targets, Found& found) {
    element_ends_plain(text, open, targets, found);
}
#endif

// The root list checked in stretches that end where the next begins, each
// by a thread of its own, started as soon as its end is found; none when
// the text is not a list, has no stretches to check apart, or any stretch
// is refused (the check of the whole then decides).
std::optional<std::vector<JsonList::Element>> check_in_stretches(std::string_view text) {
    std::size_t open = 0;
    while (open < text.size() && is_white(text[open])) ++open;
    if (open >= text.size() || text[open] != '[') return std::nullopt;
    const std::size_t checkers = std::min<std::size_t>(kMostListCheckers, std::thread::hardware_concurrency());
    std::vector<std::size_t> targets;
    for (std::size_t k = 1; k < checkers; ++k) targets.push_back(open + (text.size() - open) / checkers * k);
    if (targets.empty()) return std::nullopt;

    // One more than the ends can be found, so that no stretch moves while checked.
    std::vector<std::vector<JsonList::Element>> found(targets.size() + 1);
    std::vector<char> taken(targets.size() + 1, 0);
    auto check = [&](std::size_t k, std::size_t from, std::size_t stop) noexcept {
        try {
            ListScan scan(text);
            const bool last = stop == ListScan::kNoStop;
            const auto part = k == 0 ? scan.first_part(from, stop, found[k]) : scan.next_part(from, stop, found[k]);
            taken[k] = last ? part == ListScan::Part::Closed && scan.at_end() : part == ListScan::Part::Stopped;
        } catch (...) {
            taken[k] = 0;
        }
    };
    std::vector<std::thread> running;
    // Stretches no thread could be had for, checked here at the end.
    struct Stretch {
        std::size_t k, from, stop;
    };
    std::vector<Stretch> left;
    std::size_t stretches = 0;
    {
        ScopeGuard joined([&] {
            for (auto& thread : running) thread.join();
        });
        std::size_t from = open;
        auto start = [&](std::size_t end) {
            const std::size_t k = stretches++;
            try {
                running.emplace_back(check, k, from, end);
            } catch (const std::system_error&) {
                left.push_back({k, from, end});
            }
            from = end;
        };
        element_ends(text, open, targets, start);
        if (stretches == 0) return std::nullopt;
        const std::size_t last = stretches++;
        check(last, from, ListScan::kNoStop);
        for (const Stretch& stretch : left) check(stretch.k, stretch.from, stretch.stop);
    }
    if (std::find(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(stretches), 0) !=
        taken.begin() + static_cast<std::ptrdiff_t>(stretches))
        return std::nullopt;
    std::size_t count = 0;
    for (std::size_t k = 0; k < stretches; ++k) count += found[k].size();
    std::vector<JsonList::Element> elements;
    elements.reserve(count);
    for (std::size_t k = 0; k < stretches; ++k) std::move(found[k].begin(), found[k].end(), std::back_inserter(elements));
    return elements;
}

// The strict check of the whole text, in stretches when it is long.
bool check_list(std::string_view text, std::vector<JsonList::Element>& elements, bool& is_list) {
    if (text.size() >= kSplitListBytes) {
        if (auto checked = check_in_stretches(text)) {
            elements = std::move(*checked);
            is_list = true;
            return true;
        }
    }
    return ListScan(text).run(elements, is_list);
}

}  // namespace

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

std::expected<JsonList, std::string> read_json_list(std::string& text) {
    JsonList list;
    if (check_list(text, list.m_elements, list.m_is_list)) {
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

}  // namespace qv
