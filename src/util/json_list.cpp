#include "util/json_list.h"

#include <simdjson.h>

#include <bit>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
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
            if (!list(elements)) return false;
        } else {
            is_list = false;
            if (!value(0)) return false;
        }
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

    // The root list, each element's place and id noted.
    bool list(std::vector<JsonList::Element>& elements) {
        ++m_at;
        skip_white();
        if (m_at < m_end && m_text[m_at] == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            JsonList::Element element{.offset = m_at};
            if (m_at < m_end && m_text[m_at] == '{') {
                if (!object(1, &element.id)) return false;
            } else if (!value(0)) {
                return false;
            }
            element.size = m_at - element.offset;
            elements.push_back(std::move(element));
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

    std::string_view m_text;
    std::size_t m_at = 0;
    std::size_t m_end;
};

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

}  // namespace qv
