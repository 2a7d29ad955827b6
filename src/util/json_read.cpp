/*
 * Builds the error texts for typed JSON reads and settles which one a record read reports. The
 * text builders name the found value through describe_json_value, so one value is worded alike in
 * each of them. RecordReader::field gathers errors, missing names and field counts while the
 * fields are visited; finish then turns them into one result, so it must run after the last field
 * call.
 */
#include "util/json_read.h"

#include <charconv>

namespace qv {

namespace {

// Strings are shown escaped, the way a debug print would show them.
void append_debug_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u{";
                if (c >= 0x10) out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
                out.push_back('}');
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

// A float as a plain decimal, always with a decimal point.
std::string describe_double(double number) {
    if (std::isnan(number)) return "NaN";
    if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
    // Fixed notation never uses an exponent, so the largest doubles take 309 digits and the
    // smallest over 320 places; 400 bytes hold both.
    char buffer[400];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed).ptr;
    std::string text(buffer, end);
    // 3.0 is written as "3", which would read like an integer in the error.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string describe_json_value(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
    case json::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
    case json::kind::double_: return "floating point `" + describe_double(value.get_double()) + "`";
    case json::kind::string: {
        std::string out = "string ";
        append_debug_string(out, value.get_string());
        return out;
    }
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
    }
    return "value";
}

std::string invalid_type_text(const json::value& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string missing_field_text(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

std::string detail::invalid_value_text(const json::value& found, std::string_view expected) {
    return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

// Walks the members in source order, so field can rank errors by where they stand in the text, not
// by declared order. The source must be an object; an absent name gives the member count.
std::size_t RecordReader::position_of(std::string_view name) const {
    std::size_t position = 0;
    for (const auto& member : m_source.get_object()) {
        if (member.key() == name) return position;
        ++position;
    }
    return position;
}

std::expected<void, std::string> RecordReader::finish() const {
    // A member that failed to read outranks a missing field or a wrong length.
    if (m_error) return std::unexpected(*m_error);
    if (m_source.is_array()) {
        std::size_t length = m_source.get_array().size();
        // With 3 fields, 2 of them required, lengths 2 and 3 pass; length 1 fails here, and the
        // text names all 3.
        if (length < m_required_count)
            return std::unexpected("invalid length " + std::to_string(length) + ", expected struct " +
                                   std::string(m_record_name) + " with " + std::to_string(m_field_count) +
                                   " elements");
        if (length > m_field_count)
            return std::unexpected("invalid length " + std::to_string(length) +
                                   ", expected fewer elements in array");
        return {};
    }
    // Names were added in declared order, so the first one declared is reported.
    if (!m_missing.empty()) return std::unexpected(missing_field_text(m_missing.front()));
    return {};
}

}  // namespace qv
