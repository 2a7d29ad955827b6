// The Claude desktop app's own record of its Claude Code chats, read and
// never written: where its data folder is, its session files two folders
// below "claude-code-sessions", each file read strictly as a `Session`, and
// the files of other apps read without blocking on a pipe in their place.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One session file of the desktop app. Every field may be missing.
struct Session {
    std::string session_id;  // empty when missing
    std::optional<std::string> cli_session_id;
    std::optional<std::string> title;
    std::optional<std::string> cwd;
    std::optional<std::string> origin_cwd;
    std::optional<double> latest_user_frame_at;
    std::optional<double> last_turn_edge_at;
    std::optional<double> last_activity_at;
    std::optional<bool> is_archived;
    std::optional<bool> is_starred;
    std::optional<std::string> scheduled_task_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
};

// A session with the two folder names above its file, "account/organisation".
struct ScopedSession {
    std::string scope;
    Session session;
};

struct SessionFile {
    std::string scope;
    std::filesystem::path path;
};

struct FoundSession {
    std::filesystem::path path;
    Session session;
};

// The desktop app's data folder: the candidate whose claude_desktop_config.json
// is newest among those that hold a "claude-code-sessions" folder, or
// kNoDesktopChatsText. Only absolute variables and home folders count.
[[nodiscard]] std::expected<std::filesystem::path, std::string> claude_sessions_folder();

// The folder's entries in the order the system lists them; none when it
// cannot be read.
[[nodiscard]] std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder);

// Every "local_*.json" file exactly two folders below the data folder's
// "claude-code-sessions", with its scope, in listing order.
[[nodiscard]] std::vector<SessionFile> list_session_files(const std::filesystem::path& data_folder);

// The text read strictly as a session: known fields of the wrong type, a
// key given twice or anything after the value make it none.
[[nodiscard]] std::optional<Session> session_from_text(std::string_view text);
[[nodiscard]] std::optional<Session> read_session_file(const std::filesystem::path& path);

// The file as one JSON value; none when it is missing, unreadable, not a
// regular file, larger than kOtherAppFileLimit or not JSON.
[[nodiscard]] std::optional<json::value> read_json_file(const std::filesystem::path& path);

// The bytes of a regular file of another app, opened without blocking; none
// when it is missing, not a regular file or larger than `limit`.
[[nodiscard]] std::optional<std::string> read_other_app_file(const std::filesystem::path& path,
                                                             std::size_t limit);

// The session file whose name is `id` + ".json", found by comparing the
// listed names (the id is never joined into a path).
[[nodiscard]] std::expected<FoundSession, std::string> find_session_file(std::string_view id);

// A time of the app cut toward zero to whole milliseconds; missing is 0.
[[nodiscard]] std::int64_t whole_millis(const std::optional<double>& time);

inline constexpr std::size_t kOtherAppFileLimit = 64 * 1024 * 1024;

}  // namespace qv
