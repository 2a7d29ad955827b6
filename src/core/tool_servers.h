// The user's own MCP servers as the scan of their apps' settings finds them,
// and the record of which of a server's tools the user allowed for good
// (`tools_ok` in settings.json).
#pragma once

#include "core/store.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct McpServer {
    std::string name;
    std::string kind;  // "stdio" or "http"
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Lower-case hex SHA-256 of [kind, command, args, url]: it changes when what
// runs or where it is reached changes, not with the name, env or headers.
[[nodiscard]] std::string tools_hash(const McpServer& server);

// The first server whose name equals `name` with white space trimmed, ASCII
// letters compared without regard to case.
[[nodiscard]] std::optional<McpServer> find_tool_server(std::span<const McpServer> servers, std::string_view name);

// Remembers that the user allowed `tool` of `server` for good. Approvals made
// under another hash of the server are dropped.
[[nodiscard]] std::expected<void, std::string> approve_server_tools(Store& store, std::span<const McpServer> servers,
                                                                    std::string_view server, std::string_view tool);

// Remembers that the chat browser `key` may open `host`; a failure to save is dropped.
void update_browser_file(Store& store, std::string_view key, std::string_view host);

}  // namespace qv
