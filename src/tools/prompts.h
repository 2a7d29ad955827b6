// The system-prompt texts that tell agents about the tool endpoint's tools
// and about what they may not do.
#pragma once

#include "tools/files_state.h"
#include "tools/rpc_engine.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The folder paragraph for a chat that works on a folder of the user's
// through the endpoint's tools, naming the commands it may run.
[[nodiscard]] std::string tools_system_prompt(std::string_view folder, std::span<const std::string> command_names);

struct RpcPromptInput {
    RpcEngine engine = RpcEngine::Codex;
    std::optional<std::string> folder;
    std::vector<std::string> command_names;
    // The MCP server name under which the agent knows the endpoint (the
    // Gemini agent); without it no tool signatures are written.
    std::optional<std::string> door;
    bool screen = false;
    SkillsSummary skills;
    std::string saved_rules;  // the saved-rules text, appended unchanged
};

// The whole system prompt of a Codex app-server turn or of the Gemini agent.
[[nodiscard]] std::string rpc_agent_system_prompt(const RpcPromptInput& input);

// The same with the skills summary and the saved rules read through `files`.
[[nodiscard]] std::string rpc_agent_system_prompt(const FilesState& files, RpcPromptInput input);

// The paragraph that tells an agent it may see and use the user's screen;
// Gemini gets its picture with each message instead of looking for it.
[[nodiscard]] std::string screen_help_text(bool picture_with_each_message);

// The last part of a folder path when it is an ordinary name, else empty.
[[nodiscard]] std::string folder_display_name(std::string_view folder);

// The system prompt of a chat without a folder, and of side calls given none.
extern const std::string_view kPlainChatPrompt;

}  // namespace qv
