/*
 * Decides whether a Claude chat can be continued here, and keeps track of which turn is continuing
 * it. The checks go from chat id to session file to transcript, then match the transcript's folder
 * name against the folders the session recorded. Two tables, each behind its own mutex, hold the
 * owner of each chat and the last file stamp left by a pane's own turn. A turn takes a token,
 * registers as owner and starts a watch, which waits for the transcript to settle, records its
 * stamp and frees the chat.
 */
#include "library/resume_checks.h"

#include "library/desktop_sessions.h"
#include "library/library_texts.h"
#include "library/transcripts.h"
#include "sync/paths.h"
#include "util/scope_guard.h"
#include "util/test_limits.h"
#include "util/text.h"
#include "util/uuid.h"

#include <atomic>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

// The tables live for the whole run, and a watch may still poll while the
// program ends: they are never destroyed.
struct Owners {
    std::mutex lock;
    std::map<std::string, ResumeOwner, std::less<>> table;
};
struct OwnStamps {
    std::mutex lock;
    std::map<std::string, OwnStamp, std::less<>> table;
};

Owners& resume_owners() {
    static auto* made = new Owners;
    return *made;
}

OwnStamps& own_stamps() {
    static auto* made = new OwnStamps;
    return *made;
}

void set_own_stamp(const fs::path& transcript, OwnStamp stamp) {
    auto& table = own_stamps();
    std::lock_guard guard(table.lock);
    // Keys are normalised as text, so "/a/./b" and "/a/b" share an entry; own_stamp must build its
    // key the same way. Symbolic links are not resolved.
    table.table[transcript.lexically_normal().string()] = std::move(stamp);
}

// Removes the chat's entry while it still holds `token`; true when it did.
bool release_owner(std::string_view chat_id, std::uint64_t token) {
    // The token is compared and the entry erased under one lock, so a newer turn cannot register
    // in between and lose its entry to an older one.
    auto& table = resume_owners();
    std::lock_guard guard(table.lock);
    auto found = table.table.find(chat_id);
    if (found == table.table.end() || found->second.token != token) return false;
    table.table.erase(found);
    return true;
}

std::string_view trim_slashes(std::string_view folder) {
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
    return folder;
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    // The error code overload does not throw for a path that cannot be examined; such a path
    // counts as no directory.
    return fs::is_directory(path, ec);
}

}  // namespace

std::chrono::milliseconds watch_interval() {
    return shortened_in_tests("QUORVANE_TEST_WATCH_MS", std::chrono::milliseconds(250));
}

// Nanoseconds are kept so that a rewrite of equal size within the same second can still show as a
// change.
std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{.size = static_cast<std::uint64_t>(info.st_size),
                     .seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
                     .nanos = static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
}

std::optional<std::string> candidate_folder_name(std::string_view folder) {
    // A relative folder names no place of its own.
    if (!folder.starts_with('/')) return std::nullopt;
    return transcript_folder_name(trim_slashes(folder));
}

bool transcript_folder_matches(std::string_view converted, std::string_view folder_name) {
    // A name within the limit must match exactly. A longer one is compared by its first
    // kFolderNameLimit characters, and the folder on disk must continue with '-' and at least one
    // more character. The size test also keeps the index in range.
    if (converted.size() <= kFolderNameLimit) return converted == folder_name;
    return folder_name.size() > kFolderNameLimit + 1 && folder_name[kFolderNameLimit] == '-' &&
           converted.substr(0, kFolderNameLimit) == folder_name.substr(0, kFolderNameLimit);
}

std::expected<ResumeLink, std::string> check_claude_resume(std::string_view chat_id) {
    auto found = find_session_file(chat_id);
    if (!found) return std::unexpected(std::string(kClaudeChatGoneReason));
    const Session& session = found->session;
    if (!session.cli_session_id || !is_uuid(*session.cli_session_id))
        return std::unexpected(std::string(kNoMessagesReason));
    auto transcript = claude_transcript_path(*session.cli_session_id);
    if (!transcript) return std::unexpected(std::string(kTranscriptGoneReason));
    const std::string folder_name = lossy_utf8(transcript->parent_path().filename().string());

    // The current folder is tried before the original one, and the first whose name matches
    // decides: if it no longer exists, the check fails without trying the other.
    for (const auto* candidate : {&session.cwd, &session.origin_cwd}) {
        if (!*candidate) continue;
        auto converted = candidate_folder_name(**candidate);
        if (!converted || !transcript_folder_matches(*converted, folder_name)) continue;
        if (!is_directory(**candidate)) return std::unexpected(std::string(kFolderGoneReason));
        return ResumeLink{.kind = "claude",
                          .id = *parse_uuid(*session.cli_session_id),
                          .transcript = *transcript,
                          .folder = **candidate,
                          .session_file = found->path};
    }
    return std::unexpected(std::string(kFolderMismatchReason));
}

std::expected<TranscriptPair, std::string> stamp_claude_transcript(std::string_view chat_id,
                                                                   const std::optional<TranscriptPair>& cached) {
    auto found = find_session_file(chat_id);
    if (!found) return std::unexpected(std::move(found.error()));
    const auto& id = found->session.cli_session_id;
    if (!id || !is_uuid(*id)) return std::unexpected(std::string(kNoMessagesReason));
    // The session file is read on every call because its transcript id may have changed. The
    // cached path saves only the transcript search, and only while the id is equal and the file is
    // still there.
    if (cached && cached->session_id == *id) {
        std::error_code ec;
        if (fs::is_regular_file(cached->path, ec)) return *cached;
    }
    auto transcript = claude_transcript_path(*id);
    if (!transcript) return std::unexpected(std::string(kTranscriptGoneReason));
    return TranscriptPair{*id, *transcript};
}

std::optional<ResumeOwner> resume_owner(std::string_view chat_id) {
    auto& table = resume_owners();
    std::lock_guard guard(table.lock);
    auto found = table.table.find(chat_id);
    if (found == table.table.end()) return std::nullopt;
    return found->second;
}

void set_resume_owner(std::string_view chat_id, ResumeOwner owner) {
    auto& table = resume_owners();
    std::lock_guard guard(table.lock);
    // A later turn simply replaces the earlier owner. The old token then matches nothing, which
    // ends the old watch and makes its release do nothing.
    table.table[std::string(chat_id)] = std::move(owner);
}

bool is_current_owner(std::string_view chat_id, std::uint64_t token) {
    // The lock is already released when the tokens are compared, so the answer may be outdated at
    // once; removal goes through release_owner, which checks again.
    auto owner = resume_owner(chat_id);
    return owner && owner->token == token;
}

std::uint64_t next_turn_token() {
    static std::atomic<std::uint64_t> counter{0};
    // Tokens count up from 0 and are unique within a run, also across threads.
    return counter.fetch_add(1);
}

std::optional<OwnStamp> own_stamp(const fs::path& transcript) {
    auto& table = own_stamps();
    std::lock_guard guard(table.lock);
    auto found = table.table.find(transcript.lexically_normal().string());
    if (found == table.table.end()) return std::nullopt;
    return found->second;
}

asio::awaitable<void> watch_transcript_writer(Runtime& runtime, WriterWatch watch) {
    // However the watch ends, also when the run time ends it, the chat is
    // free again unless a newer turn holds it.
    ScopeGuard free_chat([&watch] { (void)release_owner(watch.link.id, watch.token); });
    const auto interval = watch_interval();
    auto stamp = [&watch] { return file_stamp(watch.link.transcript); };
    std::optional<FileStamp> last = co_await runtime.run_blocking(stamp);
    // The file counts as settled when two stamps in a row are equal: A, B, B ends in the second
    // round with B. A missing file gives two empty stamps and ends in the first. If it keeps
    // changing, the rounds run out and the latest stamp is used.
    for (int round = 0; round < kWatchRounds; ++round) {
        co_await sleep_for(interval);
        auto now = co_await runtime.run_blocking(stamp);
        if (now == last || !is_current_owner(watch.link.id, watch.token)) break;
        last = now;
    }
    // Ownership is checked again because the loop also ends when a newer turn takes over, and that
    // turn's watch records its own stamp. This happens before free_chat runs, so the stamp is in
    // place when the chat becomes free.
    if (last && is_current_owner(watch.link.id, watch.token))
        set_own_stamp(watch.link.transcript, OwnStamp{watch.pane, *last});
}

void spawn_writer_watch(Runtime& runtime, WriterWatch watch) {
    // The owner must be registered with the same token beforehand, or the watch ends at its first
    // check and records nothing. The coroutine keeps its own copy of watch but only a reference to
    // runtime.
    runtime.spawn("transcript watch", watch_transcript_writer(runtime, std::move(watch)));
}

}  // namespace qv
