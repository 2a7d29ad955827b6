// The one body of the folder, change, command, skill, app, note and screen
// tools: it picks the tool by its name and the session, and answers a name
// it does not know with "There is no such tool".
#pragma once

#include "tools/files_state.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace qv {

struct FileToolCall {
    std::shared_ptr<FilesState> files;
    std::shared_ptr<ToolSession> session;
    std::shared_ptr<LiveAnswer> live;
    CancelToken call_stop;  // cancelled when nobody waits for this call any more
    std::string name;
    json::value arguments;  // when not an object, every argument reads as absent
};

[[nodiscard]] asio::awaitable<ToolAnswer> file_tools_task(FileToolCall call);

}  // namespace qv
