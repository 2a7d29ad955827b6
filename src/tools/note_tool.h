// The agents' note tool: one line suggested for the shared notes of the
// chat's project, added only after the user allows it on a card. Also the
// project notes as the agents' starts and turns use them; without projects
// every one of them is a no-op.
#pragma once

#include "tools/file_tools.h"

#include <expected>
#include <string>
#include <string_view>

namespace qv {

// The note with its white space runs joined and leading bullets, dashes and
// stars removed; "The note is empty" or "Keep a note under 300 letters".
[[nodiscard]] std::expected<std::string, std::string> note_text_check(std::string_view text);

// suggest_note {text}: the card, the user's answer, then the notes updated
// under the projects lock.
[[nodiscard]] asio::awaitable<ToolAnswer> suggest_note(const FileToolCall& call);

// The project part of an agent's instructions; empty when the pane has no project.
[[nodiscard]] std::string project_notes_prompt(const FilesState& files, std::string_view pane);
// The pane's agent was started with that project part.
void project_notes_seen(const FilesState& files, std::string_view pane, std::string_view prompt);
// Puts a note before the user's message when the pane's notes changed since.
void project_notes_change(const FilesState& files, std::string_view pane, std::string& message);

inline constexpr std::size_t kNoteMaxChars = 300;

}  // namespace qv
