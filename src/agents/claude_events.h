// The reading side of a Claude Code child: each stream-json line it prints
// becomes news for the running turn, answers a waiting control request, or
// ends the run.
#pragma once

#include "agents/claude_process.h"

#include <optional>
#include <string>
#include <vector>

namespace qv {

// Handles one parsed line of the child's output.
void claude_line(ClaudeShared& shared, const json::value& line);

// Handles one line of the child's output in place when it is a streamed
// piece of a content block of the plain shape; false, with nothing done, for
// any other line, which is then parsed and goes to claude_line.
[[nodiscard]] bool claude_delta_line(ClaudeShared& shared, std::string_view text);

// Ends the current run once (nothing when the slot is empty): on the key a
// run without a reported cost is priced from its stream counts.
void finish_claude_run(ClaudeShared& shared, RunOutcome result);

// The text of a failed result line.
[[nodiscard]] std::string claude_result_line(const json::object& line);

// The tool activity of an "assistant" or "user" line, as `tool` news values.
[[nodiscard]] std::vector<json::value> claude_tool_blocks(const json::object& line);

// What the reader does once the child has ended: the note ends the run and
// every control request still waiting.
void claude_exit_note(ClaudeShared& shared, std::string note);

// Whether later starts may pass "--thinking-display"; an exit note that
// names the flag turns it off for the rest of the run of the program.
[[nodiscard]] bool thinking_display_on();

inline constexpr std::string_view kWrongPaymentText =
    "Claude did not start with the right payment, so Quorvane stopped it. Nothing was switched.";
inline constexpr std::string_view kKeyRefusedText =
    "Anthropic did not accept the key. Check it on the Usage and keys page. Your plan was not used instead.";
inline constexpr std::string_view kOwnRequestRefusal = "Quorvane does not answer requests from Claude Code";
// Stopped runs on a key are priced from the stream with this margin, since
// the stream does not count everything the key is charged for.
inline constexpr double kUnreportedCostMargin = 1.25;
inline constexpr std::size_t kMaxWebLinks = 8;

}  // namespace qv
