// Typed reads of JSON values, with the error texts that commands show
// ("missing field `role`", "invalid type: null, expected a string").
#pragma once

#include "util/json.h"

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qv {

// How a found value is named in errors: "null", "map", "sequence",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"".
[[nodiscard]] std::string describe_json_value(const json::value& value);

[[nodiscard]] std::string invalid_type_text(const json::value& found, std::string_view expected);
[[nodiscard]] std::string missing_field_text(std::string_view field);

// JsonRead<T>::read(value) reads one T. Specialisations exist for texts,
// booleans, integers, doubles, raw values, optionals (null or absent is none)
// and vectors; records specialise it with read_record below.
template <class T, class = void>
struct JsonRead;

template <class T>
[[nodiscard]] std::expected<T, std::string> read_json(const json::value& value) {
    return JsonRead<T>::read(value);
}

template <>
struct JsonRead<std::string> {
    static constexpr std::string_view expected = "a string";
    static std::expected<std::string, std::string> read(const json::value& value) {
        if (!value.is_string()) return std::unexpected(invalid_type_text(value, expected));
        return std::string(value.get_string());
    }
};

template <>
struct JsonRead<bool> {
    static constexpr std::string_view expected = "a boolean";
    static std::expected<bool, std::string> read(const json::value& value) {
        if (!value.is_bool()) return std::unexpected(invalid_type_text(value, expected));
        return value.get_bool();
    }
};

template <>
struct JsonRead<double> {
    static constexpr std::string_view expected = "f64";
    static std::expected<double, std::string> read(const json::value& value) {
        if (value.is_double()) return value.get_double();
        if (value.is_int64()) return static_cast<double>(value.get_int64());
        if (value.is_uint64()) return static_cast<double>(value.get_uint64());
        return std::unexpected(invalid_type_text(value, expected));
    }
};

template <>
struct JsonRead<json::value> {
    static std::expected<json::value, std::string> read(const json::value& value) { return value; }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else return "integer";
}
[[nodiscard]] std::string invalid_value_text(const json::value& found, std::string_view expected);
}  // namespace detail

// Integers: a float is the wrong type; an integer that does not fit is an
// invalid value ("invalid value: integer `-1`, expected u64").
template <class T>
struct JsonRead<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view expected = detail::integer_name<T>();
    static std::expected<T, std::string> read(const json::value& value) {
        if (value.is_int64()) {
            std::int64_t v = value.get_int64();
            if (std::in_range<T>(v)) return static_cast<T>(v);
            return std::unexpected(detail::invalid_value_text(value, expected));
        }
        if (value.is_uint64()) {
            std::uint64_t v = value.get_uint64();
            if (std::in_range<T>(v)) return static_cast<T>(v);
            return std::unexpected(detail::invalid_value_text(value, expected));
        }
        return std::unexpected(invalid_type_text(value, expected));
    }
};

template <class T>
struct JsonRead<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> read(const json::value& value) {
        if (value.is_null()) return std::optional<T>();
        auto inner = JsonRead<T>::read(value);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
};

template <class T>
struct JsonRead<std::vector<T>> {
    static constexpr std::string_view expected = "a sequence";
    static std::expected<std::vector<T>, std::string> read(const json::value& value) {
        if (!value.is_array()) return std::unexpected(invalid_type_text(value, expected));
        std::vector<T> out;
        out.reserve(value.get_array().size());
        for (const auto& element : value.get_array()) {
            auto item = JsonRead<T>::read(element);
            if (!item) return std::unexpected(std::move(item.error()));
            out.push_back(std::move(*item));
        }
        return out;
    }
};

// Reads a record from an object (members by key, unknown ones skipped) or an
// array (fields in declared order; it may stop after the required fields).
// `visit` is called with a field visitor: visit(reader) must call
// reader.field(name, member, Presence) for each field in declared order.
enum class Presence {
    Required,  // absent: "missing field"
    Optional,  // absent: the member keeps its default
};

class RecordReader {
public:
    RecordReader(const json::value& source, std::string_view record_name) :
        m_source(source), m_record_name(record_name) {}

    template <class T>
    void field(std::string_view name, T& member, Presence presence) {
        ++m_field_count;
        if (presence == Presence::Required) ++m_required_count;
        const json::value* found = nullptr;
        if (m_source.is_object()) {
            found = m_source.get_object().if_contains(name);
        } else {
            const auto& array = m_source.get_array();
            if (m_field_count - 1 < array.size()) found = &array[m_field_count - 1];
        }
        if (!found) {
            if (presence == Presence::Required) m_missing.emplace_back(name);
            return;
        }
        auto read = JsonRead<T>::read(*found);
        if (!read) {
            std::size_t position = m_source.is_object() ? position_of(name) : m_field_count - 1;
            if (!m_error || position < m_error_position) {
                m_error = std::move(read.error());
                m_error_position = position;
            }
            return;
        }
        member = std::move(*read);
    }

    // The first error in the order the source gives its members, then a
    // missing field or a wrong array length.
    [[nodiscard]] std::expected<void, std::string> finish() const;

private:
    std::size_t position_of(std::string_view name) const;

    const json::value& m_source;
    std::string_view m_record_name;
    std::size_t m_field_count = 0;
    std::size_t m_required_count = 0;
    std::vector<std::string> m_missing;
    std::optional<std::string> m_error;
    std::size_t m_error_position = 0;
};

// Reads a whole record: `visit(reader, record)` names its fields.
template <class T, class Visit>
[[nodiscard]] std::expected<T, std::string> read_record(const json::value& value, std::string_view record_name,
                                                        Visit visit) {
    if (!value.is_object() && !value.is_array())
        return std::unexpected(invalid_type_text(value, "struct " + std::string(record_name)));
    T record{};
    RecordReader reader(value, record_name);
    visit(reader, record);
    if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
    return record;
}

}  // namespace qv
