/*
 * Brings a synced folder's code into its place on this device through git and keeps the origin
 * address in the folder's record up to date. A place without a .git entry gets a clone, made in a
 * temporary folder beside it and then moved in entry by entry; a place with one gets a pull.
 * Either way a last git run supplies the line shown to the user, and the origin is read again and
 * recorded. Listing, moving and deleting files happen on the runtime's blocking pool, while git
 * runs are awaited.
 */
#include "team/folder_git.h"

#include "sync/sync.h"
#include "sync/sync_page.h"
#include "team/team_git.h"
#include "util/os_error.h"
#include "util/runtime.h"
#include "util/test_limits.h"
#include "util/text.h"
#include "util/uuid.h"

#include <re2/re2.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoPlace = "Pick where this folder goes on this device first";
constexpr std::string_view kNoOrigin = "This folder's code is not on GitHub or any git server";
constexpr std::string_view kNotEmpty =
    "This folder already has files but no git. Pick an empty folder to get the code into.";
// A text that ends in a colon gets the system's or git's own words appended.
constexpr std::string_view kNoFolderBeside = "No folder could be made beside it: ";
constexpr std::string_view kNoGit = "Git is not installed on this device";
constexpr std::string_view kCloneFailed = "Git did not get the code: ";
constexpr std::string_view kPullFailed = "Git did not get the latest: ";
constexpr std::string_view kDone = "Done";
// What sync itself brings into a folder that syncs only its rules: such a
// place still counts as empty for a clone.
constexpr std::array<std::string_view, 4> kNotContent = {"CLAUDE.md", "AGENTS.md", "GEMINI.md", ".quorvane"};

// Looks at the entry itself, so a dangling link counts as there. The kind is not checked because
// .git can be a plain file, as it is in a worktree.
bool has_entry(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// A folder that cannot be listed (not there yet) is empty too.
bool empty_for_clone(const fs::path& place) {
    std::error_code ec;
    fs::directory_iterator it(place, ec);
    if (ec) return true;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return true;
        const std::string name = it->path().filename().string();
        // A place holding only CLAUDE.md and .quorvane is empty, while one README.md makes it not
        // empty. Names have to match exactly.
        if (std::find(kNotContent.begin(), kNotContent.end(), name) == kNotContent.end()) return false;
    }
    return true;
}

// Gives the last line that is not blank, trimmed: "Updating\nDone.\n\n" gives "Done.", and text
// with only white space gives an empty string.
std::string last_line(std::string_view text) {
    std::string_view last;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = trim_unicode_whitespace(text.substr(0, end));
        if (!line.empty()) last = line;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::string(last);
}

// Moves each cloned entry into the place, keeping what the place holds of
// the same name; the system's text at the first failure.
std::expected<void, std::string> move_clone(const fs::path& clone, const fs::path& place) {
    std::error_code ec;
    // The names are collected before the first move, because renaming entries out of a folder
    // while it is being read can make the listing skip some. A listing error also ends the work
    // before anything has moved.
    std::vector<fs::path> entries;
    fs::directory_iterator it(clone, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return std::unexpected(os_error_text(ec.value()));
    for (const auto& entry : entries) {
        const fs::path target = place / entry.filename();
        // The cloned entry of that name is left behind and goes with the temporary folder. If the
        // two differ, git shows the place's own file as changed.
        if (has_entry(target)) continue;
        // A rename works only within one file system, which is why clone_into makes its temporary
        // folder beside the place.
        if (::rename(entry.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
    }
    return {};
}

// Turns "/w/app/" into "/w/app". With the separator left on, filename() would be empty and
// parent_path() would be the place itself, so clone_into would put its temporary folder inside the
// place. The root path stays as it is.
fs::path without_trailing_separator(fs::path path) {
    path = path.lexically_normal();
    if (path.filename().empty() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    return path;
}

asio::awaitable<std::expected<void, std::string>> clone_into(Runtime& runtime, const fs::path& place,
                                                             const std::string& origin) {
    // For the place "app" this gives ".app-getting-" and an id without dashes, so that two runs do
    // not share a folder.
    std::string name = "." + place.filename().string() + "-getting-" + replaced_all(new_uuid(), "-", "");
    const fs::path temporary = place.parent_path() / name;
    // mkdir fails when the name is taken, so the folder deleted at the end is one made here. Git
    // accepts an existing folder as a clone's target as long as it is empty.
    if (::mkdir(temporary.c_str(), 0777) != 0)
        co_return std::unexpected(std::string(kNoFolderBeside) + os_error_text(errno));
    // The origin comes from another computer: transports that run a command of the address's own are refused
    // whatever the user's git settings allow.
    std::vector<std::string> arguments{"-c", "protocol.ext.allow=never", "-c", "protocol.fd.allow=never",
                                       "clone", "--", origin, temporary.string()};
    GitRunOptions limits{.time_limit = folder_git_time_limit()};
    auto run = co_await run_team_git_outcome(place.parent_path(), std::move(arguments), std::move(limits));
    // Starts as success and stays so only when git started, ended by itself and reported no
    // failure. The failures are stored rather than returned at once, so that the cleanup below
    // still runs.
    std::expected<void, std::string> outcome;
    if (!run) outcome = std::unexpected(std::string(kNoGit));
    else if (run->end != GitEnd::Exited) outcome = std::unexpected(std::string(kFolderGitTooLongText));
    else if (!run->ok) outcome = std::unexpected(std::string(kCloneFailed) + last_line(run->err));
    // Whatever happened, the temporary folder goes with what is left in it.
    auto finish = [&] {
        // Nothing is moved after a failed clone, so the place stays as it was.
        std::expected<void, std::string> done = outcome ? move_clone(temporary, place) : outcome;
        std::error_code ignored;
        // An error in the cleanup is ignored, so it does not replace the result of the clone or
        // the move.
        fs::remove_all(temporary, ignored);
        return done;
    };
    // `finish` refers to locals of this coroutine; they stay alive because it is awaited here.
    co_return co_await runtime.run_blocking(finish);
}

}  // namespace

std::chrono::milliseconds git_origin_time_limit() {
    return shortened_in_tests("QUORVANE_TEST_GIT_ORIGIN_MS", kGitOriginTimeLimit);
}

std::chrono::milliseconds folder_git_time_limit() {
    return shortened_in_tests("QUORVANE_TEST_FOLDER_GIT_MS", kFolderGitTimeLimit);
}

std::string without_credentials(std::string_view address) {
    // "//name:word@host" becomes "//host". The part before "@" may hold no slash, so an "@" later
    // in the path is left alone, and an address without "//", such as "git@host:app", is not
    // changed.
    static const RE2 credentials("//[^@/]+@");
    std::string text(address);
    RE2::Replace(&text, credentials, "//");
    return text;
}

asio::awaitable<std::optional<std::string>> git_origin(fs::path folder) {
    // Without this check git would search the parent folders and could give the origin of a
    // repository around this one.
    if (!has_entry(folder / ".git")) co_return std::nullopt;
    std::vector<std::string> arguments{"remote", "get-url", "origin"};
    GitRunOptions limits{.time_limit = git_origin_time_limit()};
    auto run = co_await run_team_git_outcome(std::move(folder), std::move(arguments), std::move(limits));
    if (!run || run->end != GitEnd::Exited || !run->ok) co_return std::nullopt;
    // User name and password are taken off here, before the address can reach the folder's record.
    std::string origin = without_credentials(trim_unicode_whitespace(run->out));
    if (origin.empty()) co_return std::nullopt;
    co_return origin;
}

asio::awaitable<std::expected<std::string, std::string>> git_get_folder(Runtime& runtime, Sync& sync,
                                                                        std::string fid) {
    const std::string path = place_path(sync, fid);
    if (path.empty()) co_return std::unexpected(std::string(kNoPlace));
    const fs::path place = without_trailing_separator(fs::path(path));
    std::optional<std::string> origin;
    // The recorded address is needed only for a clone; a pull uses the remote set in the
    // repository itself. A value that is not a string counts as none.
    if (auto value = folder_item_value(sync, fid)) {
        const json::value* git = value->if_contains("git");
        if (git && git->is_string()) origin = std::string(git->get_string());
    }

    // With --ff-only git refuses when both sides have new commits, so a pull never makes a merge
    // commit in the user's folder.
    std::vector<std::string> arguments{"pull", "--ff-only"};
    if (!has_entry(place / ".git")) {
        auto look = [&] { return empty_for_clone(place); };
        const bool empty = co_await runtime.run_blocking(look);
        if (!origin) co_return std::unexpected(std::string(kNoOrigin));
        if (!empty) co_return std::unexpected(std::string(kNotEmpty));
        auto cloned = co_await clone_into(runtime, place, *origin);
        if (!cloned) co_return std::unexpected(std::move(cloned.error()));
        // A fresh clone has nothing to pull, so a status run supplies the answer's line: the
        // branch line when all is clean, or the last changed file, such as "M CLAUDE.md", when a
        // rule file of the place was kept.
        arguments = {"status", "--short", "--branch"};
    }
    GitRunOptions limits{.time_limit = folder_git_time_limit()};
    auto run = co_await run_team_git_outcome(place, std::move(arguments), std::move(limits));
    if (!run) co_return std::unexpected(std::string(kNoGit));
    if (run->end != GitEnd::Exited) co_return std::unexpected(std::string(kFolderGitTooLongText));
    // The error text comes second, so its last line wins when there is one; the normal output is
    // used only when the error text is blank.
    std::string line = last_line(run->out + "\n" + run->err);
    if (!run->ok) co_return std::unexpected(std::string(kPullFailed) + line);

    // When no origin can be read, the record keeps the one it has.
    if (auto fresh = co_await git_origin(place)) {
        // The record is read again because it may have changed while git ran. Its name and `full`
        // are passed on with the new origin; missing ones, or ones of the wrong type, become an
        // empty name and false.
        std::optional<json::object> stored = folder_item_value(sync, fid);
        const json::value* name = stored ? stored->if_contains("name") : nullptr;
        const json::value* full = stored ? stored->if_contains("full") : nullptr;
        record_folder_item(sync, fid, name && name->is_string() ? std::string_view(name->get_string()) : "",
                           fresh, full && full->is_bool() && full->get_bool());
    }
    co_return line.empty() ? std::string(kDone) : std::move(line);
}

}  // namespace qv
