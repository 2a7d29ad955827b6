// The MCP server tables of Codex's config.toml, read line by line. This is
// not a TOML reader: it keeps only the one-line keys under headers of the
// form [mcp_servers.NAME] and [mcp_servers.NAME.TABLE], with texts and lists
// of texts as values, and skips everything else. A header line that is valid
// TOML is read as TOML reads it, so that it names the table Codex sees.
#pragma once

#include "util/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One server table. A member's value is a JSON text, an array of texts, or
// a nested table as an object of texts and arrays of texts in the order its
// keys were first set (so it reads like a JSON settings object).
struct McpTable {
    std::string name;
    json::object members;
};

// The tables in the order their names first appear in a header. Never fails.
[[nodiscard]] std::vector<McpTable> read_mcp_tables(std::string_view text);

// The texts of the quoted items between the brackets of a one-line list;
// whatever stands outside quotes gives nothing.
[[nodiscard]] std::vector<std::string> toml_array_items(std::string_view inside);

// The member's value when it is a text, else the empty text.
[[nodiscard]] std::string server_env_value(const McpTable& table, std::string_view member);

}  // namespace qv
