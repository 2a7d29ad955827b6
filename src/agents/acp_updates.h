// ACP "session/update" notifications of Google's agent tool, turned into
// news values for the session's running turn, and the pictures that the
// agent leaves in its picture folder.
#pragma once

#include "agents/rpc_agent.h"
#include "core/news.h"
#include "util/json.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Handles one notification's params. While the chat library loads the
// session, only its message chunks are gathered and nothing else happens.
void acp_update(RpcAgent& agent, const json::value& params);

// Remembers a call of the standard ACP shape that the permission rule let
// reach our tool server, so that its later updates are marked as ours, and
// shows its tool line with our tool's name at once.
void acp_own_call(RpcSession& session, const json::value& call, std::string name);

// Reports the finished pictures that appeared in the session's picture
// folder since its picture tool started; a picture still being written is
// reported at a later call.
void acp_picture_items(RpcSession& session, const NewsSink& sink);

// The picture files (png, jpg, jpeg, webp) in the session's picture folder,
// by name; empty when the id is not plain letters, digits and hyphens, or
// when the session's folder is a link.
[[nodiscard]] std::vector<std::filesystem::path> gemini_brain_folder(std::string_view session_id);

// Whether the file `name` in the open folder is a regular file (no link, no
// FIFO) within the picture limit whose bytes end a JPEG or PNG, or fill a
// whole WebP.
[[nodiscard]] bool picture_file_finished(int folder, const std::string& name);

// The caption of a picture file: its name without the extension, its final
// digits and underscores, with its other underscores as spaces.
[[nodiscard]] std::string picture_caption(const std::filesystem::path& file);

}  // namespace qv
