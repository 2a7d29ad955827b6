#include "team/copy_work.h"

#include "support/temp_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kMergeUnderWay =
    "Your own folder is in the middle of a merge. Finish or stop that merge first, then hand off again.";
constexpr std::string_view kNotOnBranch =
    "Your own folder is not on a branch right now, so there is nothing to bring the changes into. Check out a "
    "branch first.";

TEST(CopySlug, names_become_short_lower_case_ascii_slugs) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Implement websocket reconnection logic", "implement-websocket"},
        {"Refactor authentication middleware", "refactor-authentication"},
        {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnopqrstuvwx"},
        {"  Fix   the LOGIN form!! ", "fix-the-login-form"},
        {"...!?", "chat"},
        {"Ελληνικά", "chat"},
        {"日本語のチャット", "chat"},
        {"", "chat"},
        {"Café au lait", "caf-au-lait"},
        {"abc-defghijklmnopqrstuvwxyz", "abc-defghijklmnopqrstuvw"},
        {"abcdefghijklmnopqrstuvw-xyz", "abcdefghijklmnopqrstuvw"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(copy_slug(name), slug) << name;
}

TEST(CopySlug, the_hand_off_message_is_one_line_of_at_most_sixty_characters) {
    EXPECT_EQ(hand_off_message(" \n\t "), "Quorvane: changes from a chat");
    EXPECT_EQ(hand_off_message("Fix\n the   login\r\nform"), "Quorvane: Fix the login form");
    const std::string long_title(100, 'e');
    EXPECT_EQ(hand_off_message(long_title), "Quorvane: " + std::string(60, 'e'));
    std::string accents;
    for (int i = 0; i < 100; ++i) accents += "é";
    std::string kept;
    for (int i = 0; i < 60; ++i) kept += "é";
    EXPECT_EQ(hand_off_message(accents), "Quorvane: " + kept);
}

// A real repository on the branch main, picked as a folder, with git kept
// away from the machine's own configuration.
struct CopyWork : ::testing::Test {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path repo = base / "app";
    fs::path home = base / "app-quorvane";
    ScopedEnv home_env{"HOME", base.c_str()};
    ScopedEnv profile{"USERPROFILE", base.c_str()};
    ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
    StoreRef store;

    void SetUp() override {
        fs::create_directories(repo / "web");
        fs::create_directories(base / "data");
        git(repo, {"init", "-q", "-b", "main"});
        write(repo, "web/index.html", "one\ntwo\nthree\n");
        write(repo, "web/say \"hi\" now.txt", "hi\n");
        ASSERT_EQ(commit_copy_changes(repo, "first").value_or(false), true);
        store = open_store(base / "data");
        pick({repo, repo / "web"});
    }
    void pick(const std::vector<fs::path>& folders) {
        json::array list;
        for (const auto& folder : folders) list.emplace_back(folder.string());
        ASSERT_TRUE(update_store_file(*store, "settings", [&](json::object& s) { s["folders"] = list; }));
    }
    static void write(const fs::path& root, const std::string& name, std::string_view text) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string git(const fs::path& folder, const std::vector<std::string>& arguments) {
        auto out = copy_git_checked(folder, arguments);
        EXPECT_TRUE(out) << out.error();
        return out.value_or("");
    }
    bool has_branch(const std::string& branch) {
        auto shown = run_copy_git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch});
        return shown && shown->ok;
    }
    bool merging() {
        auto head = run_copy_git(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
        return head && head->ok;
    }
    Copy make(const fs::path& folder, std::string_view name = "Fix it") {
        auto made = copy_make(*store, folder.string(), name);
        EXPECT_TRUE(made) << made.error();
        return made.value_or(Copy{});
    }
    std::string hand_off(const Copy& copy, std::string_view title = "Fix it") {
        auto handed = copy_hand_off(*store, copy.path, title);
        return handed ? write_json(*handed) : handed.error();
    }
    std::string look(const Copy& copy) {
        auto looked = copy_look(*store, copy.path);
        return looked ? write_json(*looked) : looked.error();
    }
    std::string remove(const Copy& copy, bool sure) {
        auto removed = copy_remove(*store, copy.path, sure);
        return removed ? write_json(*removed) : removed.error();
    }
    // A git in front of the real one that does not know `merge-tree --write-tree`.
    void use_git_without_write_tree() {
        const fs::path bin = base / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "git") << "#!/bin/sh\n"
                                      "for a in \"$@\"; do [ \"$a\" = --write-tree ] && "
                                      "{ echo \"error: unknown option \\`write-tree'\" >&2; exit 129; }; done\n"
                                      "exec /usr/bin/git \"$@\"\n";
        ::chmod((bin / "git").c_str(), 0755);
        path_env.emplace("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
    }
    std::optional<ScopedEnv> path_env;
    // A repository beside the user's, with one commit of a file of its own.
    fs::path other_repository() {
        const fs::path other = base / "other";
        fs::create_directories(other);
        git(other, {"init", "-q", "-b", "main"});
        write(other, "theirs.txt", "theirs\n");
        EXPECT_EQ(commit_copy_changes(other, "theirs").value_or(false), true);
        return other;
    }
    // Nothing was committed, staged or branched in the other repository.
    static void expect_untouched(const fs::path& other) {
        EXPECT_EQ(git(other, {"status", "--porcelain"}), "");
        EXPECT_EQ(git(other, {"log", "--format=%s"}), "theirs");
        EXPECT_EQ(git(other, {"branch", "--list", "quorvane/*"}), "");
    }
    // A folder with a file of its own whose .git file names `git_dir`.
    fs::path pointing_at(const std::string& name, const fs::path& git_dir) {
        const fs::path folder = base / name;
        write(folder, ".git", "gitdir: " + git_dir.string() + "\n");
        write(folder, "mine.txt", "mine\n");
        return folder;
    }
    // Makes `folder` look like a linked worktree of `other` that `other`
    // never listed: its .git file names a worktree entry kept inside the
    // folder, which names `other` as its repository and this .git file back.
    static void forge_worktree_of(const fs::path& folder, const fs::path& other) {
        write(folder, ".git", "gitdir: .w\n");
        write(folder, ".w/commondir", (other / ".git").string() + "\n");
        write(folder, ".w/gitdir", (folder / ".git").string() + "\n");
        write(folder, ".w/HEAD", "ref: refs/heads/main\n");
    }
    fs::path forged_worktree(const std::string& name, const fs::path& other) {
        const fs::path folder = base / name;
        forge_worktree_of(folder, other);
        write(folder, "mine.txt", "mine\n");
        return folder;
    }
};

TEST_F(CopyWork, a_copy_takes_the_first_free_name_and_holds_only_committed_work) {
    write(repo, "web/draft.txt", "not committed\n");
    git(repo, {"branch", "quorvane/notes"});  // left from an earlier copy
    fs::create_directories(home);
    write(home, "notes-2", "a stray file");

    const Copy copy = make(repo / "web", "Notes");
    EXPECT_EQ(copy.branch, "quorvane/notes-3");
    EXPECT_EQ(copy.root, (home / "notes-3").string());
    EXPECT_EQ(copy.path, (home / "notes-3" / "web").string());
    EXPECT_EQ(copy.main, (repo / "web").string());
    EXPECT_EQ(copy.repo, repo.string());
    EXPECT_TRUE(fs::exists(fs::path(copy.path) / "index.html"));
    EXPECT_FALSE(fs::exists(fs::path(copy.path) / "draft.txt"));
    EXPECT_EQ(find_copy(*store, copy.path)->branch, "quorvane/notes-3");

    EXPECT_TRUE(copy_can(*store, (repo / "web").string()));
    EXPECT_FALSE(copy_can(*store, copy.path)) << "a copy has no copy of its own";
    EXPECT_TRUE(check_picked_folder(*store, copy.path)) << "the chat can work in its copy";

    const Copy top = make(repo, "日本語");
    EXPECT_EQ(top.branch, "quorvane/chat");
    EXPECT_EQ(top.path, top.root);
    EXPECT_EQ(make(repo, "!!!").branch, "quorvane/chat-2");
    EXPECT_EQ(load_copies(*store).size(), 3u);
}

TEST_F(CopyWork, a_folder_git_does_not_track_leaves_nothing_behind) {
    write(repo, ".gitignore", "build/\n");
    ASSERT_TRUE(commit_copy_changes(repo, "ignore"));
    fs::create_directories(repo / "build" / "out");
    pick({repo / "build" / "out"});
    auto made = copy_make(*store, (repo / "build" / "out").string(), "Build");
    EXPECT_EQ(made.error(), "The folder build/out is not in git yet, so it cannot have its own copy. Commit it once first.");
    EXPECT_FALSE(fs::exists(home));
    EXPECT_FALSE(has_branch("quorvane/build"));
    EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find("refs/heads/quorvane"), std::string::npos);
    EXPECT_TRUE(load_copies(*store).empty());
}

TEST_F(CopyWork, folders_that_cannot_have_a_copy_say_why) {
    const fs::path fresh = base / "fresh";
    const fs::path plain = base / "plain";
    fs::create_directories(fresh);
    fs::create_directories(plain);
    git(fresh, {"init", "-q", "-b", "main"});
    pick({fresh, plain});
    EXPECT_TRUE(copy_can(*store, fresh.string())) << "commits are not asked about";
    EXPECT_EQ(copy_make(*store, fresh.string(), "x").error(),
              "This git folder has no commit yet. Commit once, then a chat can have its own copy.");
    EXPECT_FALSE(copy_can(*store, plain.string()));
    EXPECT_EQ(copy_make(*store, plain.string(), "x").error(),
              "This folder is not a git folder, so it cannot have its own copy");
    EXPECT_EQ(copy_make(*store, "", "x").error(), "This chat has no folder");
    EXPECT_EQ(copy_make(*store, (base / "unpicked").string(), "x").error(), "Pick that folder again");
    EXPECT_FALSE(copy_can(*store, ""));
}

struct HandOffCase {
    std::string_view what;
    std::function<void(CopyWork&, const Copy&)> arrange;
    std::string expected;
    std::function<void(CopyWork&, const Copy&)> then;
};

TEST_F(CopyWork, a_hand_off_merges_only_what_cannot_touch_the_users_own_changes) {
    const std::string busy_name = "web/say \"hi\" now.txt";
    const std::vector<HandOffCase> cases = {
        {"nothing new", [](CopyWork&, const Copy&) {}, R"({"done":true,"nothing":true,"into":"main","files":[]})",
         [](CopyWork&, const Copy& c) { EXPECT_EQ(count_commits_ahead(c), 0u); }},
        {"an uncommitted change is committed and merged",
         [](CopyWork& t, const Copy& c) {
             write(c.root, "web/index.html", "one\nTWO\nthree\n");
             write(t.repo, "notes.txt", "the user's own, untouched\n");
         },
         R"({"done":true,"files":["web/index.html"],"into":"main"})",
         [](CopyWork& t, const Copy& c) {
             EXPECT_EQ(read(t.repo / "web/index.html"), "one\nTWO\nthree\n");
             EXPECT_EQ(read(t.repo / "notes.txt"), "the user's own, untouched\n");
             EXPECT_EQ(git(t.repo, {"log", "-1", "--format=%s"}), "Quorvane: Fix it");
             EXPECT_EQ(t.look(c), R"({"branch":")" + c.branch + R"(","changed":0,"ahead":0,"merged":true,"into":"main"})");
             write(c.root, "web/index.html", "again\n");
             EXPECT_EQ(t.look(c), R"({"branch":")" + c.branch + R"(","changed":1,"ahead":0,"merged":false,"into":"main"})");
         }},
        {"both sides moved: a merge commit names the copy's branch",
         [](CopyWork& t, const Copy& c) {
             write(c.root, "web/index.html", "one\ntwo\nthree\nfour\n");
             write(t.repo, "README", "the user's commit\n");
             ASSERT_EQ(commit_copy_changes(t.repo, "user's").value_or(false), true);
         },
         R"({"done":true,"files":["web/index.html"],"into":"main"})",
         [](CopyWork& t, const Copy& c) {
             EXPECT_EQ(git(t.repo, {"log", "-1", "--format=%s|%an"}),
                       "Quorvane: Fix it (handed off from " + c.branch + ")|Quorvane");
             EXPECT_EQ(t.hand_off(c), R"({"done":true,"nothing":true,"into":"main","files":[]})");
         }},
        {"a predicted conflict touches nothing",
         [](CopyWork& t, const Copy& c) {
             write(c.root, "web/index.html", "one\ncopy\nthree\n");
             write(t.repo, "web/index.html", "one\nuser\nthree\n");
             ASSERT_TRUE(commit_copy_changes(t.repo, "user's"));
             write(t.repo, "staged.txt", "staged\n");
             git(t.repo, {"add", "staged.txt"});
         },
         R"({"conflict":["web/index.html"],"into":"main"})",
         [](CopyWork& t, const Copy&) {
             EXPECT_FALSE(t.merging());
             EXPECT_EQ(git(t.repo, {"status", "--porcelain"}), "A  staged.txt");
             EXPECT_EQ(read(t.repo / "web/index.html"), "one\nuser\nthree\n");
         }},
        {"a file the user changed and did not commit is busy, named as it is",
         [&](CopyWork& t, const Copy& c) {
             write(c.root, busy_name, "copy\n");
             write(c.root, "web/index.html", "one\ncopy\nthree\n");
             write(t.repo, busy_name, "user\n");
         },
         R"({"busy":["web/say \"hi\" now.txt"],"into":"main"})",
         [&](CopyWork& t, const Copy&) {
             EXPECT_EQ(read(t.repo / busy_name), "user\n");
             EXPECT_EQ(read(t.repo / "web/index.html"), git(t.repo, {"show", "HEAD:web/index.html"}) + "\n");
         }},
        {"a name with quotes and spaces is merged",
         [&](CopyWork&, const Copy& c) { write(c.root, busy_name, "copy\n"); },
         R"({"done":true,"files":["web/say \"hi\" now.txt"],"into":"main"})",
         [&](CopyWork& t, const Copy&) { EXPECT_EQ(read(t.repo / busy_name), "copy\n"); }},
        {"the user's folder on a detached HEAD is refused before the copy is committed",
         [](CopyWork& t, const Copy& c) {
             write(c.root, "web/index.html", "changed\n");
             git(t.repo, {"checkout", "-q", "--detach"});
         },
         std::string(kNotOnBranch),
         [](CopyWork& t, const Copy& c) {
             EXPECT_EQ(uncommitted_files(c.root).value().size(), 1u);
             EXPECT_EQ(t.look(c), R"({"branch":")" + c.branch + R"(","changed":1,"ahead":0,"merged":false,"into":null})");
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const Copy copy = make(repo / "web", row.what);
        row.arrange(*this, copy);
        EXPECT_EQ(hand_off(copy), row.expected);
        row.then(*this, copy);
        // Back to a clean user folder on main for the next row.
        (void)run_copy_git(repo, {"merge", "--abort"});
        git(repo, {"checkout", "-q", "-f", "main"});
        git(repo, {"reset", "-q", "--hard"});
        git(repo, {"clean", "-q", "-fd"});
    }
}

TEST_F(CopyWork, a_merge_that_stops_on_conflicts_is_aborted_or_left_for_the_user) {
    use_git_without_write_tree();
    for (const bool user_has_changes : {false, true}) {
        SCOPED_TRACE(user_has_changes ? "left" : "aborted");
        const Copy copy = make(repo / "web");
        write(copy.root, "web/index.html", "one\ncopy\nthree\n");
        const std::string users = user_has_changes ? "one\nuser 2\nthree\n" : "one\nuser\nthree\n";
        write(repo, "web/index.html", users);
        ASSERT_EQ(commit_copy_changes(repo, "user's").value_or(false), true);
        if (user_has_changes) write(repo, "mine.txt", "mine\n");
        const std::string left = user_has_changes ? "true" : "false";
        EXPECT_EQ(hand_off(copy), R"({"conflict":["web/index.html"],"into":"main","left":)" + left + "}");
        EXPECT_EQ(merging(), user_has_changes);
        if (user_has_changes) {
            EXPECT_EQ(read(repo / "mine.txt"), "mine\n");
            EXPECT_EQ(hand_off(copy), kMergeUnderWay);
        } else {
            EXPECT_EQ(read(repo / "web/index.html"), users);
            EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
        }
    }
}

TEST_F(CopyWork, removing_a_copy_never_loses_its_work) {
    const Copy worked = make(repo / "web", "Worked");
    write(worked.root, "web/new.txt", "work\n");
    EXPECT_EQ(remove(worked, false), R"({"ask":{"changed":1,"ahead":0}})");
    EXPECT_TRUE(fs::exists(worked.root));
    EXPECT_EQ(remove(worked, true), R"({"removed":true,"kept":"quorvane/worked"})");
    EXPECT_FALSE(fs::exists(worked.root));
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%s", "quorvane/worked"}), "Quorvane: kept before removing the copy");
    EXPECT_EQ(find_copy(*store, worked.path).error(), "Quorvane does not know that copy");
    EXPECT_FALSE(fs::exists(home)) << "the copies home goes with its last copy";

    const Copy committed = make(repo / "web", "Committed");
    const Copy handed = make(repo / "web", "Handed");
    write(committed.root, "web/a.txt", "a\n");
    ASSERT_TRUE(commit_copy_changes(committed.root, "a"));
    EXPECT_EQ(remove(committed, false), R"({"ask":{"changed":0,"ahead":1}})");
    write(handed.root, "web/b.txt", "b\n");
    EXPECT_EQ(hand_off(handed), R"({"done":true,"files":["web/b.txt"],"into":"main"})");
    EXPECT_EQ(remove(handed, false), R"({"removed":true,"kept":null})");
    EXPECT_FALSE(has_branch("quorvane/handed"));
    EXPECT_TRUE(fs::exists(home)) << "another copy still lives there";
    EXPECT_EQ(remove(committed, true), R"({"removed":true,"kept":"quorvane/committed"})");
    EXPECT_TRUE(has_branch("quorvane/committed"));
}

TEST_F(CopyWork, a_copy_deleted_by_hand_is_pruned_and_forgotten_without_asking) {
    const Copy gone = make(repo / "web", "Gone");
    const Copy other = make(repo / "web", "Other");
    fs::remove_all(gone.root);
    EXPECT_EQ(look(gone), R"({"branch":"quorvane/gone","gone":true})");
    EXPECT_EQ(hand_off(gone), "The copy is not there any more");
    EXPECT_EQ(remove(gone, false), R"({"removed":true,"kept":null})");
    EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find("gone"), std::string::npos);
    EXPECT_EQ(load_copies(*store), std::vector<std::string>{other.path});
    EXPECT_TRUE(copy_open(*store, other.path, true));
    EXPECT_EQ(copy_open(*store, gone.path, true).error(), "Quorvane does not know that copy");
}

TEST_F(CopyWork, an_unreadable_record_is_written_back_unchanged) {
    ASSERT_TRUE(update_store_file(*store, "settings", [](json::object& s) {
        s["copies"] = json::array{json::object{{"path", "/x"}, {"branch", "--evil"}}};
    }));
    const Copy copy = make(repo / "web");
    EXPECT_EQ(remove(copy, true), R"({"removed":true,"kept":null})");
    auto settings = read_setting(*store, "copies");
    ASSERT_TRUE(settings);
    EXPECT_EQ(write_json(*settings), R"([{"path":"/x","branch":"--evil"}])");
}

constexpr std::string_view kNotOwnGit =
    "This folder's git data belongs to another folder, so Quorvane cannot make a copy of it";

TEST_F(CopyWork, only_a_folder_whose_git_data_is_its_own_can_have_a_copy) {
    const fs::path other = other_repository();
    const fs::path linked = base / "linked";
    git(repo, {"worktree", "add", "-q", "-b", "side", linked.string(), "HEAD"});
    const fs::path super = base / "super";
    fs::create_directories(super);
    git(super, {"init", "-q", "-b", "main"});
    write(super, "top.txt", "top\n");
    ASSERT_TRUE(commit_copy_changes(super, "top"));
    git(super, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", other.string(), "module"});
    ASSERT_TRUE(commit_copy_changes(super, "module"));
    const fs::path module = super / "module";
    const fs::path link = base / "link";
    fs::create_directories(link);
    fs::create_directory_symlink(other / ".git", link / ".git");
    const fs::path separate = base / "separate";
    fs::create_directories(base / "kept-apart");
    git(base, {"init", "-q", "-b", "main", "--separate-git-dir", (base / "kept-apart" / "separate.git").string(),
               separate.string()});
    write(separate, "s.txt", "s\n");
    ASSERT_TRUE(commit_copy_changes(separate, "s"));

    struct Case {
        std::string_view what;
        fs::path folder;
        std::string into;  // the branch a hand-off goes into; empty when refused
    };
    const Case cases[] = {
        {"a repository", repo, "main"},
        {"a linked worktree of it", linked, "side"},
        {"a submodule, whose git data names it as its work tree", module, "main"},
        {"a .git file naming another repository's git data", pointing_at("pointing", other / ".git"), ""},
        {"a .git link to another repository's git data", link, ""},
        {"a .git file naming another folder's worktree entry", pointing_at("borrowing", repo / ".git/worktrees/linked"),
         ""},
        {"git data kept apart that does not name its folder", separate, ""},
        {"a worktree entry made up inside the folder, naming another repository", forged_worktree("forged", other),
         ""},
    };
    std::vector<fs::path> folders;
    for (const auto& c : cases) folders.push_back(c.folder);
    pick(folders);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool own = !c.into.empty();
        EXPECT_EQ(git_data_is_own(c.folder), own);
        EXPECT_EQ(copy_can(*store, c.folder.string()), own);
        auto made = copy_make(*store, c.folder.string(), "Try");
        if (!own) {
            EXPECT_EQ(made ? std::string("made") : made.error(), kNotOwnGit);
            continue;
        }
        ASSERT_TRUE(made) << made.error();
        write(made->root, "new.txt", "from the copy\n");
        EXPECT_EQ(hand_off(*made, "New"), R"({"done":true,"files":["new.txt"],"into":")" + c.into + R"("})");
        EXPECT_EQ(read(c.folder / "new.txt"), "from the copy\n");
    }
    expect_untouched(other);
    EXPECT_EQ(git(linked, {"status", "--porcelain"}), "") << "the borrowed worktree entry was not used";
}

TEST_F(CopyWork, a_hand_off_refuses_git_data_that_belongs_to_another_folder) {
    const fs::path other = other_repository();
    const Copy copy = make(repo / "web");
    write(copy.root, "web/index.html", "changed\n");

    // A record (records come from other computers too) whose user's folder
    // works with another repository's git data.
    const fs::path pointing = pointing_at("pointing", other / ".git");
    Copy foreign = copy;
    foreign.path = foreign.main = foreign.repo = pointing.string();
    ASSERT_TRUE(edit_saved_copies(*store, [&](json::array& copies) { copies.push_back(copy_json(foreign)); }));
    EXPECT_EQ(hand_off(foreign),
              "Your own folder's git data belongs to another folder, so Quorvane cannot hand the work back into it");

    // The same with a worktree entry made up inside the user's folder.
    const fs::path forged = forged_worktree("forged", other);
    foreign.path = foreign.main = foreign.repo = forged.string();
    ASSERT_TRUE(edit_saved_copies(*store, [&](json::array& copies) { copies.push_back(copy_json(foreign)); }));
    EXPECT_EQ(hand_off(foreign),
              "Your own folder's git data belongs to another folder, so Quorvane cannot hand the work back into it");

    // A copy whose .git file was changed to name another repository's data,
    // directly or through a made-up worktree entry.
    const std::string own_entry = read(fs::path(copy.root) / ".git");
    write(copy.root, ".git", "gitdir: " + (other / ".git").string() + "\n");
    EXPECT_EQ(hand_off(copy), "This copy's git data belongs to another folder, so Quorvane cannot hand its work back");
    forge_worktree_of(copy.root, other);
    EXPECT_EQ(hand_off(copy), "This copy's git data belongs to another folder, so Quorvane cannot hand its work back");
    fs::remove_all(fs::path(copy.root) / ".w");
    expect_untouched(other);

    write(copy.root, ".git", own_entry);
    EXPECT_EQ(hand_off(copy), R"({"done":true,"files":["web/index.html"],"into":"main"})");
}

}  // namespace
}  // namespace qv
