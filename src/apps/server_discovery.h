// Discovery of the user's MCP servers: the servers the user set up in
// Claude (its settings, its plugins and its web connectors), Codex and
// Gemini, read from those apps' own files (never written), each as one
// `McpServer` that says whether this program can use it and, if not, why.
#pragma once

#include "core/tool_servers.h"
#include "util/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class Hub;

// The label and name prefix of Claude's web app, whose connectors Claude
// lists in `claudeAiMcpEverConnected` as "claude.ai {name}".
inline constexpr std::string_view kClaudeWebApp = "claude.ai";

// The file's single JSON value, without a leading UTF-8 byte-order mark;
// null when the file is missing, unreadable, not a regular file (a FIFO is
// never waited on), over 256 MB or not one JSON value.
[[nodiscard]] json::value read_settings_json(const std::filesystem::path& path);

using ServerSettings = std::pair<std::string, json::object>;

// The entries of a settings value: the members of its `mcpServers` object,
// or else of the value itself, whose value is an object with a text
// `command`, `url`, `httpUrl` or `type`, in order.
[[nodiscard]] std::vector<ServerSettings> parse_mcp_servers(const json::value& value);

// One server from its settings; `install` is a Claude plugin's install
// folder, which its settings may name as ${CLAUDE_PLUGIN_ROOT}.
[[nodiscard]] McpServer server_entry(const std::string& name, const json::object& settings, std::string_view from,
                                     const std::optional<std::filesystem::path>& install);

// The text members of an object as (name, expanded value); anything but an
// object gives nothing.
[[nodiscard]] TextPairs read_text_pairs(const json::value& value, const TextPairs& extra);

// `text` with each ${NAME} and ${NAME:-default} replaced by NAME's value in
// `extra`, else in the environment (when it is valid UTF-8, even empty),
// else by the default, else by nothing. The result is not searched again.
[[nodiscard]] std::string expand_env_vars(std::string_view text, const TextPairs& extra);

// Every server the apps' settings under `home` name, in the order Claude,
// its plugins, its web connectors, Codex, Gemini, each name (in full Unicode
// lower case) once, the first find kept. An empty `home` leaves the file
// names relative. Never fails: what cannot be read gives nothing.
[[nodiscard]] std::vector<McpServer> find_config_servers(const std::filesystem::path& home);

// find_config_servers, then the Hub's list replaced whole.
void config_servers(Hub& hub, const std::filesystem::path& home);

}  // namespace qv
