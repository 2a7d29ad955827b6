// The agents' tool endpoint: the Model Context Protocol over streamable HTTP
// on 127.0.0.1 at a port the system picks, one path key per session. It
// answers `initialize`, `ping`, `tools/list` and `tools/call`; a call's
// answer is an event stream kept alive until the tool is done.
#pragma once

#include "tools/files_state.h"
#include "util/http_server.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Runtime;

// Undo notes older than this are removed when the endpoint starts.
inline constexpr std::chrono::seconds kUndoNoteLifetime{2'592'000};
// Pieces of one tools/call answer that may wait to be sent.
inline constexpr std::size_t kToolCallQueue = 8;
// Largest JSON-RPC request the endpoint reads.
inline constexpr std::size_t kToolRequestLimit = 16 * 1024 * 1024;

using MoveToTrash = TrashRoutine;

// Makes the undo folder and sweeps old notes from it, binds the endpoint and
// starts serving; gives the shared FilesState, or the system's error text.
[[nodiscard]] std::expected<std::shared_ptr<FilesState>, std::string> bind_tool_endpoint(
    Runtime& runtime, const std::filesystem::path& data_folder, MoveToTrash move_to_trash);

// Removes the files of `undo` last changed more than kUndoNoteLifetime
// before `now`; folders, and errors, are left alone.
void sweep_undo_folder(const std::filesystem::path& undo, std::chrono::system_clock::time_point now);

// One request to `/{key}` (the key already taken from the path). A
// tools/call starts its own task on `executor` (the connection's strand, so
// that the answer's pieces need no hop between threads).
[[nodiscard]] ServedResponse mcp_endpoint(const std::shared_ptr<FilesState>& files, std::string_view key,
                                        const ServedRequest& request, const asio::any_io_executor& executor);

// The refusal of a request by its path and header alone: 404 for a path
// that is not "/{key}", 403 for an unknown key, a wrong Host or any Origin;
// else the peer is known (it has a valid key).
[[nodiscard]] HeadCheck check_tool_request_head(FilesState& files, const ServedRequest& head);

// The status with "Content-Type: application/json" and the value's compact
// text, or an empty body.
[[nodiscard]] ServedResponse json_response(http::status status, const std::optional<json::value>& value);

// Feeds one tools/call answer: ": working", keep-alives or progress
// notifications while the tool runs, then the final `event: message`. Ends
// at once when the stream's reader goes away.
asio::awaitable<void> tool_call_task(BodyWriter out, json::value id, json::value params,
                                     std::shared_ptr<ToolSession> session, std::shared_ptr<FilesState> files);

}  // namespace qv
