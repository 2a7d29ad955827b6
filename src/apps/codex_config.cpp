#include "apps/codex_config.h"

#include "util/text.h"

#include <re2/re2.h>

// Failures as values: nothing here throws.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <optional>

namespace qv {

namespace {

// Codex's two escapes inside double quotes; every other backslash stays.
std::string unescape_double_quoted(std::string_view inside) {
    return replaced_all(replaced_all(std::string(inside), "\\\\", "\\"), "\\\"", "\"");
}

std::string_view strip_all(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return text;
}

// White space, then every outer double quote, then every outer single quote.
std::string clean_name(std::string_view part) {
    return std::string(strip_all(strip_all(trim_unicode_whitespace(part), '"'), '\''));
}

// The keys of a header line that is valid TOML, in TOML's own reading
// (blanks around the parts, quoted parts with full stops and escapes); an
// array-of-tables header names no server table and gives none. Not TOML: none.
std::optional<std::vector<std::string>> toml_header_keys(std::string_view line) {
    toml::parse_result parsed = toml::parse(line);
    if (!parsed) return std::nullopt;
    std::vector<std::string> keys;
    const toml::table* table = &parsed.table();
    while (!table->empty()) {
        if (table->size() != 1) return std::vector<std::string>();
        // The iterator owns the pair it hands out, so it must outlive it.
        const auto only = table->begin();
        keys.emplace_back(only->first.str());
        table = only->second.as_table();
        if (!table) return std::vector<std::string>();
    }
    return keys;
}

// The parts of a header line: its keys when it is valid TOML; else each run
// of quoted pieces and other characters up to a full stop outside quotes.
std::vector<std::string> header_parts(std::string_view line) {
    if (auto keys = toml_header_keys(line)) return std::move(*keys);
    const std::string_view inside = line.substr(1, line.size() - 2);
    static const RE2 pattern(R"re(((?:"[^"]*"|'[^']*'|[^.])+))re");
    std::vector<std::string> parts;
    re2::StringPiece rest(inside.data(), inside.size());
    re2::StringPiece match;
    while (RE2::FindAndConsume(&rest, pattern, &match))
        parts.push_back(clean_name(std::string_view(match.data(), match.size())));
    return parts;
}

json::value read_value(std::string_view text) {
    const bool long_enough = text.size() >= 2;
    if (long_enough && text.front() == '"' && text.back() == '"')
        return json::value(unescape_double_quoted(text.substr(1, text.size() - 2)));
    if (long_enough && text.front() == '\'' && text.back() == '\'') return json::value(text.substr(1, text.size() - 2));
    if (long_enough && text.front() == '[' && text.back() == ']') {
        json::array items;
        for (auto& item : toml_array_items(text.substr(1, text.size() - 2))) items.emplace_back(std::move(item));
        return items;
    }
    return json::value(text);
}

}  // namespace

std::vector<std::string> toml_array_items(std::string_view inside) {
    static const RE2 pattern(R"re("((?:[^"\\]|\\.)*)"|'([^']*)')re");
    std::vector<std::string> items;
    re2::StringPiece rest(inside.data(), inside.size());
    re2::StringPiece double_quoted;
    re2::StringPiece single_quoted;
    while (RE2::FindAndConsume(&rest, pattern, &double_quoted, &single_quoted)) {
        if (double_quoted.data() != nullptr)
            items.push_back(unescape_double_quoted(std::string_view(double_quoted.data(), double_quoted.size())));
        else
            items.emplace_back(single_quoted.data(), single_quoted.size());
    }
    return items;
}

std::vector<McpTable> read_mcp_tables(std::string_view text) {
    std::vector<McpTable> tables;
    // The current server table's index; none when no server header stands above.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t current = kNone;
    std::optional<std::string> nested;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_unicode_whitespace(line);
        if (line.empty() || line.starts_with('#')) continue;

        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            const auto parts = header_parts(line);
            current = kNone;
            nested.reset();
            if (parts.size() < 2 || parts[0] != "mcp_servers") continue;
            std::size_t index = 0;
            while (index < tables.size() && tables[index].name != parts[1]) ++index;
            if (index == tables.size()) tables.push_back(McpTable{parts[1], {}});
            current = index;
            if (parts.size() > 2) nested = parts[2];
            continue;
        }

        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || current == kNone) continue;
        std::string key = clean_name(line.substr(0, equals));
        json::value value = read_value(trim_unicode_whitespace(line.substr(equals + 1)));
        json::object& members = tables[current].members;
        if (!nested) {
            members[key] = std::move(value);
            continue;
        }
        // A nested header over a key that an earlier line set to a text or a
        // list turns that member into the nested table.
        json::value& table = members[*nested];
        if (!table.is_object()) table = json::object();
        table.get_object()[key] = std::move(value);
    }
    return tables;
}

std::string server_env_value(const McpTable& table, std::string_view member) {
    const json::value* value = table.members.if_contains(member);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace qv
