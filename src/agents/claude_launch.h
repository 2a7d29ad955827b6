// Starting Claude Code children: the command line, environment and folder
// of a child, the chat child of each pane (reused while its setup fits), and
// the tests that decide whether a running or warm child may serve a request.
#pragma once

#include "agents/claude_process.h"
#include "core/chat_records.h"
#include "util/runtime.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct EngineState;

// A Claude Code session of the chat library to continue.
struct ClaudeResume {
    std::string session_id;
    std::optional<std::string> folder;
};

struct ClaudeSpawn {
    Pick pick;
    bool tools_on = false;
    std::string system_prompt;
    std::optional<std::string> folder;    // the chat's folder, for the setup key only
    std::optional<std::string> door_url;  // the pane's tool endpoint
    std::optional<ClaudeKey> key;
    std::optional<ClaudeResume> resume;
};

// The child's arguments after the program name.
[[nodiscard]] std::vector<std::string> claude_arguments(const ClaudeSpawn& spawn, bool thinking_display);

// "model|level|fast|folder|prompt head", with "|resume:{id}" for a resume.
[[nodiscard]] std::string claude_setup_key(const Pick& pick, const std::optional<std::string>& folder,
                                           std::string_view system_prompt, const std::optional<ClaudeResume>& resume);

// Starts one child and sends it "initialize"; waits for nothing.
[[nodiscard]] std::expected<ClaudeRef, std::string> spawn_claude_cli(Runtime& runtime, ClaudeSpawn spawn);

struct ClaudeChatRequest {
    std::string pane;
    Pick pick;
    std::optional<std::string> folder;
    std::optional<ClaudeKey> key;
    std::optional<ClaudeResume> resume;
    bool refuse_if_answering = false;
    // The project part of the system prompt, appended unchanged.
    std::string project_prompt;
};

// The pane's chat child, reused or new; keeps at most kKeptChatChildren idle
// ones. A child handed to the pane's running engine turn counts as busy from
// here until that turn ends, so a start for another pane never kills it.
[[nodiscard]] std::expected<ClaudeRef, std::string> start_claude_chat(EngineState& engines,
                                                                      const ClaudeChatRequest& request);

[[nodiscard]] bool claude_process_fits(const ClaudeProcess& process, const std::optional<ClaudeKey>& key);
// False, with the child stopped, when the entry may not stay in its pool.
[[nodiscard]] bool keep_warm_claude(const WarmClaude& entry, const std::optional<ClaudeKey>& key,
                                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
[[nodiscard]] bool claude_run_in_progress(const ClaudeProcess& process);
// Ends the child's run with "Stopped" and kills its process group.
void stop_claude_process(ClaudeProcess& process);

inline constexpr std::size_t kKeptChatChildren = 5;
inline constexpr auto kWarmChildLife = std::chrono::seconds(900);
// Linux takes no single argument of this many bytes or more.
inline constexpr std::size_t kMaxArgumentBytes = 128 * 1024;
inline constexpr std::string_view kPromptTooLongText =
    "The instructions for this chat are too long for Claude Code. Shorten the saved rules or the project notes, "
    "then send again.";

}  // namespace qv
