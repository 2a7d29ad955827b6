// The tool list an agent gets from `tools/list`: one entry per tool with its
// name, its description for the model, its input schema and hints, shaped
// by the session's kind, the folder's commands, the user's skills and
// servers, the pane's screen help and its project.
#pragma once

#include "tools/files_state.h"
#include "util/json.h"

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// {type "string", description}.
[[nodiscard]] json::object string_property(std::string_view description);

// A general entry: read-only tools get {readOnlyHint true}, the others
// {readOnlyHint false, destructiveHint false}.
[[nodiscard]] json::object tool_json(std::string_view name, std::string_view description, json::object properties,
                                     std::initializer_list<std::string_view> required, bool read_only);
// A screen tool's entry: read-only ones get {readOnlyHint true}, the others
// {readOnlyHint false, destructiveHint true}.
[[nodiscard]] json::object screen_tool_entry(std::string_view name, std::string_view description,
                                             json::object properties, std::initializer_list<std::string_view> required,
                                             bool read_only);
// A skill or app entry: {readOnlyHint} alone.
[[nodiscard]] json::object skills_tool_json(std::string_view name, std::string_view description,
                                            json::object properties, std::initializer_list<std::string_view> required,
                                            bool read_only);
// A browser entry: also openWorldHint true.
[[nodiscard]] json::object browser_tool_schemas(std::string_view name, std::string_view description,
                                                json::object properties,
                                                std::initializer_list<std::string_view> required, bool read_only);

// The folder, picture, checklist, browser and waiting tools for a kind.
[[nodiscard]] json::array tools_catalogue(std::string_view kind, std::span<const std::string> command_names);

// The catalogue as a session's folder flag allows it, then the skill and
// app tools once the skills registry is ready.
[[nodiscard]] json::array skills_tools(const SkillsSummary& skills, std::string_view kind,
                                       std::span<const std::string> command_names, bool has_folder);

// The whole `tools` array of a session: skills_tools, then the screen tools
// when the pane has screen help, then suggest_note when it is in a project.
[[nodiscard]] json::array screen_tool_list(const FilesState& files, const ToolSession& session,
                                           std::span<const std::string> command_names);

// The skills registry's summary now; empty and not ready while nothing
// provides one.
[[nodiscard]] SkillsSummary skills_summary(const FilesState& files);
// Whether screen help is on for the pane.
[[nodiscard]] bool pane_screen_on(const FilesState& files, std::string_view pane);
// The names of the commands the user switched on for the folder.
[[nodiscard]] std::vector<std::string> folder_commands(const FilesState& files, const std::string& folder);

}  // namespace qv
