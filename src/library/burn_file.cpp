// burn.json, the scan's cache on disk: compact, keys in the map's order.
#include "library/burn.h"

#include "util/json_read.h"

#include <charconv>

namespace qv {

template <>
struct JsonRead<UsageRow> {
    static std::expected<UsageRow, std::string> read(const json::value& value) {
        const auto* items = value.if_array();
        if (!items || items->size() != 5) return std::unexpected(std::string("a usage row is not five numbers"));
        auto id = read_json<std::uint64_t>((*items)[0]);
        auto t = read_json<std::int64_t>((*items)[1]);
        auto fresh = read_json<std::uint64_t>((*items)[2]);
        auto out = read_json<std::uint64_t>((*items)[3]);
        auto again = read_json<std::uint64_t>((*items)[4]);
        if (!id || !t || !fresh || !out || !again) return std::unexpected(std::string("a usage row has a wrong number"));
        return UsageRow{.id = *id, .t = *t, .fresh = *fresh, .out = *out, .again = *again};
    }
};

template <>
struct JsonRead<LimitMark> {
    static std::expected<LimitMark, std::string> read(const json::value& value) {
        const auto* items = value.if_array();
        if (!items || items->size() != 3) return std::unexpected(std::string("a reading is not three numbers"));
        auto t = read_json<std::int64_t>((*items)[0]);
        auto used = read_json<double>((*items)[1]);
        auto resets_at = read_json<std::int64_t>((*items)[2]);
        if (!t || !used || !resets_at) return std::unexpected(std::string("a reading has a wrong number"));
        return LimitMark{.t = *t, .used = *used, .resets_at = *resets_at};
    }
};

template <>
struct JsonRead<Seen> {
    static std::expected<Seen, std::string> read(const json::value& value) {
        return read_record<Seen>(value, "Seen", [](RecordReader& r, Seen& s) {
            r.field("to", s.to, Presence::Required);
            r.field("total", s.total, Presence::Required);
            r.field("rows", s.rows, Presence::Required);
            r.field("marks", s.marks, Presence::Required);
            r.field("head", s.head, Presence::Optional);
        });
    }
};

namespace {

template <class Number>
void append_number(std::string& out, Number number) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out.append(buffer, end);
}

}  // namespace

std::optional<SeenMap> parse_burn_file(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    SeenMap files;
    for (const auto& member : value->get_object()) {
        auto seen = read_json<Seen>(member.value());
        if (!seen) return std::nullopt;
        files.insert_or_assign(std::string(member.key()), std::move(*seen));
    }
    return files;
}

std::string burn_file_text(const SeenMap& files) {
    std::size_t estimate = 2;
    for (const auto& [key, seen] : files) estimate += key.size() + 80 + seen.rows.size() * 64 + seen.marks.size() * 48;
    std::string out;
    out.reserve(estimate);
    out.push_back('{');
    bool first = true;
    for (const auto& [key, seen] : files) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out += ":{\"to\":";
        append_number(out, seen.to);
        out += ",\"total\":";
        append_number(out, seen.total);
        out += ",\"rows\":[";
        for (std::size_t i = 0; i < seen.rows.size(); ++i) {
            const UsageRow& row = seen.rows[i];
            out += i ? ",[" : "[";
            append_number(out, row.id);
            out.push_back(',');
            append_number(out, row.t);
            out.push_back(',');
            append_number(out, row.fresh);
            out.push_back(',');
            append_number(out, row.out);
            out.push_back(',');
            append_number(out, row.again);
            out.push_back(']');
        }
        out += "],\"marks\":[";
        for (std::size_t i = 0; i < seen.marks.size(); ++i) {
            const LimitMark& mark = seen.marks[i];
            out += i ? ",[" : "[";
            append_number(out, mark.t);
            out.push_back(',');
            out += format_json_double(mark.used);
            out.push_back(',');
            append_number(out, mark.resets_at);
            out.push_back(']');
        }
        out += "],\"head\":";
        append_number(out, seen.head);
        out.push_back('}');
    }
    out.push_back('}');
    return out;
}

}  // namespace qv
