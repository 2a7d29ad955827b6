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

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// One server found in another app's settings. Only the kinds "stdio" (a
// program spoken to over its standard input and output) and "http"
// (streamable HTTP) can be used here; "old" (an older or unknown transport,
// or settings naming no program and no address), "app" (part of the Codex
// app), "sign-in" (Codex keeps its sign-in) and "cloud" (a connector of
// Claude's web app) always carry a `why`. Fields a kind does not use stay empty.
struct McpServer {
    std::string name;
    // The app whose settings hold it: "Claude", "Claude plugin {name}", ...
    std::string from;
    // Why it cannot be used here, for the user; empty for "stdio" and "http".
    std::string why;
    // The agents of the only app that can use it; empty for "stdio" and "http".
    std::vector<std::string> who;
    std::string command;
    std::vector<std::string> args;
    TextPairs env;
    std::string url;
    TextPairs headers;
    std::string kind;

    // Whether this program can connect to it.
    [[nodiscard]] bool usable() const { return kind == "stdio" || kind == "http"; }
};

// What a tool of one of the user's servers answered: one text, and whether
// the tool said it failed.
struct ToolCallText {
    bool failed = false;
    std::string text;
    bool operator==(const ToolCallText&) const = default;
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

// Remembers that the chat browser `key` may open `host`; a failure to save is logged only.
void update_browser_file(Store& store, std::string_view key, std::string_view host);

}  // namespace qv
