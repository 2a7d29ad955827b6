/*
 * Reports on a saved copy, opens it, or removes it, each time starting from the record found by
 * its path. Removal first commits what is uncommitted, then takes the worktree away, then deletes
 * the branch if it is merged, and drops the record last. A failure before that last step leaves
 * the record in place, so the removal can be tried again, even when the folder is already gone.
 */
#include "team/copy_work.h"

#include "platform/default_app.h"

#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeptMessage = "Quorvane: kept before removing the copy";

bool folder_there(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
}

// Returned before anything is changed; the caller goes ahead by calling again with `sure` set.
json::object question(std::uint64_t changed, std::uint64_t ahead) {
    return json::object{{"ask", json::object{{"changed", changed}, {"ahead", ahead}}}};
}

}  // namespace

std::expected<json::object, std::string> copy_look(Store& store, std::string_view path) {
    auto found = find_copy(store, path);
    if (!found) return std::unexpected(std::move(found.error()));
    const Copy& copy = *found;
    if (!folder_there(copy.root)) return json::object{{"branch", copy.branch}, {"gone", true}};
    auto uncommitted = uncommitted_files(fs::path(copy.root));
    // A failed listing shows as 0 changes here, while copy_remove stops on the same failure
    // because it is about to delete the folder.
    const std::uint64_t changed = uncommitted ? uncommitted->size() : 0;
    const std::uint64_t ahead = count_commits_ahead(copy);
    // Uncommitted work is in no branch, so a copy with changes is not merged, and git is not
    // asked.
    const bool merged = changed == 0 && is_merged_into_head(copy);
    auto into = current_branch_name(fs::path(copy.repo));
    // Stays null when the name of the user's branch cannot be read; the rest of the answer is
    // still given.
    json::value branch_name = nullptr;
    if (into) branch_name = json::value(*into);
    return json::object{
        {"branch", copy.branch}, {"changed", changed}, {"ahead", ahead}, {"merged", merged}, {"into", branch_name}};
}

std::expected<void, std::string> copy_open(Store& store, std::string_view path, bool test_run) {
    auto found = find_copy(store, path);
    if (!found) return std::unexpected(std::move(found.error()));
    // The record is looked up before this, so an unknown path fails in a test run as well.
    if (test_run) return {};
    if (auto opened = open_in_default_app(fs::path(found->path)); !opened)
        return std::unexpected("The folder did not open: " + opened.error());
    return {};
}

std::expected<json::object, std::string> copy_remove(Store& store, std::string_view path, bool sure) {
    auto found = find_copy(store, path);
    if (!found) return std::unexpected(std::move(found.error()));
    const Copy& copy = *found;
    const fs::path repo(copy.repo);
    const fs::path root(copy.root);
    // When the folder is already gone, pruning clears git's own entry for it, which would
    // otherwise still hold the branch as checked out and block its deletion. No question is asked
    // in that case, since an unmerged branch stays anyway.
    if (folder_there(copy.root)) {
        auto uncommitted = uncommitted_files(root);
        if (!uncommitted) return std::unexpected(std::move(uncommitted.error()));
        const std::uint64_t changed = uncommitted->size();
        const std::uint64_t ahead = count_commits_ahead(copy);
        if (changed != 0) {
            if (!sure) return question(changed, ahead);
            // The commit puts the changes on the copy's branch, where they outlive the folder.
            // With 2 changed files and no commits ahead, the branch is then one commit ahead, so
            // it is kept below and named in the answer.
            if (auto kept = commit_copy_changes(root, kKeptMessage); !kept)
                return std::unexpected(std::move(kept.error()));
        } else if (!sure && !is_merged_into_head(copy)) {
            // Nothing is uncommitted here, but the branch has commits that the user's branch
            // lacks, for example changed 0 and ahead 3.
            return question(changed, ahead);
        }
        // Without --force git refuses a worktree with modified or untracked files, so a file
        // written since the check above stops the removal instead of being lost.
        if (auto removed = copy_git_checked(repo, {"worktree", "remove", root.string()}); !removed)
            return std::unexpected(std::move(removed.error()));
    } else if (auto pruned = copy_git_checked(repo, {"worktree", "prune"}); !pruned) {
        return std::unexpected(std::move(pruned.error()));
    }

    // A branch whose work is not all in the user's branch stays, whatever `sure` says.
    bool deleted = false;
    if (is_merged_into_head(copy)) {
        auto gone = run_copy_git(repo, {"branch", "-d", copy.branch});
        // A failed deletion is not an error: the branch then stays and its name is returned as
        // `kept`.
        deleted = gone && gone->ok;
    }
    // The copies home goes with its last copy; one still in use stays.
    if (root.has_parent_path()) (void)::rmdir(root.parent_path().c_str());

    auto saved = edit_saved_copies(store, [&](json::array& copies) {
        json::array kept;
        for (auto& element : copies) {
            auto record = copy_from_json(element);
            // An element that cannot be read as a copy stays in the list; every record with this
            // path goes, duplicates included.
            if (!record || record->path != path) kept.push_back(std::move(element));
        }
        copies = std::move(kept);
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    json::value kept = nullptr;
    if (!deleted) kept = json::value(copy.branch);
    return json::object{{"removed", true}, {"kept", kept}};
}

}  // namespace qv
