/*
 * Keeps the list of a chat's git worktree copies, runs the git commands that create, commit,
 * compare and remove them, and decides whether a folder text counts as picked by the user. Stored
 * records enter through copy_from_json, and read_copies feeds both the lookups and the
 * picked-folder check. Git work goes through run_copy_git, which fails only when git does not
 * start, or through copy_git_checked, which also turns a failed run into a sentence. The set of
 * team folders is the one piece of state held in memory here, and it is read under its own lock;
 * saved copies are read from the store on each call.
 */
#include "team/copies.h"

#include "core/user_files.h"
#include "tools/folder_check.h"
#include "util/json_member.h"
#include "util/os_error.h"
#include "util/text.h"

#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWholeDriveText = "A whole drive cannot have a copy. Pick a folder on it.";

}  // namespace

std::optional<Copy> copy_from_json(const json::value& element) {
    const auto* object = element.if_object();
    if (!object) return std::nullopt;
    auto path = json_optional_text(*object, "path");
    auto main = json_optional_text(*object, "main");
    auto repo = json_optional_text(*object, "repo");
    auto root = json_optional_text(*object, "root");
    auto branch = json_optional_text(*object, "branch");
    if (!path || !main || !repo || !root || !branch || !is_copy_branch(*branch)) return std::nullopt;
    // Folders are saved canonical, so a relative one (or one that reads as an option) came from elsewhere.
    for (const std::string* folder : {&*path, &*main, &*repo, &*root})
        if (!folder->starts_with('/')) return std::nullopt;
    return Copy{std::move(*path), std::move(*main), std::move(*repo), std::move(*root), std::move(*branch)};
}

bool is_copy_branch(std::string_view branch) {
    constexpr std::string_view prefix = "quorvane/";
    // The bare prefix is refused, so "quorvane/fix-2" passes while "quorvane/" and "quorvane/a/b"
    // do not. The fixed start also means an accepted name cannot begin with "-".
    if (!branch.starts_with(prefix) || branch.size() == prefix.size()) return false;
    for (char c : branch.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::vector<Copy> read_copies(Store& store) {
    auto stored = read_setting(store, "copies");
    if (!stored || !stored->is_array()) return {};
    std::vector<Copy> copies;
    for (const auto& element : stored->get_array())
        if (auto copy = copy_from_json(element)) copies.push_back(std::move(*copy));
    return copies;
}

std::vector<std::string> load_copies(Store& store) {
    std::vector<std::string> paths;
    for (auto& copy : read_copies(store)) paths.push_back(std::move(copy.path));
    return paths;
}

// Compares text only: another spelling of the same folder, such as one with a trailing slash, is
// not found. With duplicate records the oldest one wins.
std::expected<Copy, std::string> find_copy(Store& store, std::string_view path) {
    for (auto& copy : read_copies(store))
        if (copy.path == path) return std::move(copy);
    return std::unexpected(std::string("Quorvane does not know that copy"));
}

// Writes the same five keys that copy_from_json requires; a key changed in one place alone would
// make saved copies unreadable.
json::object copy_json(const Copy& copy) {
    return json::object{
        {"path", copy.path}, {"main", copy.main}, {"repo", copy.repo}, {"root", copy.root}, {"branch", copy.branch}};
}

std::expected<fs::path, std::string> copies_home(const fs::path& folder) {
    if (!folder.has_relative_path()) return std::unexpected(std::string(kWholeDriveText));
    // A trailing slash leaves an empty file name, which would yield a folder named just
    // "-quorvane" inside the chosen one. "/home/u/app/" is first cut to "/home/u/app", and the
    // answer is then "/home/u/app-quorvane".
    fs::path plain = folder;
    while (plain.has_relative_path() && plain.filename().empty()) plain = plain.parent_path();
    if (!plain.has_relative_path()) return std::unexpected(std::string(kWholeDriveText));
    return plain.parent_path() / (plain.filename().native() + "-quorvane");
}

std::expected<fs::path, std::string> canonical_existing_path(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    // Any failure to resolve the path ends in this sentence, including a folder on the way that
    // may not be read.
    if (ec) return std::unexpected(lossy_utf8(path.native()) + " is not there any more");
    return real;
}

std::string trim_one_newline(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
        // A "\r" goes only together with the "\n" after it: "a\r\n" becomes "a", "a\n\n" becomes
        // "a\n" and "a\r" stays. Other white space is kept because it can belong to a path.
        if (text.ends_with('\r')) text.remove_suffix(1);
    }
    return std::string(text);
}

std::vector<std::string> git_file_list(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = trim_unicode_whitespace(text.substr(0, end));
        if (!line.empty()) lines.emplace_back(line);
        // Needed for a last line without a line feed: npos + 1 wraps to 0, so remove_prefix would
        // take nothing away and the loop would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string> git_name_list(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        const auto end = text.find('\0');
        // Names are not trimmed, since a file name may hold spaces or line feeds; that is why this
        // list is split at zero bytes. "a\0\0b" gives "a" and "b".
        if (end != 0) names.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return names;
}

TeamCopyFolders& team_copy_folders() {
    // One set for the whole process, created on first use. Whoever touches `folders` must hold
    // `lock`.
    static TeamCopyFolders folders;
    return folders;
}

bool is_picked_folder(Store& store, std::string_view folder) {
    if (folder.empty()) return false;
    bool picked = false;
    {
        auto& team = team_copy_folders();
        // The lock covers just this lookup and is released before the store is read below.
        std::lock_guard guard(team.lock);
        picked = team.folders.contains(folder);
    }
    if (!picked) {
        std::set<std::string, std::less<>> known;
        if (auto recent = read_setting(store, "folders"); recent && recent->is_array()) {
            std::vector<std::string> texts;
            bool all_texts = true;
            for (const auto& item : recent->get_array()) {
                if (!item.is_string()) {
                    all_texts = false;
                    break;
                }
                texts.emplace_back(item.get_string());
            }
            // The recent folders count only when the whole list is text: ["/a", 3] adds nothing,
            // not even "/a". Saved copies are added either way.
            if (all_texts) known.insert(texts.begin(), texts.end());
        }
        for (auto& path : load_copies(store)) known.insert(std::move(path));
        picked = known.contains(folder);
    }
    return picked;
}

std::expected<std::optional<std::string>, std::string> check_picked_folder(Store& store,
                                                                         const std::optional<std::string>& folder) {
    // No folder is a valid answer here, distinct from a refusal, so callers must test both the
    // expected and the optional inside it.
    if (!folder || folder->empty()) return std::optional<std::string>();
    // The match is made on the text exactly as sent, before check_folder_choice sees it, so a path
    // that was never picked gets no further.
    if (!is_picked_folder(store, *folder)) return std::unexpected(std::string(kPickAgainText));
    auto checked = check_folder_choice(fs::path(*folder));
    if (!checked) return std::unexpected(std::move(checked.error()));
    return std::optional<std::string>(checked->string());
}

}  // namespace qv

namespace qv {

namespace {

constexpr std::string_view kNoGit = "Git is not installed on this computer, so a copy cannot be made";
// A worktree entry's `gitdir` holds one path.
constexpr std::size_t kGitEntryBytes = 64 * 1024;
constexpr std::string_view kNotOnBranch =
    "Your own folder is not on a branch right now, so there is nothing to bring the changes into. Check out a "
    "branch first.";

}  // namespace

// A git that ran and reported failure still counts as a value here, with `ok` false. Callers use
// that where a failing exit is an ordinary answer, as in is_merged_into_head.
std::expected<GitOutcome, std::string> run_copy_git(const fs::path& folder, const std::vector<std::string>& arguments) {
    auto outcome = run_git_blocking(folder, arguments);
    if (!outcome) return std::unexpected(std::string(kNoGit));
    return std::move(*outcome);
}

std::expected<std::string, std::string> copy_git_checked(const fs::path& folder, const std::vector<std::string>& arguments) {
    auto outcome = run_copy_git(folder, arguments);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->ok) return std::move(outcome->out);
    // Stays the answer when git printed nothing but blank, warning and hint lines. Otherwise the
    // first other line is taken and its leading labels are cut: "warning: x\nfatal: bad revision"
    // gives "Git: bad revision".
    std::string_view chosen = "it did not work";
    std::string_view rest = outcome->err;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!trim_unicode_whitespace(line).empty() && !line.starts_with("warning:") && !line.starts_with("hint:")) {
            chosen = line;
            break;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    while (chosen.starts_with("fatal: ")) chosen.remove_prefix(7);
    while (chosen.starts_with("error: ")) chosen.remove_prefix(7);
    return std::unexpected("Git: " + std::string(chosen));
}

std::vector<std::string> copy_identity_arguments(const fs::path& folder) {
    auto name = run_copy_git(folder, {"config", "user.name"});
    bool identity = name && name->ok && !name->out.empty();
    if (identity) {
        auto email = run_copy_git(folder, {"config", "user.email"});
        identity = email && email->ok && !email->out.empty();
    }
    // Name and email are taken together: if either is missing, both are replaced for that commit,
    // so it never mixes the user's name with the program's address.
    if (identity) return {};
    return {"-c", "user.name=Quorvane", "-c", "user.email=" + std::string(kQuorvaneGitEmail)};
}

std::expected<bool, std::string> commit_copy_changes(const fs::path& folder, std::string_view message) {
    if (auto added = copy_git_checked(folder, {"add", "-A"}); !added) return std::unexpected(std::move(added.error()));
    auto staged = run_copy_git(folder, {"diff", "--cached", "--quiet"});
    if (!staged) return std::unexpected(std::move(staged.error()));
    // `diff --quiet` succeeds when nothing is staged, so success means there is nothing to commit.
    // A failing exit is the normal sign of changes, which is why this run does not go through
    // copy_git_checked.
    if (staged->ok) return false;
    std::vector<std::string> arguments = copy_identity_arguments(folder);
    // The `-c` options belong to git itself and must stand before the word "commit", so the
    // subcommand is appended after them.
    arguments.insert(arguments.end(), {"commit", "-q", "-m", std::string(message)});
    if (auto committed = copy_git_checked(folder, arguments); !committed)
        return std::unexpected(std::move(committed.error()));
    return true;
}

std::expected<fs::path, std::string> add_copy_worktree(const fs::path& repo_folder, const fs::path& copy_folder,
                                                       std::string_view branch, std::string_view start_point) {
    if (copy_folder.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(copy_folder.parent_path(), ec);
        if (ec) return std::unexpected("The folder for copies could not be made: " + os_error_text(ec.value()));
    }
    // `-b` creates the branch at `start_point`, and git fails if that branch already exists.
    auto added = copy_git_checked(repo_folder, {"worktree", "add", "-q", "-b", std::string(branch),
                                                copy_folder.string(), std::string(start_point)});
    if (!added) return std::unexpected(std::move(added.error()));
    // Resolved only now because a canonical path needs the folder to exist. Saved copies hold
    // absolute folders, and copy_from_json would drop a relative one.
    return canonical_existing_path(copy_folder);
}

std::expected<void, std::string> remove_copy_worktree(const fs::path& repo_folder, const fs::path& copy_folder) {
    std::error_code ec;
    if (fs::is_directory(copy_folder, ec)) {
        // Work that was never committed would be lost with the folder, so any changed or untracked
        // file stops the removal, and so does a status that cannot be read.
        auto changed = uncommitted_files(copy_folder);
        if (!changed) return std::unexpected(std::move(changed.error()));
        if (!changed->empty()) return std::unexpected(std::string("it has changes that are not committed"));
        if (auto removed = copy_git_checked(repo_folder, {"worktree", "remove", copy_folder.string()}); !removed)
            return std::unexpected(std::move(removed.error()));
    } else if (auto pruned = copy_git_checked(repo_folder, {"worktree", "prune"}); !pruned) {
        return std::unexpected(std::move(pruned.error()));
    }
    // The copies home goes with its last copy; a home still in use stays.
    if (copy_folder.has_parent_path()) ::rmdir(copy_folder.parent_path().c_str());
    return {};
}

std::expected<std::vector<std::string>, std::string> uncommitted_files(const fs::path& folder) {
    // `-z` keeps unusual names unquoted, and `--untracked-files=all` lists the files inside a new
    // folder instead of the folder alone.
    auto status = copy_git_checked(folder, {"status", "--porcelain", "-z", "--untracked-files=all"});
    if (!status) return std::unexpected(std::move(status.error()));
    std::vector<std::string> files;
    std::string_view rest = *status;
    bool skip_next = false;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (skip_next) {
            skip_next = false;
            continue;
        }
        // An entry is two status letters, a space and a path, so fewer than four characters hold
        // no path. " M a.txt" gives "a.txt".
        if (entry.size() < 4) continue;
        files.emplace_back(entry.substr(3));
        // With `-z` a rename or copy is followed by its old path as an entry of its own, without
        // status letters. "R  new\0old\0" must give "new" alone; read as an entry, the old path
        // would lose its first three characters.
        skip_next = entry[0] == 'R' || entry[0] == 'C';
    }
    return files;
}

std::optional<GitRootAndPrefix> git_root_and_prefix(const fs::path& folder) {
    auto top = run_copy_git(folder, {"rev-parse", "--show-toplevel"});
    if (!top || !top->ok) return std::nullopt;
    auto prefix = run_copy_git(folder, {"rev-parse", "--show-prefix"});
    if (!prefix || !prefix->ok) return std::nullopt;
    // Canonical so that it can be compared with other canonical paths. `prefix` is kept as git
    // wrote it, with its final slash.
    auto root = canonical_existing_path(fs::path(top->out));
    if (!root) return std::nullopt;
    return GitRootAndPrefix{std::move(*root), std::move(prefix->out)};
}

namespace {

struct GitDirs {
    fs::path git_dir;
    fs::path common_dir;
};

// Both folders from one run, a line each; a path holding a line feed makes
// the lines ambiguous, and each is then asked alone.
std::optional<GitDirs> git_dirs(const fs::path& folder) {
    auto both = run_copy_git(folder, {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir"});
    if (!both || !both->ok) return std::nullopt;
    const std::string_view out = both->out;
    const std::size_t end = out.find('\n');
    // Exactly one line feed means two whole paths, as in "/r/.git/worktrees/a\n/r/.git".
    if (end != std::string_view::npos && out.find('\n', end + 1) == std::string_view::npos)
        return GitDirs{fs::path(out.substr(0, end)), fs::path(out.substr(end + 1))};
    auto git_dir = run_copy_git(folder, {"rev-parse", "--absolute-git-dir"});
    auto common = run_copy_git(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!git_dir || !git_dir->ok || !common || !common->ok) return std::nullopt;
    return GitDirs{fs::path(git_dir->out), fs::path(common->out)};
}

}  // namespace

bool git_data_is_own(const fs::path& top) {
    std::error_code ec;
    // The comparisons below are between whole paths, so the folder must first be free of links.
    const fs::path folder = fs::canonical(top, ec);
    if (ec) return false;
    const fs::path dot_git = folder / ".git";
    const fs::file_type kind = fs::symlink_status(dot_git, ec).type();
    // A .git link is refused like a .git file that names another folder's data.
    if (ec || (kind != fs::file_type::directory && kind != fs::file_type::regular)) return false;
    auto dirs = git_dirs(folder);
    if (!dirs) return false;
    const fs::path git_dir = fs::canonical(dirs->git_dir, ec);
    if (ec) return false;
    // `dot_git` is already canonical here, being a real folder inside a canonical one, so plain
    // equality shows whether git really uses it.
    if (kind == fs::file_type::directory) return git_dir == dot_git;
    // Every name read below must lead back to this very folder.
    auto names_this_folder = [&](std::string_view named, const fs::path& wanted) {
        fs::path path(trim_one_newline(named));
        if (path.empty()) return false;
        // Git may store a path relative to the git folder. For a submodule with its data in
        // /s/.git/modules/lib, "../../../lib" leads to /s/lib.
        if (path.is_relative()) path = git_dir / path;
        std::error_code resolved;
        return fs::canonical(path, resolved) == wanted && !resolved;
    };
    if (fs::symlink_status(git_dir / "commondir", ec).type() == fs::file_type::regular) {
        // A linked worktree is one its repository lists: its git folder is
        // that repository's worktrees/<name>, which names this .git file back.
        // Git data made up inside the folder can name any repository.
        const fs::path repository = fs::canonical(dirs->common_dir, ec);
        // For a repository at /r the entry must sit directly in /r/.git/worktrees, as
        // /r/.git/worktrees/a does.
        if (ec || git_dir.parent_path() != repository / "worktrees") return false;
        auto entry = open_checked_folder(git_dir);
        if (!entry) return false;
        auto named = read_file_at(entry->get(), "gitdir", kGitEntryBytes);
        // `gitdir` names the worktree's .git file, so it is compared with `dot_git`;
        // `core.worktree` below names the folder itself.
        return named && names_this_folder(*named, dot_git);
    }
    // A git folder that is no linked worktree works for this folder only
    // when it says so itself; any other (another folder's .git, a git folder
    // shared by several folders) cannot be told apart from a stranger's.
    auto worktree = run_copy_git(folder, {"config", "--file", (git_dir / "config").string(), "--get", "core.worktree"});
    // `--file` limits the question to this git folder's own config, so a value from the user's
    // settings cannot answer it. When the key is not set, git fails and the answer is false.
    return worktree && worktree->ok && names_this_folder(worktree->out, folder);
}

std::expected<std::string, std::string> current_branch_name(const fs::path& folder) {
    auto branch = run_copy_git(folder, {"symbolic-ref", "-q", "--short", "HEAD"});
    if (!branch) return std::unexpected(std::move(branch.error()));
    // On a detached HEAD symbolic-ref fails quietly, which leads to the sentence below.
    if (branch->ok && !branch->out.empty()) return std::move(branch->out);
    return std::unexpected(std::string(kNotOnBranch));
}

std::uint64_t count_commits_ahead(const Copy& copy) {
    auto counted = copy_git_checked(fs::path(copy.repo), {"rev-list", "--count", "HEAD.." + copy.branch});
    if (!counted) return 0;
    std::string_view digits = *counted;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so the sum
    // below cannot overflow.
    if (digits.empty() || digits.size() > 19) return 0;
    std::uint64_t count = 0;
    for (char c : digits) {
        // Even a line feed left at the end would make the count 0, so `out` has to arrive without
        // one.
        if (c < '0' || c > '9') return 0;
        count = count * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return count;
}

bool is_merged_into_head(const Copy& copy) {
    // Exit 0 means the branch is contained in HEAD, which also holds for a branch without commits
    // of its own. False covers both "not merged" and a run that failed, so it does not prove that
    // commits are outstanding.
    auto merged = run_copy_git(fs::path(copy.repo), {"merge-base", "--is-ancestor", copy.branch, "HEAD"});
    return merged && merged->ok;
}

}  // namespace qv
