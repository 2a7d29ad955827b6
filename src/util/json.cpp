/*
 * Turns Boost.JSON values into text and text back into values, with its own writer and its own
 * reading of floats. Writing is one recursion over the value, which passes strings and floats to
 * their own appenders and adds everything to a single string. Parsing runs Boost's basic_parser
 * over a handler: one handler stacks up values and releases the finished one, the other builds
 * nothing and only notes repeated keys. The value parser is kept per thread, so its handler has to
 * be readied before each document and emptied after it.
 */
#include "util/json.h"

#include "util/scope_guard.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

namespace qv {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The first byte at or after `at` that a JSON string must escape (a quote,
// a backslash or a control character), or `size`. Eight bytes are looked at
// a time: most text needs no escape at all.
std::size_t plain_string_run(const char* data, std::size_t size, std::size_t at) {
    // Multiplying by this copies one byte into all eight places: kOnes * '"' is
    // 0x2222222222222222.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // A zero byte minus one borrows and sets its high bit (0x00 becomes 0xFF), while ~word rules
    // out bytes whose high bit was set already. A borrow may also mark the byte above a real hit,
    // so the result tells that there is a hit, not where.
    const auto has_zero = [](std::uint64_t word) { return (word - kOnes) & ~word & kHighs; };
    while (at + 8 <= size) {
        std::uint64_t word;
        // Copied because data + at need not be aligned for a 64-bit read. Byte order is of no
        // matter, as the word is only asked whether it holds a hit.
        std::memcpy(&word, data + at, sizeof word);
        // A byte below 0x20, or equal to '"' or '\\'.
        const std::uint64_t special =
            ((word - kOnes * 0x20) & ~word & kHighs) | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
        // `at` stays at the start of this block, and the loop below finds the exact byte.
        if (special) break;
        at += 8;
    }
    // Also takes the last bytes, when fewer than eight are left. Bytes from 0x80 up count as
    // plain, so UTF-8 text is written unescaped.
    for (; at < size; ++at) {
        const auto c = static_cast<unsigned char>(data[at]);
        if (c < 0x20 || c == '"' || c == '\\') return at;
    }
    return size;
}

void append_indent(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void append_value(std::string& out, const json::value& value, JsonStyle style, int level) {
    switch (value.kind()) {
    case json::kind::null:
        out += "null";
        return;
    case json::kind::bool_:
        out += value.get_bool() ? "true" : "false";
        return;
    case json::kind::int64: {
        // The longest value, -9223372036854775808, takes 20 characters, so to_chars can't run out
        // of room and its error isn't looked at.
        char buffer[24];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, value.get_int64()).ptr;
        out.append(buffer, end);
        return;
    }
    case json::kind::uint64: {
        char buffer[24];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, value.get_uint64()).ptr;
        out.append(buffer, end);
        return;
    }
    case json::kind::double_:
        append_json_double(out, value.get_double());
        return;
    case json::kind::string:
        append_json_string(out, value.get_string());
        return;
    case json::kind::array: {
        const auto& array = value.get_array();
        out.push_back('[');
        bool first = true;
        for (const auto& element : array) {
            if (!first) out.push_back(',');
            first = false;
            // The line break comes before each element and after the comma, so no line ends in a
            // space.
            if (style == JsonStyle::Indented) append_indent(out, level + 1);
            append_value(out, element, style, level + 1);
        }
        // Puts the closing bracket on its own line at the parent's level; an empty array stays
        // "[]" in both styles.
        if (style == JsonStyle::Indented && !array.empty()) append_indent(out, level);
        out.push_back(']');
        return;
    }
    case json::kind::object: {
        const auto& object = value.get_object();
        out.push_back('{');
        bool first = true;
        for (const auto& member : object) {
            if (!first) out.push_back(',');
            first = false;
            if (style == JsonStyle::Indented) append_indent(out, level + 1);
            append_json_string(out, member.key());
            if (style == JsonStyle::Indented) out += ": ";
            else out.push_back(':');
            append_value(out, member.value(), style, level + 1);
        }
        if (style == JsonStyle::Indented && !object.empty()) append_indent(out, level);
        out.push_back('}');
        return;
    }
    }
}

// Builds values like Boost's own parser, except that floats are read from
// their text with std::from_chars, which rounds correctly.
class ValueHandler {
public:
    // With `unique_keys`, a key that repeats within one object fails the parse.
    ValueHandler() = default;

    // Readies the handler for one document.
    void begin(json::storage_ptr storage, bool unique_keys) {
        // Only kept here: the stack takes it over in on_document_begin, so this must run before
        // the parser is fed.
        m_storage = std::move(storage);
        m_unique_keys = unique_keys;
    }
    // Lets go of the document's storage, keeping the memory of the stacks.
    void end() {
        // A failed parse can stop inside a number, a key or an open object. Whatever is left is
        // dropped here, or it would run into the next document this thread parses.
        m_stack.reset();
        m_storage = {};
        m_number.clear();
        m_key.clear();
        m_keys.clear();
    }

    // basic_parser requires these four limits of its handler; the largest size_t means no limit in
    // practice.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    json::value release() { return m_stack.release(); }

    bool on_document_begin(boost::system::error_code&) {
        m_stack.reset(m_storage);
        return true;
    }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        // Replaces the top n values of the stack with one array, which is why the start of an
        // array needs no step: [1,2] pushes 1, then 2, then joins the two.
        m_stack.push_array(n);
        return true;
    }
    bool on_object_begin(boost::system::error_code&) {
        // Each open object has its own set, so {"a":{"a":1}} is accepted: the two keys belong to
        // different objects.
        if (m_unique_keys) m_keys.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        if (m_unique_keys) m_keys.pop_back();
        m_stack.push_object(n);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
        // The parser may hand over a string in several parts; the stack holds them until
        // push_string adds the last one.
        m_stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
        m_stack.push_string(s);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
        // Gathered a second time here, since the set needs the whole key and on_key gets only its
        // last part.
        if (m_unique_keys) m_key.append(s.data(), s.size());
        m_stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (m_unique_keys) {
            m_key.append(s.data(), s.size());
            const bool fresh = m_keys.back().insert(std::move(m_key)).second;
            // A moved-from string has no promised content, so it is emptied before the next key is
            // gathered.
            m_key.clear();
            if (!fresh) {
                // Setting the error and returning false stops the parse; the caller sees the same
                // message as for a syntax error.
                ec = json::error::syntax;
                return false;
            }
        }
        m_stack.push_key(s);
        return true;
    }
    bool on_number_part(json::string_view s, boost::system::error_code&) {
        m_number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
        // Boost's integer is already exact, so gathered text is dropped. Left in place, "12" would
        // turn a following 3.5 into 123.5.
        m_number.clear();
        m_stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
        m_number.clear();
        m_stack.push_uint64(u);
        return true;
    }
    // Boost's own double is ignored, and the number is read again from its whole text. Integers
    // too large for 64 bits arrive here too and become floats.
    bool on_double(double, json::string_view s, boost::system::error_code& ec) {
        m_number.append(s.data(), s.size());
        double exact = 0;
        auto [end, err] = std::from_chars(m_number.data(), m_number.data() + m_number.size(), exact);
        // from_chars may stop early, so all the text has to be used up for the number to count.
        bool whole = end == m_number.data() + m_number.size();
        // Out of range also means too small: such a number is the nearest
        // double (zero or subnormal), which strtod gives with correct rounding.
        if (err == std::errc::result_out_of_range && whole) {
            // 1e-400 becomes 0 here and is kept; 1e400 becomes infinity, which the isfinite test
            // below refuses.
            exact = std::strtod(m_number.c_str(), nullptr);
            err = std::errc();
        }
        m_number.clear();
        if (err != std::errc() || !whole || !std::isfinite(exact)) {
            ec = json::error::exponent_overflow;
            return false;
        }
        m_stack.push_double(exact);
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) {
        m_stack.push_bool(b);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        m_stack.push_null();
        return true;
    }
    // basic_parser needs both comment handlers to exist, even though the options refuse comments.
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

private:
    json::storage_ptr m_storage;
    json::value_stack m_stack;
    // Text of the number being read, gathered over its parts.
    std::string m_number;
    bool m_unique_keys = false;
    std::string m_key;
    std::vector<std::set<std::string>> m_keys;  // the keys of each open object
};

std::expected<json::value, std::string> parse_with(std::string_view text, json::storage_ptr storage, bool unique_keys) {
    json::parse_options options;
    // The options reach the parser only when a thread first builds it, so they must be the same
    // for every call. What differs between calls, such as `unique_keys`, goes through begin().
    options.max_depth = kJsonMaxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    // Each thread keeps its parser, whose stacks then need no memory of
    // their own for each of the many small values read one after the other.
    thread_local json::basic_parser<ValueHandler> parser(options);
    // Clears the state of the last parse, which may have ended in an error.
    parser.reset();
    ValueHandler& handler = parser.handler();
    handler.begin(std::move(storage), unique_keys);
    // Runs after the return value has been built, so release() still finds the stack intact, and
    // it covers the error returns as well.
    ScopeGuard done([&] { handler.end(); });
    boost::system::error_code ec;
    // `false` says that no more text follows, so a value cut off at the end is an error rather
    // than a wait for more.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // The parser stops after one complete value: "1 x" leaves the x unused and is refused.
    if (!ec && used != text.size()) ec = json::error::extra_data;
    if (ec) return std::unexpected(ec.message());
    return handler.release();
}

// Finds a key given twice in one object anywhere in the text, which the
// value parser would quietly fold into one.
class DuplicateKeyFinder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool found() const { return m_found; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        m_objects.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        m_objects.pop_back();
        return true;
    }
    bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
        m_key.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
        m_key.append(s.data(), s.size());
        if (!m_objects.back().insert(std::move(m_key)).second) m_found = true;
        m_key.clear();
        return true;
    }
    bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
    bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

private:
    std::vector<std::set<std::string>> m_objects;
    std::string m_key;
    bool m_found = false;
};

}  // namespace

void append_json_double(std::string& out, double number) {
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    if (number == 0) {
        // -0.0 compares equal to 0, so the sign has to be asked for separately to survive a round
        // trip.
        out += std::signbit(number) ? "-0.0" : "0.0";
        return;
    }

    // Shortest round-trip digits in scientific form: "d.ddde+XX".
    char buffer[40];
    // The longest output has a sign, 17 digits, a point and an exponent like e-308: 24 characters,
    // well within the buffer.
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific).ptr;
    const char* at = buffer;
    if (*at == '-') {
        out.push_back('-');
        ++at;
    }
    char digits[24];
    int length = 0;
    // Collects the digits without the point: 12.5 comes as "1.25e+01" and leaves "125" with
    // exponent 1.
    for (; at < end && *at != 'e'; ++at)
        if (*at != '.') digits[length++] = *at;
    int exponent = 0;
    if (at < end) {
        ++at;
        // from_chars takes a minus but not a plus, so the plus is stepped over.
        if (at < end && *at == '+') ++at;
        std::from_chars(at, end, exponent);
    }

    // The value is 0.DIGITS times 10^point.
    const int point = exponent + 1;
    // Zeros needed after the digits to reach the point. 1200 is "1.2e+03": point 4, length 2, so
    // two zeros and "1200.0". A negative count means that digits are left for the fraction.
    const int trailing = point - length;
    const auto count = [](int n) { return static_cast<std::size_t>(n); };
    // Up to 16 places before the point are written out: 1e15 gives "1000000000000000.0", while
    // 1e16 has point 17 and falls to the exponent form.
    if (trailing >= 0 && point <= 16) {
        out.append(digits, count(length));
        out.append(count(trailing), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // The point falls among the digits: "125" with point 2 gives "12.5".
        out.append(digits, count(point));
        out.push_back('.');
        out.append(digits + point, count(length - point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        // 0.00012 is "1.2e-04", so point is -3 and three zeros go before "12". The smallest power
        // written this way is 0.00001, with point -4.
        out.append(count(-point), '0');
        out.append(digits, count(length));
    } else {
        // One digit before the point, and an exponent without plus sign or padding: "1e16",
        // "1.5e-7". The 'e' alone marks it as a float, so no ".0" is added.
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits + 1, count(length - 1));
        }
        out.push_back('e');
        char power[8];
        out.append(power, std::to_chars(power, power + sizeof power, point - 1).ptr);
    }
}

std::string format_json_double(double number) {
    std::string out;
    append_json_double(out, number);
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t run_start = 0;
    std::size_t i = 0;
    for (;;) {
        i = plain_string_run(data, size, i);
        if (i == size) break;
        const auto c = static_cast<unsigned char>(data[i]);
        // Copies the plain run before the special byte in one go; moving run_start past that byte
        // keeps it from being copied raw. For a"b the pieces are a, \" and b.
        out.append(data + run_start, i - run_start);
        run_start = ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0xF]);
        }
    }
    // The run after the last escape, or the whole text when nothing needed one.
    out.append(data + run_start, size - run_start);
    out.push_back('"');
}

void append_json(std::string& out, const json::value& value, JsonStyle style) {
    append_value(out, value, style, 0);
}

std::string write_json(const json::value& value, JsonStyle style) {
    std::string out;
    append_value(out, value, style, 0);
    return out;
}

std::expected<json::value, std::string> parse_json(std::string_view text) {
    return parse_json(text, json::storage_ptr());
}

// The value goes on using `storage` after the return. A memory resource given by plain pointer is
// not owned by it and must outlive the value.
std::expected<json::value, std::string> parse_json(std::string_view text, json::storage_ptr storage) {
    return parse_with(text, std::move(storage), false);
}

std::expected<json::value, std::string> parse_json_unique_keys(std::string_view text) {
    return parse_with(text, json::storage_ptr(), true);
}

bool has_duplicate_key(std::string_view text) {
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    // Built anew for each call, since the finder has no way to clear its flag.
    json::basic_parser<DuplicateKeyFinder> parser(options);
    boost::system::error_code ec;
    // The error is not looked at: the answer covers the text up to where parsing stopped.
    // {"a":1,"a":2 without its closing brace still gives true, and false does not mean that the
    // text is valid.
    parser.write_some(false, text.data(), text.size(), ec);
    return parser.handler().found();
}

}  // namespace qv
