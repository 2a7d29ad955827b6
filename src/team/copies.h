// The copies of a chat's folder (git worktrees beside the repository) as the
// settings record lists them, and the check that a folder a page sent is one
// the user picked in the program.
#pragma once

#include "core/store.h"
#include "team/git_run.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One saved copy, stored under the settings key `copies` in this key order.
struct Copy {
    std::string path;    // the folder the chat works in on the copy; its identity
    std::string main;    // the chat's own folder the copy was made from
    std::string repo;    // the top-level folder of main's repository
    std::string root;    // the copy's own top-level folder
    std::string branch;  // "quorvane/{name}"
};

// The record of one element of `copies`; none unless it is an object with
// the five texts, absolute folders and a branch `is_copy_branch` accepts. The list is synced
// from other computers, so no stored branch may reach git as an option.
[[nodiscard]] std::optional<Copy> copy_from_json(const json::value& element);
// "quorvane/" and one or more lower-case ASCII letters, digits and "-".
[[nodiscard]] bool is_copy_branch(std::string_view branch);
// The saved copies, oldest first; elements that cannot be read are skipped,
// so one bad record hides no other copy.
[[nodiscard]] std::vector<Copy> read_copies(Store& store);
// The `path` of every saved copy, in stored order.
[[nodiscard]] std::vector<std::string> load_copies(Store& store);
// The copy whose `path` is `path` byte for byte, or "Quorvane does not know that copy".
[[nodiscard]] std::expected<Copy, std::string> find_copy(Store& store, std::string_view path);
[[nodiscard]] json::object copy_json(const Copy& copy);

// The sibling folder "{name}-quorvane" that holds the copies of `folder`;
// "A whole drive cannot have a copy. Pick a folder on it." for a root.
[[nodiscard]] std::expected<std::filesystem::path, std::string> copies_home(const std::filesystem::path& folder);
// The canonical path, or "{path} is not there any more".
[[nodiscard]] std::expected<std::filesystem::path, std::string> canonical_existing_path(
    const std::filesystem::path& path);
// One trailing "\n" (with a "\r" before it) removed.
[[nodiscard]] std::string trim_one_newline(std::string_view text);
// The lines of `text`, trimmed, empty lines dropped.
[[nodiscard]] std::vector<std::string> git_file_list(std::string_view text);
// The names of a `-z` list, exactly as git wrote them; empty ones dropped.
[[nodiscard]] std::vector<std::string> git_name_list(std::string_view text);

// ---- Git for copies. Every run blocks until git exits. ----

// The address that marks commits made by the program itself: a copy's
// commit when the user set no identity for git, and every team commit.
inline constexpr std::string_view kQuorvaneGitEmail = "quorvane@quorvane.invalid";

// run_git_blocking; "Git is not installed on this computer, so a copy
// cannot be made" when git does not start.
[[nodiscard]] std::expected<GitOutcome, std::string> run_copy_git(const std::filesystem::path& folder,
                                                                  const std::vector<std::string>& arguments);
// `out` of a run that succeeded, else "Git: {}" with git's first telling line.
[[nodiscard]] std::expected<std::string, std::string> copy_git_checked(const std::filesystem::path& folder,
                                                                       const std::vector<std::string>& arguments);
// Nothing when the folder's git knows who the user is; else the options
// that sign a commit as Quorvane, so a user who never set a name can still commit.
[[nodiscard]] std::vector<std::string> copy_identity_arguments(const std::filesystem::path& folder);
// Whether a commit of everything in the folder was made.
[[nodiscard]] std::expected<bool, std::string> commit_copy_changes(const std::filesystem::path& folder,
                                                                   std::string_view message);
[[nodiscard]] std::expected<std::filesystem::path, std::string> add_copy_worktree(
    const std::filesystem::path& repo_folder, const std::filesystem::path& copy_folder, std::string_view branch,
    std::string_view start_point);
[[nodiscard]] std::expected<void, std::string> remove_copy_worktree(const std::filesystem::path& repo_folder,
                                                                    const std::filesystem::path& copy_folder);
// Changed and untracked paths, relative to the repository's top folder.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> uncommitted_files(
    const std::filesystem::path& folder);
struct GitRootAndPrefix {
    std::filesystem::path root;  // canonical
    std::string prefix;          // "" at the top, else "web/admin/"
};
[[nodiscard]] std::optional<GitRootAndPrefix> git_root_and_prefix(const std::filesystem::path& folder);
// Whether the git data that `top` (a repository's top folder) works with is
// its own: a .git folder there, or a .git file naming either this folder's
// entry among a repository's linked worktrees (an entry in that
// repository's own worktrees folder, which names this .git file back) or a
// git folder whose core.worktree is this folder (a submodule's).
// A .git file or link that leads to another folder's git data would make
// every commit made here land in that folder's repository.
[[nodiscard]] bool git_data_is_own(const std::filesystem::path& top);
[[nodiscard]] std::expected<std::string, std::string> current_branch_name(const std::filesystem::path& folder);
// Commits on the copy's branch that the main folder's HEAD lacks; 0 on any failure.
[[nodiscard]] std::uint64_t count_commits_ahead(const Copy& copy);
[[nodiscard]] bool is_merged_into_head(const Copy& copy);

// The folders of the task copies team mode made in this run; they pass the
// picked-folder check while their job runs.
struct TeamCopyFolders {
    std::mutex lock;
    std::set<std::string, std::less<>> folders;
};
[[nodiscard]] TeamCopyFolders& team_copy_folders();

// Whether the text, exactly as sent, is a recent folder, a copy's path or a
// team task's copy; an empty text never is.
[[nodiscard]] bool is_picked_folder(Store& store, std::string_view folder);

// None when `folder` is absent or empty; else the canonical path when the
// text, exactly as sent, is a recent folder, a copy's path or a team task's
// copy and check_folder_choice accepts it; else "Pick that folder again" or
// the folder check's sentence.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> check_picked_folder(
    Store& store, const std::optional<std::string>& folder);

// The answer of a command that needs a folder when none was picked, and of
// one that needs the chat's folder when the chat has none.
inline constexpr std::string_view kPickFolderFirstText = "Pick a folder first";
// check_picked_folder's answer for a path the user never picked.
inline constexpr std::string_view kPickAgainText = "Pick that folder again";
inline constexpr std::string_view kNoChatFolderText = "This chat has no folder";

}  // namespace qv
