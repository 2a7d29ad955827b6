// A synced folder's code through real git: bare repositories in temporary
// folders as origins, git kept away from the machine's configuration, a
// small server that asks for a password, and fake gits that hang or say
// nothing.
#include "team/folder_git.h"

#include "sync/sync_page.h"
#include "team/copies.h"

#include "support/processes.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "sync/sync_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run_task;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;
using testing::write_program;

// Answers every request with 401 and a Basic challenge; prints its port first.
constexpr std::string_view kPasswordServer = R"(import http.server
class Asking(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="code"')
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_POST = do_GET
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Asking)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

class FolderGit : public ::testing::Test {
protected:
    void SetUp() override {
        git(base, {"init", "-q", "--bare", "-b", "main", origin.string()});
        git(base, {"init", "-q", "-b", "main", author.string()});
        write_bytes(author / "README.md", "hello\n");
        write_bytes(author / "CLAUDE.md", "the origin's rules\n");
        commit("first");
        git(author, {"remote", "add", "origin", origin_url});
        git(author, {"push", "-q", "origin", "main"});
    }

    void git(const fs::path& folder, std::vector<std::string> arguments) {
        auto run = copy_git_checked(folder, arguments);
        ASSERT_TRUE(run) << run.error();
    }
    void commit(const std::string& message, const fs::path& folder = {}) {
        const fs::path& where = folder.empty() ? author : folder;
        git(where, {"add", "-A"});
        git(where, {"-c", "user.name=Ann", "-c", "user.email=ann@example.com", "commit", "-q", "-m", message});
    }
    // A folder that came from another computer, placed here at `path`.
    std::string placed(const fs::path& path, std::optional<std::string> git_url, bool full = false) {
        const std::string fid = "7d3c0b2e-5a41-4f6e-9c1d-0b8e2f4a6c11";
        record_folder_item(*sync, fid, "site", git_url, full);
        sync->cfg().lock()->places[fid] = Place{.path = path.string(), .on = true, .full = full};
        return fid;
    }
    std::expected<std::string, std::string> get(const std::string& fid) {
        auto done = run_task(runtime, git_get_folder(runtime, *sync, fid));
        if (!done) return std::unexpected(std::string("<no end>"));
        return *done;
    }
    std::optional<std::string> origin_of(const fs::path& folder) {
        auto found = run_task(runtime, git_origin(folder));
        return found ? *found : std::optional<std::string>("<no end>");
    }
    // Entries of the base folder left by a clone.
    std::vector<std::string> leftovers() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(base))
            if (entry.path().filename().string().find("-getting-") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }

    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    ScopedEnv home{"HOME", base.c_str()};
    ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv askpass{"GIT_ASKPASS", nullptr};
    ScopedEnv ssh_askpass{"SSH_ASKPASS", nullptr};
    fs::path origin = base / "origin.git";
    std::string origin_url = "file://" + origin.string();
    fs::path author = base / "author";
    fs::path place = base / "here";
    std::shared_ptr<Sync> sync = testing::make_sync(base / "data");
    Runtime runtime;
};

TEST_F(FolderGit, an_empty_place_is_cloned_into_and_later_pulled_fast_forward_only) {
    fs::create_directories(place);
    const std::string fid = placed(place, origin_url);
    const std::uint64_t seq = sync->index().lock()->seq();
    auto cloned = get(fid);
    ASSERT_TRUE(cloned) << cloned.error();
    EXPECT_TRUE(cloned->starts_with("## main...origin/main")) << *cloned;
    EXPECT_EQ(read_text(place / "README.md"), "hello\n");
    EXPECT_TRUE(fs::is_directory(place / ".git"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(sync->index().lock()->seq(), seq) << "the origin did not change, so nothing is recorded";

    write_bytes(author / "NEWS.md", "news\n");
    commit("second");
    git(author, {"push", "-q", "origin", "main"});
    auto pulled = get(fid);
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(read_text(place / "NEWS.md"), "news\n");
    // The last line of the output and then the error output: git's fetch report.
    EXPECT_NE(pulled->find("-> origin/main"), std::string::npos) << *pulled;

    // Both sides moved on: a pull that would merge is refused.
    write_bytes(place / "local.md", "mine\n");
    commit("here", place);
    write_bytes(author / "there.md", "theirs\n");
    commit("there");
    git(author, {"push", "-q", "origin", "main"});
    auto refused = get(fid);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Git did not get the latest: ")) << refused.error();
    EXPECT_GT(refused.error().size(), std::string_view("Git did not get the latest: ").size());
    EXPECT_FALSE(fs::exists(place / "there.md"));
}

TEST_F(FolderGit, rule_files_alone_leave_a_place_empty_and_stay_in_place_of_the_cloned_ones) {
    write_bytes(place / "CLAUDE.md", "my own rules\n");
    write_bytes(place / ".quorvane" / "rules.md", "- be brief\n");
    const std::string fid = placed(place, origin_url);
    auto cloned = get(fid);
    ASSERT_TRUE(cloned) << cloned.error();
    EXPECT_EQ(read_text(place / "CLAUDE.md"), "my own rules\n");
    EXPECT_EQ(read_text(place / "README.md"), "hello\n");
    EXPECT_EQ(read_text(place / ".quorvane" / "rules.md"), "- be brief\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FolderGit, a_place_without_a_repository_needs_an_origin_and_no_files_of_its_own) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool with_origin;
        fs::path where;
        std::string error;
    };
    const std::string no_origin = "This folder's code is not on GitHub or any git server";
    const Case cases[] = {
        {"no origin", {}, false, place, no_origin},
        {"no origin, files", {"notes.txt"}, false, place, no_origin},
        {"files", {"notes.txt"}, true, place,
         "This folder already has files but no git. Pick an empty folder to get the code into."},
        {"no parent", {}, true, base / "a" / "b",
         "No folder could be made beside it: No such file or directory (os error 2)"},
        // The clone works beside it, but there is nowhere to move it to.
        {"not there yet", {}, true, base / "missing", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        fs::remove_all(place);
        fs::create_directories(place);
        for (const auto& name : c.files) write_bytes(place / name, "x");
        const std::string fid = placed(c.where, c.with_origin ? std::optional(origin_url) : std::nullopt);
        auto got = get(fid);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
        EXPECT_TRUE(leftovers().empty()) << c.name;
        EXPECT_FALSE(fs::exists(c.where / ".git")) << c.name;
    }
    EXPECT_FALSE(fs::exists(base / "missing"));
}

TEST_F(FolderGit, credentials_are_cut_from_the_origin_and_a_new_origin_is_recorded_after_a_pull) {
    struct Case {
        const char* address;
        const char* kept;
    };
    const Case cases[] = {
        {"https://ann:ghp_secret@github.com/ann/site.git", "https://github.com/ann/site.git"},
        {"ssh://git@example.com/site", "ssh://example.com/site"},
        {"https://u:p@example.com/a@b", "https://example.com/a@b"},
        {"https://github.com/ann/a@b", "https://github.com/ann/a@b"},
        {"git@github.com:ann/site.git", "git@github.com:ann/site.git"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_credentials(c.address), c.kept) << c.address;

    EXPECT_EQ(origin_of(base), std::nullopt) << "no .git";
    git(base, {"clone", "-q", origin_url, place.string()});
    EXPECT_EQ(origin_of(place), origin_url);
    git(base, {"init", "-q", place.string() + "-bare-of-origin"});
    EXPECT_EQ(origin_of(place.string() + "-bare-of-origin"), std::nullopt) << "no origin";

    git(place, {"remote", "set-url", "origin", "https://ann:ghp_secret@example.com/site.git"});
    EXPECT_EQ(origin_of(place), "https://example.com/site.git");

    // The item knew no origin: the pull still runs, and the place's origin is written.
    const fs::path mirror = base / "mirror.git";
    git(base, {"clone", "-q", "--bare", origin_url, mirror.string()});
    const std::string mirror_url = "file://" + mirror.string();
    git(place, {"remote", "set-url", "origin", mirror_url});
    const std::string fid = placed(place, std::nullopt, true);
    auto got = get(fid);
    ASSERT_TRUE(got) << got.error();
    auto value = folder_item_value(*sync, fid);
    ASSERT_TRUE(value);
    EXPECT_EQ(write_json(*value), R"({"name":"site","git":")" + mirror_url + R"(","full":true})");
}

TEST_F(FolderGit, an_origin_that_would_run_a_command_is_refused_even_where_the_user_allows_it) {
    const fs::path config = base / "gitconfig";
    write_bytes(config, "[protocol \"ext\"]\n\tallow = always\n");
    ScopedEnv allowing{"GIT_CONFIG_GLOBAL", config.c_str()};
    fs::create_directories(place);
    const fs::path ran = base / "ran";
    const std::string fid = placed(place, "ext::sh -c touch% " + ran.string());
    auto got = get(fid);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Git did not get the code: ")) << got.error();
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(FolderGit, a_server_that_asks_for_a_password_fails_the_clone_at_once) {
    TempDir scripts;
    const fs::path script = scripts.path() / "asking.py";
    write_bytes(script, kPasswordServer);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string python = "python3", file = script.string();
    char* argv[] = {python.data(), file.data(), nullptr};
    pid_t server = 0;
    ASSERT_EQ(::posix_spawnp(&server, "python3", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    struct Stop {
        pid_t pid;
        int fd;
        ~Stop() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(fd);
        }
    } stop{server, out[0]};
    pollfd ready{.fd = out[0], .events = POLLIN};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "the server did not start";
    char port[16] = {};
    ASSERT_GT(::read(out[0], port, sizeof port - 1), 0);

    fs::create_directories(place);
    const std::string fid = placed(place, "http://127.0.0.1:" + std::to_string(std::atoi(port)) + "/site.git");
    const auto started = std::chrono::steady_clock::now();
    auto got = get(fid);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Git did not get the code: ")) << got.error();
    EXPECT_NE(got.error().find("terminal prompts disabled"), std::string::npos) << got.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "nobody was asked";
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(fs::exists(place / ".git"));
}

TEST_F(FolderGit, a_git_that_hangs_is_killed_with_its_group_and_one_that_says_nothing_is_done) {
    TempDir bin;
    const fs::path pids = base / "pids";
    // Leaves a child of its own behind, as a hook or a credential helper would.
    write_program(bin.path() / "git", "#!/bin/sh\ncase \"$*\" in\n  *hangs-forever*) ;;\n  *) exit 0 ;;\nesac\n"
                                      "sleep 300 & echo $! >> '" + pids.string() + "'\nsleep 300\n");
    const std::string path = bin.path().string() + ":/usr/bin:/bin";
    ScopedEnv fake{"PATH", path.c_str()};
    ScopedEnv short_git{"QUORVANE_TEST_FOLDER_GIT_MS", "300"};
    ScopedEnv short_origin{"QUORVANE_TEST_GIT_ORIGIN_MS", "300"};
    fs::create_directories(place / ".git");
    const std::string fid = placed(place, std::nullopt);
    EXPECT_EQ(get(fid), "Done");

    const fs::path hanging = base / "hangs-forever";
    fs::create_directories(hanging / ".git");
    sync->cfg().lock()->places[fid].path = hanging.string();
    EXPECT_EQ(get(fid), std::unexpected(std::string("Git took more than 5 minutes")));
    EXPECT_EQ(origin_of(hanging), std::nullopt);
    std::ifstream list(pids);
    int count = 0;
    for (pid_t pid; list >> pid; ++count) EXPECT_TRUE(testing::ends_within(pid)) << pid;
    EXPECT_EQ(count, 2) << "the pull and the origin each left one";

    ScopedEnv none{"PATH", bin.path().parent_path().c_str()};
    EXPECT_EQ(get(fid), std::unexpected(std::string("Git is not installed on this device")));
}

}  // namespace
}  // namespace qv
