// Endpoint sessions and the panes' state: making and dropping tool URLs,
// a pane's approval mode, and the live answer that a turn opens and closes.
#pragma once

#include "tools/files_state.h"

#include <memory>
#include <string>
#include <string_view>

namespace qv {

// A new tool URL "http://127.0.0.1:{port}/{key}" for the pane and kind; the
// pane's older session of the same kind stops working. The URL is the
// session's only credential: hand it to the agent through QUORVANE_DOOR or
// a file only the user can read, never on a command line or in a log.
[[nodiscard]] std::string tool_url_for_pane(FilesState& files, std::string_view pane, std::string_view folder,
                                            std::string_view kind);

// The same for a session that works without a folder of the user's (the
// neutral folder), whatever the kind.
[[nodiscard]] std::string neutral_tool_url(FilesState& files, std::string_view pane, std::string_view folder,
                                           std::string_view kind);

// Hands the session behind the URL to another pane under the same key.
void give_tool_session_to_pane(FilesState& files, std::string_view url, std::string_view pane);

// Forgets the session behind the URL's last segment; unknown ones are ignored.
void drop_tool_session(FilesState& files, std::string_view url);

// The session of `key`, or null.
[[nodiscard]] std::shared_ptr<ToolSession> find_tool_session(FilesState& files, std::string_view key);

// "auto" and "full" exactly choose those modes; every other text is Ask.
[[nodiscard]] ApproveMode approve_mode_of(std::string_view approve);

// Records the pane's mode and the user's last message for its next answer.
void set_pane_approve_mode(FilesState& files, std::string_view pane, std::string_view approve,
                           std::string_view last_user_text);

// Makes the pane's live answer before a turn; an older one is replaced but
// not stopped, so its running tools finish. With an `order` (which `tell`
// must feed), each tool call is counted in it.
std::shared_ptr<LiveAnswer> open_tool_session(FilesState& files, std::string_view pane, std::string_view folder,
                                              NewsSink tell, std::shared_ptr<NewsOrder> order = nullptr);

// Ends the pane's live answer and cancels its stop token, which ends its
// tools, approval waits and tickets. Nothing happens without one.
void stop_pane_tools(FilesState& files, std::string_view pane);

// The pane's live answer when it is current for the session: it exists, it
// was not stopped and it works in the session's folder. Null otherwise.
[[nodiscard]] std::shared_ptr<LiveAnswer> current_live_answer(FilesState& files, const ToolSession& session);

// Paths compared part by part: doubled and trailing slashes and "." parts
// make no difference.
[[nodiscard]] bool same_path_parts(std::string_view a, std::string_view b);

}  // namespace qv
