// JSON text in and out. Values are Boost.JSON values, which keep object
// members in insertion order; text is always written by our own writer so
// that equal values give equal bytes on every computer.
#pragma once

#include <boost/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qv {

namespace json = boost::json;

enum class JsonStyle {
    Compact,   // no white space at all
    Indented,  // two spaces per level, one member per line
};

// Nesting deeper than this does not parse.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Writes `value` as JSON. Integers and floats stay apart (a whole float is
// "1.0"), floats are the shortest text that reads back to the same double,
// non-finite floats become null. Only the escapes JSON requires are used:
// quote, backslash and control characters.
[[nodiscard]] std::string write_json(const json::value& value, JsonStyle style = JsonStyle::Compact);
void append_json(std::string& out, const json::value& value, JsonStyle style = JsonStyle::Compact);

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Parses one JSON value surrounded by optional white space. Refuses invalid
// UTF-8, comments, trailing commas, trailing garbage and nesting beyond
// kJsonMaxDepth. Floats are read with correct rounding.
[[nodiscard]] std::expected<json::value, std::string> parse_json(std::string_view text);
// The same, with the value's memory from `storage` (a monotonic resource
// makes many small parses cheap).
[[nodiscard]] std::expected<json::value, std::string> parse_json(std::string_view text, json::storage_ptr storage);

// The same, and a key that appears twice in one object is an error too.
[[nodiscard]] std::expected<json::value, std::string> parse_json_unique_keys(std::string_view text);

// Whether one object anywhere in the text gives a key twice, which the
// value parser would quietly fold into one.
[[nodiscard]] bool has_duplicate_key(std::string_view text);

// The shortest text that reads back to `number`, as the writer puts it.
[[nodiscard]] std::string format_json_double(double number);
void append_json_double(std::string& out, double number);

}  // namespace qv
