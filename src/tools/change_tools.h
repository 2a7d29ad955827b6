// The file change tools edit_file, write_file and delete_file: they check
// the arguments, hold the pane's lock on the file, work out the new content
// keeping the file's line ends, byte-order mark and final line feed, and
// hand the change to the approval gate.
#pragma once

#include "tools/file_tools.h"

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

// The largest text a change may write: the "1 MB" of the answers.
inline constexpr std::size_t kChangeTextLimit = 1'000'000;

// A lock that lets waiting tasks through one at a time, in order, without
// blocking a thread. Waiters are not cancelled: the holder always ends.
class ChangeLock {
public:
    [[nodiscard]] asio::awaitable<void> lock();
    void unlock();

private:
    std::mutex m_mutex;
    bool m_held = false;
    std::deque<OneshotSender<bool>> m_waiters;
};

// Every line feed as CR LF; CR LF pairs stay as they are.
[[nodiscard]] std::string to_crlf(std::string_view text);

// The change branch of file_tools_task for the three change tools.
[[nodiscard]] asio::awaitable<ToolAnswer> file_change_tool(const FileToolCall& call);

}  // namespace qv
