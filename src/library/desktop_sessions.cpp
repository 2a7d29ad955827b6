/*
 * Finds where the Claude desktop app keeps its sessions and turns the files there into Session
 * values. find_session_file shows the whole path: claude_sessions_folder picks the data folder,
 * list_session_files walks it, and read_session_file passes one file's bytes through
 * session_from_text. Nothing is cached between calls, so each call looks at the environment and
 * the disk again. Trouble with a single file or folder gives an empty result, and only the two
 * functions that return std::expected carry a sentence to show.
 */
#include "library/desktop_sessions.h"

#include "agents/rpc_agent.h"
#include "library/library_texts.h"
#include "util/json_read.h"
#include "util/unique_fd.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

template <>
struct JsonRead<Session> {
    // A missing key leaves its member as it was built, so an object with none of these keys still
    // reads as a Session.
    static std::expected<Session, std::string> read(const json::value& value) {
        return read_record<Session>(value, "Session", [](RecordReader& r, Session& s) {
            r.field("sessionId", s.session_id, Presence::Optional);
            r.field("cliSessionId", s.cli_session_id, Presence::Optional);
            r.field("title", s.title, Presence::Optional);
            r.field("cwd", s.cwd, Presence::Optional);
            r.field("originCwd", s.origin_cwd, Presence::Optional);
            r.field("latestUserFrameAt", s.latest_user_frame_at, Presence::Optional);
            r.field("lastTurnEdgeAt", s.last_turn_edge_at, Presence::Optional);
            r.field("lastActivityAt", s.last_activity_at, Presence::Optional);
            r.field("isArchived", s.is_archived, Presence::Optional);
            r.field("isStarred", s.is_starred, Presence::Optional);
            r.field("scheduledTaskId", s.scheduled_task_id, Presence::Optional);
            r.field("model", s.model, Presence::Optional);
            r.field("effort", s.effort, Presence::Optional);
        });
    }
};

namespace {

// An absolute path from a variable; unset, empty and relative ones give none.
std::optional<fs::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    // The first character of an empty value is its terminator, so this one test refuses empty and
    // relative values alike.
    if (!value || *value != '/') return std::nullopt;
    return fs::path(value);
}

// The error_code overload makes a failed lookup count as "not a folder" instead of throwing.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The config file's modification time, or none when it has no readable time.
std::optional<std::pair<std::int64_t, std::int64_t>> config_time(const fs::path& candidate) {
    struct stat info {};
    if (::stat((candidate / "claude_desktop_config.json").c_str(), &info) != 0) return std::nullopt;
    // Pairs compare seconds first and nanoseconds second, which the choice between candidates
    // relies on.
    return std::pair<std::int64_t, std::int64_t>(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

}  // namespace

// 1500.9 gives 1500 and -1.5 gives -1; NaN and the infinities count as missing.
std::int64_t whole_millis(const std::optional<double>& time) {
    if (!time || !std::isfinite(*time)) return 0;
    const double cut = std::trunc(*time);
    // Converting a double outside the range of int64_t is undefined, so values are clamped a
    // little inside its limits, which lie near 9.223e18.
    if (cut >= 9.2e18) return INT64_MAX;
    if (cut <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(cut);
}

std::vector<fs::path> list_folder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // A listing that fails partway keeps the entries found so far.
        if (ec) break;
        entries.push_back(it->path());
    }
    return entries;
}

std::expected<fs::path, std::string> claude_sessions_folder() {
    // The order of insertion matters, because ties below go to the later candidate.
    std::vector<fs::path> candidates;
    if (auto local = absolute_variable("LOCALAPPDATA"))
        for (auto& entry : list_folder(*local / "Claude-Data")) candidates.push_back(std::move(entry));
    if (auto roaming = absolute_variable("APPDATA")) candidates.push_back(*roaming / "Claude");
    // The home folder is tried only when XDG_CONFIG_HOME gives no absolute path.
    if (auto config = absolute_variable("XDG_CONFIG_HOME")) {
        candidates.push_back(*config / "Claude");
    } else if (auto home = agent_home_folder()) {
        candidates.push_back(*home / ".config" / "Claude");
    }

    std::optional<fs::path> best;
    std::optional<std::pair<std::int64_t, std::int64_t>> best_time;
    // A candidate with a time beats one without, wherever it stands. With times none, 100, none,
    // 100 the choice moves from the first to the second, passes over the third and ends on the
    // fourth.
    for (const auto& candidate : candidates) {
        if (!is_folder(candidate / "claude-code-sessions")) continue;
        auto time = config_time(candidate);
        // On equal times, and with no time on either, the later one wins.
        if (!best || (time && (!best_time || *time >= *best_time)) || (!time && !best_time)) {
            best = candidate;
            best_time = time;
        }
    }
    if (!best) return std::unexpected(std::string(kNoDesktopChatsText));
    return *best;
}

std::vector<SessionFile> list_session_files(const fs::path& data_folder) {
    std::vector<SessionFile> files;
    // A plain file at either folder level lists as empty, so it needs no check of its own. The
    // file a/b/local_1.json gets the scope "a/b".
    for (const auto& account : list_folder(data_folder / "claude-code-sessions")) {
        for (const auto& organisation : list_folder(account)) {
            const std::string scope = account.filename().string() + "/" + organisation.filename().string();
            for (const auto& file : list_folder(organisation)) {
                const std::string name = file.filename().string();
                // Only the name is tested here; whether it is a regular file is settled when it is
                // opened.
                if (name.starts_with("local_") && file.extension() == ".json") files.push_back({scope, file});
            }
        }
    }
    return files;
}

std::optional<std::string> read_other_app_file(const fs::path& path, std::size_t limit) {
    // Non-blocking, so that a pipe in the file's place cannot hold the reader.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    // Asking the open descriptor rather than the path means the file checked is the very one read
    // below.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
    std::string bytes;
    // The size is only a first guess, since the other app may be writing; the loop goes on until
    // read reports the end.
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t have = 0;
    for (;;) {
        // Here `have` is at most `limit`, so the buffer always grows by at least one byte. A read
        // of zero bytes would look like the end of the file. With a limit of 10 and 10 bytes held,
        // the room becomes 11, and an eleventh byte shows that the file is too large.
        if (have == bytes.size()) bytes.resize(std::min(limit + 1, bytes.size() + 65536));
        const ssize_t got = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
        if (have > limit) return std::nullopt;
    }
    // Drops the room that was never filled, also when the file shrank after fstat.
    bytes.resize(have);
    return bytes;
}

// Unlike session_from_text, this makes no check for repeated keys.
std::optional<json::value> read_json_file(const fs::path& path) {
    auto text = read_other_app_file(path, kOtherAppFileLimit);
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<Session> session_from_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::nullopt;
    auto session = read_json<Session>(*value);
    if (!session) return std::nullopt;
    // The check goes back to the text because a parsed object holds one value per key and no
    // longer shows the repeat.
    if (value->is_object() && has_duplicate_key(text)) return std::nullopt;
    return std::move(*session);
}

std::optional<Session> read_session_file(const fs::path& path) {
    auto text = read_other_app_file(path, kOtherAppFileLimit);
    if (!text) return std::nullopt;
    return session_from_text(*text);
}

// The id must carry the "local_" prefix itself, as only such names are listed. An id with a slash
// matches nothing, since a file name has none.
std::expected<FoundSession, std::string> find_session_file(std::string_view id) {
    auto folder = claude_sessions_folder();
    if (!folder) return std::unexpected(std::move(folder.error()));
    const std::string wanted = std::string(id) + ".json";
    for (const auto& file : list_session_files(*folder)) {
        if (file.path.filename().string() != wanted) continue;
        auto session = read_session_file(file.path);
        // The first file of that name decides: if it cannot be read, the same name under another
        // scope is not tried, and the answer is kChatGoneText.
        if (!session) break;
        return FoundSession{file.path, std::move(*session)};
    }
    return std::unexpected(std::string(kChatGoneText));
}

}  // namespace qv
