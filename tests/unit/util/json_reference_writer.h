// The JSON writer as it was before it was made faster, kept as the
// reference the faster one must match byte for byte.
#pragma once

#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::testing {

namespace reference_detail {

constexpr char kHexDigits[] = "0123456789abcdef";

// Both are declared ahead because reference_value calls them before their definitions.
inline void reference_string(std::string& out, std::string_view text);
inline void reference_double(std::string& out, double number);

// The first byte at or after `at` that a JSON string must escape (a quote,
// a backslash or a control character), or `size`. Eight bytes are looked at
// a time: most text needs no escape at all.
inline std::size_t plain_string_run(const char* data, std::size_t size, std::size_t at) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Gives a non-zero word exactly when some byte of `word` is zero. A borrow can also mark the
    // byte above a real zero, so the result says whether there is one, not where.
    const auto has_zero = [](std::uint64_t word) { return (word - kOnes) & ~word & kHighs; };
    while (at + 8 <= size) {
        std::uint64_t word;
        // Copied with memcpy because `data + at` need not be aligned for a 64-bit load. The byte
        // order does not matter, since the tests below only ask yes or no about the whole word.
        std::memcpy(&word, data + at, sizeof word);
        // A byte below 0x20, or equal to '"' or '\\'.
        const std::uint64_t special =
            ((word - kOnes * 0x20) & ~word & kHighs) | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
        // Leaves `at` at the start of the group that holds the special byte; the loop below finds
        // its exact place. That loop also handles the last bytes when fewer than eight are left.
        if (special) break;
        at += 8;
    }
    for (; at < size; ++at) {
        const auto c = static_cast<unsigned char>(data[at]);
        if (c < 0x20 || c == '"' || c == '\\') return at;
    }
    return size;
}

// Two spaces a level, after the line break: level 2 gives a line break and four spaces.
inline void append_indent(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Appends one value and calls itself for nested ones. `level` is the depth of this value: its
// children are indented at level + 1 and its closing bracket at `level`. The recursion goes as
// deep as the value is nested.
inline void reference_value(std::string& out, const json::value& value, JsonStyle style, int level) {
    switch (value.kind()) {
    case json::kind::null:
        out += "null";
        return;
    case json::kind::bool_:
        out += value.get_bool() ? "true" : "false";
        return;
    case json::kind::int64: {
        // The longest 64-bit integers take 20 characters, with the sign counted, so 24 is enough
        // and the error code of to_chars is not looked at.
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
        reference_double(out, value.get_double());
        return;
    case json::kind::string:
        reference_string(out, value.get_string());
        return;
    case json::kind::array: {
        const auto& array = value.get_array();
        out.push_back('[');
        bool first = true;
        for (const auto& element : array) {
            if (!first) out.push_back(',');
            first = false;
            if (style == JsonStyle::Indented) append_indent(out, level + 1);
            reference_value(out, element, style, level + 1);
        }
        // An empty array gets no line break, so it is "[]" in both styles. Objects follow the same
        // rule with "{}".
        if (style == JsonStyle::Indented && !array.empty()) append_indent(out, level);
        out.push_back(']');
        return;
    }
    case json::kind::object: {
        const auto& object = value.get_object();
        out.push_back('{');
        bool first = true;
        // Members are written in the order the object yields them; nothing is sorted here.
        for (const auto& member : object) {
            if (!first) out.push_back(',');
            first = false;
            if (style == JsonStyle::Indented) append_indent(out, level + 1);
            reference_string(out, member.key());
            if (style == JsonStyle::Indented) out += ": ";
            else out.push_back(':');
            reference_value(out, member.value(), style, level + 1);
        }
        if (style == JsonStyle::Indented && !object.empty()) append_indent(out, level);
        out.push_back('}');
        return;
    }
    }
}

inline void reference_double(std::string& out, double number) {
    // JSON has no form for infinity or NaN, so both become null and do not read back as numbers.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    // This comparison also holds for negative zero, so the sign has to be read with signbit.
    if (number == 0) {
        out += std::signbit(number) ? "-0.0" : "0.0";
        return;
    }

    // Shortest round-trip digits in scientific form: "d.ddde+XX".
    char buffer[40];
    // 123.456 comes out as "1.23456e+02". The code below turns that into the digits "123456", a
    // length of 6 and an exponent of 2, which makes `point` 3.
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific).ptr;
    const char* at = buffer;
    if (*at == '-') {
        out.push_back('-');
        ++at;
    }
    // The shortest form of a double has at most 17 significant digits.
    char digits[24];
    int length = 0;
    for (; at < end && *at != 'e'; ++at)
        if (*at != '.') digits[length++] = *at;
    int exponent = 0;
    if (at < end) {
        ++at;
        // from_chars takes a minus sign but no plus sign, so the plus must be skipped or the
        // exponent would stay 0.
        if (at < end && *at == '+') ++at;
        std::from_chars(at, end, exponent);
    }

    // The value is 0.DIGITS times 10^point.
    const int point = exponent + 1;
    // How many zeros stand between the last digit and the decimal point; negative when some digits
    // fall after the point.
    const int trailing = point - length;
    const auto count = [](int n) { return static_cast<std::size_t>(n); };
    // Whole numbers. 1e15 has the digit "1" and point 16, so 15 zeros and ".0" follow. 1e16 has
    // point 17 and falls through to the exponent form.
    if (trailing >= 0 && point <= 16) {
        out.append(digits, count(length));
        out.append(count(trailing), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // The first branch took the cases with length <= point, so at least one digit is left for
        // after the point: "123456" with point 3 gives 123.456.
        out.append(digits, count(point));
        out.push_back('.');
        out.append(digits + point, count(length - point));
    } else if (point > -5 && point <= 0) {
        // 0.00001 has point -4 and gives "0.", four zeros and "1". 0.000001 has point -5 and is
        // written as 1e-6.
        out += "0.";
        out.append(count(-point), '0');
        out.append(digits, count(length));
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits + 1, count(length - 1));
        }
        out.push_back('e');
        char power[8];
        // The power is written anew from the number, so it has no plus sign and no leading zero:
        // "e+17" becomes "e17" and "e-07" becomes "e-7".
        out.append(power, std::to_chars(power, power + sizeof power, point - 1).ptr);
    }
}

// Copies the stretches between escapes whole. Bytes from 0x80 up go through as they are, with no
// check that they form valid UTF-8.
inline void reference_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t run_start = 0;
    std::size_t i = 0;
    for (;;) {
        i = plain_string_run(data, size, i);
        if (i == size) break;
        const auto c = static_cast<unsigned char>(data[i]);
        out.append(data + run_start, i - run_start);
        // Both indexes move past the escaped byte, so the next stretch starts after it and the
        // byte is not also copied raw.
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
    // The stretch after the last escape, or the whole text when nothing needed one.
    out.append(data + run_start, size - run_start);
    out.push_back('"');
}

}  // namespace reference_detail

inline std::string reference_write_json(const json::value& value, JsonStyle style = JsonStyle::Compact) {
    std::string out;
    reference_detail::reference_value(out, value, style, 0);
    return out;
}

}  // namespace qv::testing
