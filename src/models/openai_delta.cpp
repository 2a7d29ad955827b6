#include "models/openai_delta.h"

#include "util/json_ondemand.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qv {

namespace {

// Deeper members are rare in a delta: the ordinary parser takes them.
constexpr int kMaxDepth = 16;

// The first quote or backslash from `at` on, inside a string of the
// padded copy that the in-place reader reads, so that whole words past the
// closing quote may be read.
const char* quote_or_escape(const char* at) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    for (;; at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        const std::uint64_t quotes = word ^ (kOnes * '"'), escapes = word ^ (kOnes * '\\');
        // The lowest byte flagged is the first zero byte of either word.
        const std::uint64_t found = ((quotes - kOnes) & ~quotes & kHighs) | ((escapes - kOnes) & ~escapes & kHighs);
        if (found) return at + std::countr_zero(found) / 8;
    }
}

// A key as written; nothing when it holds an escape, which the ordinary
// parser then reads.
std::optional<std::string_view> plain_key(const ondemand::field& field) {
    const char* start = field.key().raw();
    const char* end = quote_or_escape(start);
    if (*end != '"') return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

// Whether `value` is well-formed JSON, read to its end. False too where
// this reader could differ from the ordinary parser (a float that is not
// finite), so that the ordinary parser decides.
bool read_whole(ondemand::value value, int depth) {
    if (depth > kMaxDepth) return false;
    ondemand::json_type type;
    if (value.type().get(type)) return false;
    switch (type) {
    case ondemand::json_type::object: {
        ondemand::object object;
        if (value.get_object().get(object)) return false;
        for (auto result : object) {
            ondemand::field field;
            if (std::move(result).get(field) || !plain_key(field) || !read_whole(field.value(), depth + 1))
                return false;
        }
        return true;
    }
    case ondemand::json_type::array: {
        ondemand::array array;
        if (value.get_array().get(array)) return false;
        for (auto element : array) {
            ondemand::value inner;
            if (std::move(element).get(inner) || !read_whole(inner, depth + 1)) return false;
        }
        return true;
    }
    case ondemand::json_type::string: {
        // Without an escape the text needs no unescaping to be known good:
        // its bytes were checked already.
        if (*quote_or_escape(value.raw_json_token().data() + 1) == '"') {
            ondemand::raw_json_string raw;
            return !value.get_raw_json_string().get(raw);
        }
        std::string_view text;
        return !value.get_string().get(text);
    }
    case ondemand::json_type::number: {
        ondemand::number number;
        if (value.get_number().get(number)) return false;
        return !number.is_double() || std::isfinite(number.get_double());
    }
    case ondemand::json_type::boolean: {
        bool flag = false;
        return !value.get_bool().get(flag);
    }
    case ondemand::json_type::null: {
        bool null = false;
        return !value.is_null().get(null) && null;
    }
    }
    return false;
}

}  // namespace

std::optional<std::string_view> openai_text_delta(std::string_view data) {
    ondemand::document document;
    if (read_json_in_place(data).get(document)) return std::nullopt;
    ondemand::object top;
    if (document.get_object().get(top)) return std::nullopt;
    bool typed = false;
    std::optional<std::string_view> delta;
    for (auto result : top) {
        ondemand::field field;
        if (std::move(result).get(field)) return std::nullopt;
        const auto key = plain_key(field);
        if (!key) return std::nullopt;
        // Of a key given twice the ordinary parser keeps one, and which one
        // is its business.
        if (*key == "type") {
            std::string_view type;
            if (typed || field.value().get_string().get(type) || type != "response.output_text.delta")
                return std::nullopt;
            typed = true;
        } else if (*key == "delta") {
            std::string_view text;
            if (delta || field.value().get_string().get(text)) return std::nullopt;
            delta = text;
        } else if (*key == "response" || !read_whole(field.value(), 1)) {
            return std::nullopt;
        }
    }
    if (!typed || !delta || !json_read_to_end(document)) return std::nullopt;
    return delta;
}

}  // namespace qv
