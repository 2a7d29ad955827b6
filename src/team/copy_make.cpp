/*
 * Checks whether a chat's folder can have a git worktree of its own and makes one. The checked
 * folder leads to its repository's top and to its path below that top; after that a name free both
 * as a folder and as a branch is chosen, the worktree is added, and the same path is looked up
 * inside it. The record is saved last, so a refusal on the way leaves no record of a copy that
 * does not exist. Changes to the saved list go through one function, which removing a copy uses
 * too.
 */
#include "team/copy_work.h"

#include "util/text.h"

#include <algorithm>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFolder = kNoChatFolderText;
constexpr std::string_view kNotGit = "This folder is not a git folder, so it cannot have its own copy";
constexpr std::string_view kNotOwnGit =
    "This folder's git data belongs to another folder, so Quorvane cannot make a copy of it";
constexpr std::string_view kNoCommit =
    "This git folder has no commit yet. Commit once, then a chat can have its own copy.";
constexpr std::string_view kTooMany = "There are too many copies with this name";

// Upper-case letters are refused, so the text has to be lower-cased first, as copy_slug does.
bool is_ascii_letter_or_digit(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Nothing at all, not even a dangling link, stands at the path.
bool nothing_at(const fs::path& path) {
    // The link itself is examined, not its target. A path that cannot be examined does not get the
    // type not_found, so it counts as taken.
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

bool branch_exists(const fs::path& repo, const std::string& branch) {
    // With --verify the full ref name has to match exactly, so a tag of the same name does not
    // count as the branch.
    auto shown = run_copy_git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
    return shown && shown->ok;
}

// `path` is `root` or lies beneath it, part by part; both are canonical.
bool lies_inside(const fs::path& path, const fs::path& root) {
    // Comparing whole parts keeps /w/app-2 from counting as inside /w/app, which a comparison of
    // the text would allow. Reaching the end of root means that every part of it matched.
    auto [at_root, at_path] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return at_root == root.end();
}

}  // namespace

std::expected<void, std::string> edit_saved_copies(Store& store,
                                                   const std::function<void(json::array& copies)>& edit) {
    return update_store_file(store, "settings", [&](json::object& settings) {
        json::array copies;
        // A missing value, or one that is not an array, starts as an empty list and is replaced by
        // what edit leaves in it.
        if (auto* stored = settings.if_contains("copies"); stored && stored->is_array())
            copies = std::move(stored->get_array());
        edit(copies);
        settings["copies"] = std::move(copies);
    });
}

// A true answer does not promise that copy_make will work: a repository without a commit passes
// here and is refused there.
bool copy_can(Store& store, const std::string& folder) {
    auto checked = check_picked_folder(store, folder);
    if (!checked || !*checked) return false;
    auto top = git_root_and_prefix(fs::path(**checked));
    if (!top || !git_data_is_own(top->root)) return false;
    const auto paths = load_copies(store);
    // The saved paths are compared with the folder text as it was passed in, not with the checked
    // path.
    return std::find(paths.begin(), paths.end(), folder) == paths.end();
}

// For example "Fix  Login (v2)!" gives "fix-login-v2": the second space and the bracket add
// nothing after a "-", and the "-" left at the end is taken off.
std::string copy_slug(std::string_view name) {
    const std::string lower = to_lower(name);
    std::string slug;
    std::string_view rest = lower;
    while (!rest.empty() && slug.size() < kCopySlugChars) {
        const Utf8Step step = decode_utf8(rest);
        // At least one byte is dropped each time, so a step of length 0 cannot keep the loop
        // running for ever.
        rest.remove_prefix(std::max<std::size_t>(step.length, 1));
        if (step.valid && is_ascii_letter_or_digit(step.code_point)) slug += static_cast<char>(step.code_point);
        else if (!slug.empty() && slug.back() != '-') slug += '-';
    }
    while (slug.starts_with('-')) slug.erase(0, 1);
    while (slug.ends_with('-')) slug.pop_back();
    // A full-length slug was probably cut inside a word. "refactor the settings page" stops at
    // "refactor-the-settings-pa", whose last "-" is at 21, so "refactor-the-settings" stays. When
    // the last "-" is before 8, the hard cut stays, as too little of the name would be left.
    if (slug.size() == kCopySlugChars) {
        const auto dash = slug.rfind('-');
        if (dash != std::string::npos && dash >= kCopySlugCutFrom) slug.resize(dash);
    }
    return slug.empty() ? std::string("chat") : slug;
}

std::expected<Copy, std::string> copy_make(Store& store, const std::string& folder, std::string_view name) {
    auto checked = check_picked_folder(store, folder);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!*checked) return std::unexpected(std::string(kNoFolder));
    const std::string main = std::move(**checked);
    auto top = git_root_and_prefix(fs::path(main));
    if (!top) return std::unexpected(std::string(kNotGit));
    const fs::path& repo = top->root;
    if (!git_data_is_own(repo)) return std::unexpected(std::string(kNotOwnGit));
    // The new branch has to start at a commit, and HEAD names none in a repository that was only
    // just initialised.
    auto commit = run_copy_git(repo, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
    if (!commit || !commit->ok) return std::unexpected(std::string(kNoCommit));
    auto home = copies_home(repo);
    if (!home) return std::unexpected(std::move(home.error()));

    const std::string slug = copy_slug(name);
    std::optional<std::string> chosen;
    // The first try is the plain slug, the next "login-2", and so on. The branch is checked as
    // well as the folder because copy_remove leaves an unmerged branch behind after its folder is
    // gone.
    for (int number = 1; number <= kCopyNameTries && !chosen; ++number) {
        std::string candidate = number == 1 ? slug : slug + "-" + std::to_string(number);
        if (nothing_at(*home / candidate) && !branch_exists(repo, "quorvane/" + candidate)) chosen = std::move(candidate);
    }
    if (!chosen) return std::unexpected(std::string(kTooMany));
    const std::string branch = "quorvane/" + *chosen;

    // Starting at HEAD means that changes not yet committed in the user's folder are not in the
    // copy.
    auto root = add_copy_worktree(repo, *home / *chosen, branch, "HEAD");
    if (!root) return std::unexpected(std::move(root.error()));
    auto path = canonical_existing_path(*root / top->prefix);
    std::error_code ec;
    // The canonical path can also lead out of the worktree through a link that git tracks; such a
    // folder is refused too, or the chat would work outside its copy.
    if (!path || !fs::is_directory(*path, ec) || !lies_inside(*path, *root)) {
        // The chat's folder holds nothing git tracks, so the copy has no such folder.
        if (auto removed = remove_copy_worktree(repo, *root); !removed) return std::unexpected(std::move(removed.error()));
        // Git does not delete a branch that a worktree has checked out, so this has to come after
        // the removal of the worktree.
        if (auto deleted = copy_git_checked(repo, {"branch", "-D", branch}); !deleted)
            return std::unexpected(std::move(deleted.error()));
        std::string inside = top->prefix;
        while (inside.ends_with('/')) inside.pop_back();
        return std::unexpected("The folder " + inside + " is not in git yet, so it cannot have its own copy. Commit it once first.");
    }

    // The first path is the chat's folder inside the worktree and the fourth the worktree's top;
    // they differ when the chat's folder is below the repository's top. The first is what
    // copy_remove compares to drop the record.
    Copy copy{path->string(), main, repo.string(), root->string(), branch};
    auto saved = edit_saved_copies(store, [&](json::array& copies) { copies.push_back(copy_json(copy)); });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return copy;
}

}  // namespace qv
