#include "team/copy_work.h"

#include "util/text.h"

#include <algorithm>
#include <set>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCopyGone = "The copy is not there any more";
constexpr std::string_view kRepoNotOwnGit =
    "Your own folder's git data belongs to another folder, so Quorvane cannot hand the work back into it";
constexpr std::string_view kCopyNotOwnGit =
    "This copy's git data belongs to another folder, so Quorvane cannot hand its work back";
constexpr std::string_view kMergeUnderWay =
    "Your own folder is in the middle of a merge. Finish or stop that merge first, then hand off again.";

json::array names_json(const std::vector<std::string>& names) {
    json::array list;
    for (const auto& name : names) list.emplace_back(name);
    return list;
}

json::object conflict_object(const std::vector<std::string>& files, const std::string& into) {
    return json::object{{"conflict", names_json(files)}, {"into", into}};
}

// Both folders are there with git data of their own and the user's folder
// is not in the middle of a merge; the branch the work goes into.
std::expected<std::string, std::string> hand_off_target(const Copy& copy) {
    const fs::path repo(copy.repo);
    std::error_code ec;
    if (!fs::is_directory(fs::path(copy.root), ec)) return std::unexpected(std::string(kCopyGone));
    // The records come from other computers too, and a folder's .git can change after the copy was made.
    if (!git_data_is_own(repo)) return std::unexpected(std::string(kRepoNotOwnGit));
    if (!git_data_is_own(fs::path(copy.root))) return std::unexpected(std::string(kCopyNotOwnGit));
    auto merging = run_copy_git(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
    if (!merging) return std::unexpected(std::move(merging.error()));
    if (merging->ok) return std::unexpected(std::string(kMergeUnderWay));
    return current_branch_name(repo);
}

// The conflict answer when the merge, tried on trees alone, would conflict;
// none when it would not. A conflict found this way touches no file.
std::expected<std::optional<json::object>, std::string> predicted_conflict(const Copy& copy, const std::string& into) {
    auto predicted = run_copy_git(fs::path(copy.repo), {"merge-tree", "--write-tree", "--name-only", "--no-messages",
                                                        "-z", "HEAD", copy.branch});
    if (!predicted) return std::unexpected(std::move(predicted.error()));
    if (predicted->code != 1) return std::optional<json::object>();
    std::vector<std::string> names = git_name_list(predicted->out);
    if (!names.empty()) names.erase(names.begin());  // the merged tree's id
    return conflict_object(names, into);
}

// Merges the copy's branch into the user's folder; the done answer, or the
// conflict answer when git stopped on one.
std::expected<json::object, std::string> merge_copy_branch(const Copy& copy, const std::string& message,
                                                           const std::vector<std::string>& files,
                                                           bool user_has_changes, const std::string& into) {
    const fs::path repo(copy.repo);
    const std::string merge_message = message + " (handed off from " + copy.branch + ")";
    // The merge commit is signed as the copy's commits are when the user set no name.
    std::vector<std::string> merge = copy_identity_arguments(repo);
    merge.insert(merge.end(), {"merge", "--no-edit", "-m", merge_message, copy.branch});
    auto merged = run_copy_git(repo, merge);
    if (!merged) return std::unexpected(std::move(merged.error()));
    if (merged->ok) return json::object{{"done", true}, {"files", names_json(files)}, {"into", into}};

    auto unmerged = run_copy_git(repo, {"diff", "--name-only", "-z", "--diff-filter=U"});
    if (!unmerged) return std::unexpected(std::move(unmerged.error()));
    const std::vector<std::string> conflicted = git_name_list(unmerged->out);
    if (conflicted.empty()) {
        const auto end = merged->err.find('\n');
        const std::string first =
            trim_one_newline(merged->err.substr(0, end == std::string::npos ? end : end + 1));
        return std::unexpected("Git: " + (first.empty() ? std::string("the merge did not work") : first));
    }
    // A folder that held nothing of the user's uncommitted goes back as it was;
    // otherwise the merge is left for the user, so no change of theirs is touched.
    if (!user_has_changes) (void)run_copy_git(repo, {"merge", "--abort"});
    json::object result = conflict_object(conflicted, into);
    result["left"] = user_has_changes;
    return result;
}

}  // namespace

std::string hand_off_message(std::string_view title) {
    const std::string words = join_whitespace_runs(title);
    const std::string_view kept = first_chars(words, kHandOffTitleChars);
    return "Quorvane: " + (kept.empty() ? std::string("changes from a chat") : std::string(kept));
}

std::expected<json::object, std::string> copy_hand_off(Store& store, std::string_view path, std::string_view title) {
    const std::string message = hand_off_message(title);
    auto found = find_copy(store, path);
    if (!found) return std::unexpected(std::move(found.error()));
    const Copy& copy = *found;
    const fs::path repo(copy.repo);
    auto into = hand_off_target(copy);
    if (!into) return std::unexpected(std::move(into.error()));

    if (auto committed = commit_copy_changes(fs::path(copy.root), message); !committed)
        return std::unexpected(std::move(committed.error()));
    if (is_merged_into_head(copy))
        return json::object{{"done", true}, {"nothing", true}, {"into", *into}, {"files", json::array()}};
    auto conflict = predicted_conflict(copy, *into);
    if (!conflict) return std::unexpected(std::move(conflict.error()));
    if (*conflict) return std::move(**conflict);

    auto changed = copy_git_checked(repo, {"diff", "--name-only", "-z", "HEAD..." + copy.branch});
    if (!changed) return std::unexpected(std::move(changed.error()));
    const std::vector<std::string> files = git_name_list(*changed);
    auto uncommitted = uncommitted_files(repo);
    if (!uncommitted) return std::unexpected(std::move(uncommitted.error()));
    const std::set<std::string, std::less<>> mine(uncommitted->begin(), uncommitted->end());
    std::vector<std::string> busy;
    for (const auto& file : files)
        if (mine.contains(file)) busy.push_back(file);
    if (!busy.empty()) return json::object{{"busy", names_json(busy)}, {"into", *into}};
    return merge_copy_branch(copy, message, files, !uncommitted->empty(), *into);
}

}  // namespace qv
