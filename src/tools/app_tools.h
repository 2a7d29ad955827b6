// The app tools: `mcp_tools` lists the tools of one of the user's own MCP
// servers, `mcp_call` calls one. A call asks the user on a tool card first,
// unless the tool says it only reads and the user allowed it for good.
#pragma once

#include "tools/file_tools.h"

#include <boost/asio/awaitable.hpp>

namespace qv {

struct AppToolResult {
    ToolAnswer answer;
    // The call went through a card, which stands for its step in the chat.
    bool through_card = false;
};

// `call` names mcp_tools or mcp_call, and the skills registry is ready.
[[nodiscard]] asio::awaitable<AppToolResult> app_tool(const FileToolCall& call);

// The agent's view of a server's tools: "{name}: {description}\n
// arguments: {schema}" per tool, or "This server has no tools.".
[[nodiscard]] std::string tools_listing(const json::array& tools);

}  // namespace qv
