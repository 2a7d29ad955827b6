#include "util/json_list.h"

#include "util/bug.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <sys/mman.h>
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
// A long list is cut into pieces about this long, several for each thread,
// so that a thread kept waiting by a busy machine holds back little.
constexpr std::size_t kListPieceBytes = 512 * 1024;
constexpr std::size_t kPiecesPerChecker = 4;
// A piece is read in steps this long, each walked through while it is fresh.
constexpr std::size_t kFillStepBytes = 64 * 1024;
constexpr std::size_t kBlockBytes = 64;
constexpr std::uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;
constexpr std::size_t kNoEnd = std::string_view::npos;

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


// Where a walk through the blocks of a text stands.
struct BlockState {
    std::uint64_t escaped_next = 0;  // the first byte of the next block follows an odd backslash
    std::uint64_t in_string = 0;     // all ones while a string runs on into the next block
};

// One block's brackets, and the bytes inside strings.
struct BlockMarks {
    std::uint64_t opens = 0;
    std::uint64_t closes = 0;
    std::uint64_t strings = 0;
};

// The block at `at`, spaces in place of what lies at or past `end`.
const char* block_at(std::string_view text, std::size_t at, std::size_t end, char (&padded)[kBlockBytes]) {
    if (end - at >= kBlockBytes) return text.data() + at;
    std::memset(padded, ' ', kBlockBytes);
    std::memcpy(padded, text.data() + at, end - at);
    return padded;
}

template <BlockBits (*Bits)(const char*), std::uint64_t (*Parity)(std::uint64_t)>
[[gnu::always_inline]] inline BlockMarks walk_block(const char* block, BlockState& state) {
    const BlockBits bits = Bits(block);
    std::uint64_t escaped = state.escaped_next;
    state.escaped_next = 0;
    if (bits.backslashes != 0) {
        // Runs of backslashes: every second byte from a run's start is escaped.
        const std::uint64_t starts = bits.backslashes & ~escaped;
        const std::uint64_t codes = (((starts << 1) | kOddBits) - starts) ^ kOddBits;
        escaped = codes ^ (bits.backslashes | escaped);
        state.escaped_next = (codes & bits.backslashes) >> 63;
    }
    const std::uint64_t strings = Parity(bits.quotes & ~escaped) ^ state.in_string;
    state.in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(strings) >> 63);
    return {bits.opens, bits.closes, strings};
}

// What a stretch of text does to the walk, without checking anything.
struct StretchSums {
    BlockState state;  // where the walk stands at its end, had it begun outside a string
    // The change of depth when it begins outside [0] or inside [1] a string.
    std::int64_t depth[2] = {0, 0};
    // It holds an odd number of quotes that are not escaped.
    bool flips_string() const { return state.in_string != 0; }
};

// Adds the blocks from `begin` to `end` to the sums, the walk going on from where it stands.
template <BlockBits (*Bits)(const char*), std::uint64_t (*Parity)(std::uint64_t)>
[[gnu::always_inline]] inline void add_stretch(std::string_view text, std::size_t begin, std::size_t end,
                                               StretchSums& sums) {
    char padded[kBlockBytes];
    for (std::size_t at = begin; at < end; at += kBlockBytes) {
        const BlockMarks marks = walk_block<Bits, Parity>(block_at(text, at, end, padded), sums.state);
        sums.depth[0] += std::popcount(marks.opens & ~marks.strings) - std::popcount(marks.closes & ~marks.strings);
        sums.depth[1] += std::popcount(marks.opens & marks.strings) - std::popcount(marks.closes & marks.strings);
    }
}

// The end of the first of the root list's elements that are objects or
// lists to end past `begin` and at most at `end`, walking from `state` and
// `depth` at `begin`; none when the root list closes first. A wrong guess
// costs only time, as each stretch is then checked as the whole text is.
template <BlockBits (*Bits)(const char*), std::uint64_t (*Parity)(std::uint64_t)>
[[gnu::always_inline]] inline std::size_t first_element_end(std::string_view text, std::size_t begin,
                                                            std::size_t end, BlockState state, std::int64_t depth) {
    char padded[kBlockBytes];
    for (std::size_t at = begin; at < end && depth > 0; at += kBlockBytes) {
        const BlockMarks marks = walk_block<Bits, Parity>(block_at(text, at, end, padded), state);
        const std::uint64_t opens = marks.opens & ~marks.strings;
        const std::uint64_t closes = marks.closes & ~marks.strings;
        if (depth - std::popcount(closes) > 1) {
            depth += std::popcount(opens) - std::popcount(closes);
            continue;
        }
        for (std::uint64_t bits = opens | closes; bits != 0; bits &= bits - 1) {
            const int bit = std::countr_zero(bits);
            if ((opens >> bit) & 1) {
                ++depth;
            } else if (--depth <= 1) {
                return depth == 1 ? at + static_cast<std::size_t>(bit) + 1 : kNoEnd;
            }
        }
    }
    return kNoEnd;
}

void add_stretch_plain(std::string_view text, std::size_t begin, std::size_t end, StretchSums& sums) {
    add_stretch<block_bits, prefix_parity>(text, begin, end, sums);
}

std::size_t first_element_end_plain(std::string_view text, std::size_t begin, std::size_t end, BlockState state,
                                    std::int64_t depth) {
    return first_element_end<block_bits, prefix_parity>(text, begin, end, state, depth);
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

// Flattened, so that the block's bits are found inline.
[[gnu::target("avx2,pclmul,popcnt"), gnu::flatten]] void add_stretch_avx2(std::string_view text, std::size_t begin,
                                                                            std::size_t end, StretchSums& sums) {
    add_stretch<block_bits_avx2, prefix_parity_clmul>(text, begin, end, sums);
}

[[gnu::target("avx2,pclmul,popcnt"), gnu::flatten]] std::size_t first_element_end_avx2(std::string_view text, std::size_t begin,
                                                                           std::size_t end, BlockState state,
                                                                           std::int64_t depth) {
    return first_element_end<block_bits_avx2, prefix_parity_clmul>(text, begin, end, state, depth);
}

bool has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
               __builtin_cpu_supports("popcnt");
    }();
    return has;
}

void add_to_sums(std::string_view text, std::size_t begin, std::size_t end, StretchSums& sums) {
    if (has_avx2()) add_stretch_avx2(text, begin, end, sums);
    else add_stretch_plain(text, begin, end, sums);
}

std::size_t end_of_first_element(std::string_view text, std::size_t begin, std::size_t end, BlockState state,
                                 std::int64_t depth) {
    return has_avx2() ? first_element_end_avx2(text, begin, end, state, depth)
                      : first_element_end_plain(text, begin, end, state, depth);
}
#else
void add_to_sums(std::string_view text, std::size_t begin, std::size_t end, StretchSums& sums) {
    add_stretch_plain(text, begin, end, sums);
}

std::size_t end_of_first_element(std::string_view text, std::size_t begin, std::size_t end, BlockState state,
                                 std::int64_t depth) {
    return first_element_end_plain(text, begin, end, state, depth);
}
#endif

// Whether the byte at `at` follows an odd run of backslashes.
std::uint64_t follows_odd_backslashes(std::string_view text, std::size_t at) {
    std::size_t run = 0;
    while (run < at && text[at - 1 - run] == '\\') ++run;
    return run % 2;
}

StretchSums sum_of_stretch(std::string_view text, std::size_t begin, std::size_t end) {
    StretchSums sums{.state = {.escaped_next = follows_odd_backslashes(text, begin)}};
    add_to_sums(text, begin, end, sums);
    return sums;
}

// Where the root list's '[' is, or the end.
std::size_t list_open(std::string_view text) {
    std::size_t open = 0;
    while (open < text.size() && is_white(text[open])) ++open;
    return open;
}

// Where a long list's piece begins, but for the first, which begins after the '['.
std::size_t piece_start(std::size_t size, std::size_t pieces, std::size_t k) {
    return k == pieces ? size : size / pieces * k;
}

// Threads kept for the checks of long lists, so that a read starts none.
// The caller works too, so a task waits for no thread that is busy elsewhere.
// The program's end stops and joins them (stop_list_checkers, else the
// static's destructor); a read after that does all its work itself.
class ListWorkers {
public:
    // Runs task(k) for every k below `count` and returns when all are done;
    // the task must not throw.
    static void run_all(std::size_t count, const std::function<void(std::size_t)>& task) {
        Pool pool = s_pool.load();
        if (pool == Pool::None) s_pool.compare_exchange_strong(pool, Pool::Built);
        if (pool == Pool::Stopped) {
            for (std::size_t k = 0; k < count; ++k) task(k);
            return;
        }
        shared().run(count, task);
    }

    // Builds no pool where no long list was read.
    static void stop_all() {
        if (s_pool.exchange(Pool::Stopped) == Pool::Built) shared().stop();
    }

    // Pieces a long list of `size` bytes is cut into.
    static std::size_t pieces_of(std::size_t size) {
        return std::clamp<std::size_t>(size / kListPieceBytes, 2, kPiecesPerChecker * list_checkers());
    }

    static std::size_t list_checkers() {
        static const std::size_t checkers =
            std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostListCheckers);
        return checkers;
    }

    ~ListWorkers() { stop(); }

private:
    struct Job {
        const std::function<void(std::size_t)>* task;
        std::size_t count;
        std::size_t next = 0;
        std::size_t finished = 0;
    };

    static ListWorkers& shared() {
        static ListWorkers workers(list_checkers() - 1);
        return workers;
    }

    explicit ListWorkers(std::size_t threads) {
        for (std::size_t k = 0; k < threads; ++k) {
            try {
                m_threads.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;  // the callers do the work
            }
        }
    }

    void run(std::size_t count, const std::function<void(std::size_t)>& task) {
        if (count == 0) return;
        Job job{.task = &task, .count = count};
        std::unique_lock lock(m_lock);
        m_jobs.push_back(&job);
        m_wake.notify_all();
        while (work_on(job, lock)) {
        }
        m_done.wait(lock, [&] { return job.finished == job.count; });
        std::erase(m_jobs, &job);
    }

    // Ends the threads once the jobs begun are taken; their callers finish them.
    void stop() {
        {
            std::lock_guard lock(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads) {
            if (thread.joinable()) thread.join();
        }
        m_threads.clear();
    }

    // Takes the job's next task and runs it without the lock; false when none is left.
    bool work_on(Job& job, std::unique_lock<std::mutex>& lock) {
        if (job.next >= job.count) return false;
        const std::size_t k = job.next++;
        lock.unlock();
        (*job.task)(k);
        lock.lock();
        if (++job.finished == job.count) m_done.notify_all();
        return true;
    }

    void serve() {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [&] {
                return m_stopping ||
                       std::any_of(m_jobs.begin(), m_jobs.end(), [](Job* job) { return job->next < job->count; });
            });
            if (m_stopping) return;
            for (Job* job : m_jobs) {
                if (work_on(*job, lock)) break;
            }
        }
    }

    // Built: a read has begun to use the pool, so stop_all stops it.
    enum class Pool { None, Built, Stopped };
    static inline std::atomic<Pool> s_pool{Pool::None};
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::vector<Job*> m_jobs;  // each stays until its caller has seen it finished
};

// The root list checked in stretches at once, each ending where the next
// begins. The text is cut into pieces; a walk through each (without
// checking anything) gives what it does to the depth and to being inside a
// string, from which the state at each piece's start follows, and so the
// first element to end in each piece. The stretches between those ends are
// then checked; the list is taken when each ends where the next begins and
// the last one ends the text; otherwise the check of the whole decides.
class ListStretches {
public:
    // `walked`, when given, holds each piece's sums as walked while the
    // text came in, each begun as if its first byte were not escaped.
    explicit ListStretches(std::string_view text, const std::vector<StretchSums>* walked = nullptr)
        : m_text(text), m_walked(walked) {}

    std::optional<std::vector<JsonList::Element>> run() {
        const std::size_t open = list_open(m_text);
        const std::size_t pieces = ListWorkers::pieces_of(m_text.size());
        if (open >= m_text.size() || m_text[open] != '[' || ListWorkers::list_checkers() < 2) return std::nullopt;
        std::vector<std::size_t> starts{open + 1};
        for (std::size_t k = 1; k <= pieces; ++k) starts.push_back(piece_start(m_text.size(), pieces, k));
        if (starts[0] >= starts[1]) return std::nullopt;

        // What each piece but the last does to the walk.
        std::vector<StretchSums> sums(pieces - 1);
        std::vector<std::size_t> unwalked;
        for (std::size_t k = 0; k + 1 < pieces; ++k) {
            if (m_walked && m_walked->size() == pieces && !follows_odd_backslashes(m_text, starts[k]))
                sums[k] = (*m_walked)[k];
            else
                unwalked.push_back(k);
        }
        ListWorkers::run_all(unwalked.size(), [&](std::size_t at) {
            const std::size_t k = unwalked[at];
            sums[k] = sum_of_stretch(m_text, starts[k], starts[k + 1]);
        });
        std::vector<bool> in_string(pieces, false);
        std::vector<std::int64_t> depth(pieces, 1);
        for (std::size_t k = 0; k + 1 < pieces; ++k) {
            in_string[k + 1] = in_string[k] != sums[k].flips_string();
            depth[k + 1] = depth[k] + sums[k].depth[in_string[k] ? 1 : 0];
        }

        // The first element to end in each piece but the first.
        std::vector<std::size_t> ends(pieces, kNoEnd);
        ListWorkers::run_all(pieces - 1, [&](std::size_t k) {
            const std::size_t piece = k + 1;
            const BlockState state{.escaped_next = follows_odd_backslashes(m_text, starts[piece]),
                                   .in_string = in_string[piece] ? ~std::uint64_t{0} : 0};
            ends[piece] = end_of_first_element(m_text, starts[piece], starts[piece + 1], state, depth[piece]);
        });
        std::vector<Stretch> stretches;
        std::size_t from = open;
        for (std::size_t end : ends) {
            if (end == kNoEnd) continue;
            stretches.push_back({from, end});
            from = end;
        }
        if (stretches.empty()) return std::nullopt;
        stretches.push_back({from, ListScan::kNoStop});

        std::vector<std::vector<JsonList::Element>> found(stretches.size());
        std::vector<char> taken(stretches.size(), 0);
        ListWorkers::run_all(stretches.size(), [&](std::size_t k) {
            taken[k] = check(k == 0, stretches[k], found[k]);
        });
        if (std::find(taken.begin(), taken.end(), 0) != taken.end()) return std::nullopt;
        std::size_t count = 0;
        for (const auto& part : found) count += part.size();
        std::vector<JsonList::Element> elements;
        elements.reserve(count);
        for (auto& part : found) std::move(part.begin(), part.end(), std::back_inserter(elements));
        return elements;
    }

private:
    struct Stretch {
        std::size_t from, stop;
    };

    bool check(bool first, const Stretch& stretch, std::vector<JsonList::Element>& found) const noexcept {
        try {
            ListScan scan(m_text);
            const auto part = first ? scan.first_part(stretch.from, stretch.stop, found)
                                    : scan.next_part(stretch.from, stretch.stop, found);
            return stretch.stop == ListScan::kNoStop ? part == ListScan::Part::Closed && scan.at_end()
                                                     : part == ListScan::Part::Stopped;
        } catch (...) {
            // The whole list is checked instead, which reports what it cannot take.
            report_bug("checking a stretch of a long list", std::current_exception());
            return false;
        }
    }

    std::string_view m_text;
    const std::vector<StretchSums>* m_walked;
};

}  // namespace

void stop_list_checkers() { ListWorkers::stop_all(); }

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
    if (text.size() >= kSplitListBytes) checked = ListStretches(text).run();
    return JsonList::read(text, std::move(checked));
}

// What a reader walked through while it was filled.
struct JsonListReader::Walk {
    std::vector<StretchSums> pieces;
};

JsonListReader::JsonListReader(std::size_t size) {
    // Every byte is read into place before it is looked at.
    m_text.resize_and_overwrite(size, [](char*, std::size_t room) { return room; });
}

JsonListReader::~JsonListReader() = default;

JsonListReader::Fill JsonListReader::fill(const ReadAt& read_at) {
    const std::size_t size = m_text.size();
    const std::size_t parts = size >= kSplitListBytes ? ListWorkers::pieces_of(size) : 1;
    std::vector<Fill> outcomes(parts, Fill::Full);
    auto walk = std::make_unique<Walk>();
    walk->pieces.resize(parts);
    const std::string_view text(m_text);
    // Each part is walked through while it is fresh, but the first, whose
    // walk begins after the list's '['.
    auto read_part = [&](std::size_t k) {
        const std::size_t begin = piece_start(size, parts, k);
        const std::size_t end = piece_start(size, parts, k + 1);
        StretchSums& sums = walk->pieces[k];
        std::size_t walked = begin;
        for (std::size_t at = begin; at < end;) {
            const std::ptrdiff_t got = read_at(m_text.data() + at, std::min(kFillStepBytes, end - at), at);
            if (got <= 0) {
                outcomes[k] = got < 0 ? Fill::Failed : Fill::Short;
                return;
            }
            at += static_cast<std::size_t>(got);
            if (k == 0) continue;
            const std::size_t whole = at == end ? end : at - (at - begin) % kBlockBytes;
            add_to_sums(text, walked, whole, sums);
            walked = whole;
        }
        if (k == 0 && parts > 1) {
            const std::size_t open = list_open(text.substr(0, end));
            if (open < end) add_to_sums(text, open + 1, end, sums);
        }
    };
    if (parts == 1) read_part(0);
    else ListWorkers::run_all(parts, read_part);
    if (std::find(outcomes.begin(), outcomes.end(), Fill::Failed) != outcomes.end()) return Fill::Failed;
    if (std::find(outcomes.begin(), outcomes.end(), Fill::Short) != outcomes.end()) return Fill::Short;
    if (parts > 1) m_walk = std::move(walk);
    return Fill::Full;
}

std::expected<JsonList, std::string> JsonListReader::finish(std::string& text) {
    text = std::move(m_text);
    if (!m_walk || text.size() < kSplitListBytes) return read_json_list(text);
    auto checked = ListStretches(text, &m_walk->pieces).run();
    m_walk.reset();
    return JsonList::read(text, std::move(checked));
}

void JsonListReader::abandon(std::string& text, std::size_t bytes) {
    m_walk.reset();
    text = std::move(m_text);
    text.resize(bytes);
}

}  // namespace qv
