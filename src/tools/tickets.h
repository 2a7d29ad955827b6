// Long tool calls: each call that reaches the file tools runs as a task of
// its own. A Gemini agent's call answers after a while with a ticket while
// the task goes on, and `wait_for_user` with that ticket waits again; every
// other agent simply waits, kept alive by the endpoint.
#pragma once

#include "tools/file_tools.h"
#include "tools/files_state.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace qv {

// Refuses a pane that is not answering (or answers in another folder) with
// "The user is not waiting for an answer right now, so file tools are
// closed." before anything runs. Dropping the wait stops the task at its
// next check, unless the task was handed to a ticket.
[[nodiscard]] asio::awaitable<ToolAnswer> run_with_ticket(std::string name, json::value arguments,
                                                          std::shared_ptr<FilesState> files,
                                                          std::shared_ptr<ToolSession> session);

// The body that a tool task runs; file_tools_task unless a caller brings its own.
using ToolBody = std::function<asio::awaitable<ToolAnswer>(FileToolCall call)>;

[[nodiscard]] asio::awaitable<ToolAnswer> run_with_ticket(std::string name, json::value arguments,
                                                          std::shared_ptr<FilesState> files,
                                                          std::shared_ptr<ToolSession> session, ToolBody body);

}  // namespace qv
