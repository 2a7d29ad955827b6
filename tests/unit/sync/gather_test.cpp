/*
 * Checks how files and settings on this device become numbered journal items. The fixture builds a
 * Sync over three temporary folders: the data folder under root s, the home folder under root u,
 * and one synced folder under f: and its id. A typical test changes files, calls gather(), whose
 * result tells whether anything was recorded, and asks the journal for the keys recorded after a
 * remembered number. Other tests call the parts directly: the rules for wanted paths, the
 * translation between keys and paths, the limited folder walk and the file hash.
 */
#include "sync/gather.h"

#include "sync/journal.h"
#include "sync/paths.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "sync_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::string_view kFolderId = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

// Parent folders come first, as an ofstream cannot make them. The stream is closed when the
// statement ends, so a gather right after it sees the full size.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file of `size` bytes that takes no room on disk.
void write_sparse(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    // Resizing needs a file that exists, so an empty one is made first.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// Sets access and modification time to a whole second. The ASSERT leaves this helper and not the
// calling test, which goes on with a failure recorded.
void set_mtime(const fs::path& path, std::int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Holds a Sync put together by hand, so these tests need no devices file. A test that wants a root
// switched off changes the Cfg under its lock before it gathers.
class SyncGather : public ::testing::Test {
protected:
    SyncGather() {
        Cfg cfg;
        cfg.id = "00000000-0000-4000-8000-000000000001";
        cfg.name = "Desk";
        // On and full from the start, so everything that the rules allow in the folder is gathered
        // until a test turns one of them off.
        cfg.places[std::string(kFolderId)] = Place{.path = m_folder.path().string(), .on = true, .full = true};
        m_sync = std::make_shared<Sync>(SyncParts{.data_dir = m_data.path(),
                                                  .home = m_home.path(),
                                                  .store = std::make_shared<Store>(m_data.path()),
                                                  .cfg = std::move(cfg),
                                                  .token_lock = testing::reversing_token_lock()});
    }

    Sync& sync() { return *m_sync; }
    std::string folder_root() const { return "f:" + std::string(kFolderId); }

    // Forced by default, so that several gathers in a row are not held back by the throttle.
    // Options given by a test replace the default whole and have to set `force` again where it is
    // wanted.
    bool gather(GatherOptions options = {.force = true}) { return gather_items(sync(), options); }

    std::uint64_t seq() { return sync().index().lock()->seq(); }

    // Returns the keys of items numbered after `since`; a removed item appears as its key followed
    // by " gone".
    std::vector<std::string> recorded_since(std::uint64_t since) { return testing::recorded_since(sync(), since); }

    // Returns a copy, because the pointer from find() reaches into the journal and the lock ends
    // with this method.
    std::optional<Item> item(std::string_view key) {
        auto journal = sync().index().lock();
        const Item* found = journal->find(key);
        return found ? std::optional(*found) : std::nullopt;
    }

    std::string home_key(std::string_view rel) { return file_item_key(sync(), "u", rel); }

    TempDir m_data;
    TempDir m_home;
    TempDir m_folder;
    std::shared_ptr<Sync> m_sync;
};

TEST_F(SyncGather, which_paths_take_part_under_each_root) {
    struct Case {
        std::string_view root;
        std::string_view rel;
        bool full;
        bool wanted;
    };
    // A wanted folder is not enough: api_key.txt inside a skill and .env.local inside a full
    // folder are refused by name. Pictures count directly in their folder but not one level
    // deeper, and a project folder gives just the md files of its memory. Without `full` a synced
    // folder is cut down to CLAUDE.md at its top and .quorvane/rules.md. The root "f:x" belongs to
    // no configured place, so the decision rests on the three arguments alone.
    const Case cases[] = {
        {"s", "rules.md", true, true},
        {"s", "schedule.json", true, true},
        {"s", "skills/pdf/SKILL.md", true, true},
        {"s", "pictures/cat.png", true, true},
        {"s", "pictures/old/cat.png", true, false},
        {"s", "settings.json", true, false},
        {"s", "skills/pdf/api_key.txt", true, false},
        {"u", ".claude/CLAUDE.md", true, true},
        {"u", ".claude/Advisor and Brackwen notes.md", true, true},
        {"u", ".codex/AGENTS.md", true, true},
        {"u", ".gemini/GEMINI.md", true, true},
        {"u", ".claude/skills/pdf/SKILL.md", true, true},
        {"u", ".agents/skills/pdf/run.py", true, true},
        {"u", ".claude/projects/-home-ann-app/memory/notes.md", true, true},
        {"u", ".claude/projects/-home-ann-app/memory/notes.txt", true, false},
        {"u", ".claude/projects/-home-ann-app/session.jsonl", true, false},
        {"u", ".claude/projects/-home-ann-app/notes.md", true, false},
        {"u", ".bashrc", true, false},
        {"f:x", "src/main.cpp", true, true},
        {"f:x", "src/.env.local", true, false},
        {"f:x", "src/main.cpp", false, false},
        {"f:x", "CLAUDE.md", false, true},
        {"f:x", ".quorvane/rules.md", false, true},
        {"f:x", "docs/CLAUDE.md", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_wanted(c.root, c.rel, c.full), c.wanted) << c.root << " " << c.rel << " full " << c.full;
}

TEST_F(SyncGather, keys_and_paths_translate_both_ways) {
    // The home folder is passed in, so one test can play both devices: ana's writes the key and
    // bo's reads it.
    const std::optional<fs::path> ana = fs::path("/home/ana");
    const std::optional<fs::path> bo = fs::path("/home/bo");
    const std::string memory = ".claude/projects/-home-ana-code-app/memory/notes.md";
    const std::string key = file_item_key(ana, "u", memory);
    // Ana's home gives the folder prefix -home-ana, which the key replaces with ~. Reading the key
    // on the other device puts -home-bo there, so the same notes land in the project folder that
    // fits bo's paths.
    EXPECT_EQ(key, "x/u/.claude/projects/~-code-app/memory/notes.md");
    auto on_bo = parse_file_key(bo, key);
    ASSERT_TRUE(on_bo);
    EXPECT_EQ(on_bo->root, "u");
    EXPECT_EQ(on_bo->rel, ".claude/projects/-home-bo-code-app/memory/notes.md");
    // The home folder's own project folder is not rewritten.
    EXPECT_EQ(file_item_key(ana, "u", ".claude/projects/-home-ana/memory/a.md"),
              "x/u/.claude/projects/-home-ana/memory/a.md");

    auto folder = parse_file_key(ana, "x/f:1234/a/b.txt");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->root, "f:1234");
    EXPECT_EQ(folder->rel, "a/b.txt");
    // The first has no x/ in front, and "x/s" and "x/f:12" name a root without a path. The others
    // hold a .. step, an empty step or a backslash, any of which could make the path mean
    // something else on disk.
    for (std::string_view bad : {"c/a", "x/s", "x/s/../etc/passwd", "x/s/a//b", "x/f:12", "x/s/a\\b"})
        EXPECT_FALSE(parse_file_key(ana, bad)) << bad;
}

TEST_F(SyncGather, gathers_the_data_folder_the_home_folder_and_a_synced_folder_by_their_rules) {
    write(m_data / "rules.md", "Be brief\n");
    write(m_data / "schedule.json", "[]");
    write(m_data / "notes.txt", "not shared");
    write(m_data / "skills/pdf/SKILL.md", "pdf");
    write(m_data / "skills/pdf/node_modules/x.js", "tool folder");
    write(m_data / "pictures/cat.png", "png");
    write(m_data / "pictures/old/dog.png", "png");
    // One file of exactly the limit and one a byte above it: the first is gathered, the second is
    // not.
    write_sparse(m_data / "skills/pdf/exact.bin", kGatherLargestFile);
    write_sparse(m_data / "skills/pdf/over.bin", kGatherLargestFile + 1);

    // The temporary home has another path on each run, so its project folder name is worked out
    // here. The expected key shows ~ in its place.
    const std::string own = transcript_folder_name(m_home.path().string());
    write(m_home / ".claude/CLAUDE.md", "home rules");
    write(m_home / (".claude/projects/" + own + "-app/memory/notes.md"), "memory");
    write(m_home / (".claude/projects/" + own + "-app/memory/notes.txt"), "not md");
    write(m_home / (".claude/projects/" + own + "-app/chat.jsonl"), "transcript");
    write(m_home / ".ssh/config", "not shared");

    write(m_folder / "src/main.cpp", "int main() {}");
    // Passed over even in a folder synced in full, as is the folder of files that sync removed.
    write(m_folder / ".git/HEAD", "ref");
    write(m_folder / "Removed by sync/2026-01-01/old.txt", "removed");
    // Above the same limit and yet in the expected list: the size that keeps over.bin out of the
    // skills does not keep a file of a synced folder out.
    write_sparse(m_folder / "data.bin", kGatherLargestFile + 1);

    EXPECT_TRUE(gather());
    const std::string f = "x/" + folder_root() + "/";
    EXPECT_EQ(recorded_since(0), (std::vector<std::string>{
                                     f + "data.bin",
                                     f + "src/main.cpp",
                                     "x/s/pictures/cat.png",
                                     "x/s/rules.md",
                                     "x/s/schedule.json",
                                     "x/s/skills/pdf/SKILL.md",
                                     "x/s/skills/pdf/exact.bin",
                                     "x/u/.claude/CLAUDE.md",
                                     "x/u/.claude/projects/~-app/memory/notes.md",
                                 }));
    auto rules = item("x/s/rules.md");
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->h, short_hash("Be brief\n"));
    // The history of a new item begins with its own hash.
    EXPECT_EQ(rules->hist, std::vector<std::string>{rules->h});
    // Eight characters and the line break.
    EXPECT_EQ(rules->size, 9u);
    EXPECT_GT(rules->mt, 0u);
    EXPECT_EQ(rules->dev, "00000000-0000-4000-8000-000000000001");
}

TEST_F(SyncGather, a_synced_folder_without_full_gives_only_its_rule_files) {
    // The lock ends with this statement, before gather() needs the Cfg. The fixture has a single
    // place, so begin() is that one.
    sync().cfg().lock()->places.begin()->second.full = false;
    write(m_folder / "CLAUDE.md", "rules");
    write(m_folder / ".quorvane/rules.md", "rules");
    write(m_folder / "src/CLAUDE.md", "deeper");
    write(m_folder / "main.cpp", "code");
    EXPECT_TRUE(gather());
    const std::string f = "x/" + folder_root() + "/";
    EXPECT_EQ(recorded_since(0), (std::vector<std::string>{f + ".quorvane/rules.md", f + "CLAUDE.md"}));
}

TEST_F(SyncGather, the_throttle_follows_the_clock_it_is_given) {
    // The time is handed in, so the test needs no waiting. The three texts differ in length, so
    // each change can be told by size even when two writes share one file time.
    const auto start = std::chrono::steady_clock::time_point(1000s);
    write(m_data / "rules.md", "one\n");
    EXPECT_TRUE(gather({.now = start}));
    write(m_data / "rules.md", "two lines\n");
    EXPECT_FALSE(gather({.now = start + 3s}));
    // A refused gather looks at nothing, so the journal still holds the first hash.
    EXPECT_EQ(item("x/s/rules.md")->h, short_hash("one\n"));
    EXPECT_FALSE(gather({.now = start - 1s}));  // the clock went back
    EXPECT_TRUE(gather({.force = true, .now = start + 3s}));
    EXPECT_EQ(item("x/s/rules.md")->h, short_hash("two lines\n"));
    write(m_data / "rules.md", "three lines\n");
    EXPECT_FALSE(gather({.now = start + 10s}));  // 7 s after the forced one
    // The wait counts from the last gather that ran, the forced one at +3 s. At +10 s that is 7 s
    // ago and too soon; at +11 s it is 8 s ago and enough.
    EXPECT_TRUE(gather({.now = start + 11s}));
}

TEST_F(SyncGather, an_unchanged_file_is_not_hashed_again_and_a_new_time_alone_records_nothing) {
    write(m_data / "rules.md", "same size A\n");
    set_mtime(m_data / "rules.md", 1'700'000'000);
    ASSERT_TRUE(gather());
    const std::uint64_t after_first = seq();

    // Other bytes of the same size under the same time: only a hash would see them.
    write(m_data / "rules.md", "same size B\n");
    set_mtime(m_data / "rules.md", 1'700'000'000);
    // Size and time together decide whether a file is read again. Here both match what the journal
    // knows, so the item keeps the hash of the A text while the B text is on disk.
    EXPECT_FALSE(gather());
    EXPECT_EQ(item("x/s/rules.md")->h, short_hash("same size A\n"));

    // The first bytes again, under a time 500 s later. This time the file is hashed, the hash
    // turns out equal, and no new number is given.
    write(m_data / "rules.md", "same size A\n");
    set_mtime(m_data / "rules.md", 1'700'000'500);
    EXPECT_FALSE(gather());
    EXPECT_EQ(seq(), after_first);
    // The item still takes over the new time, in milliseconds, so the next gather can again tell
    // from size and time that nothing changed.
    EXPECT_EQ(item("x/s/rules.md")->mt, 1'700'000'500'000u);
}

TEST_F(SyncGather, removals_are_recorded_once_and_a_restored_file_continues_its_history) {
    write(m_data / "skills/a/SKILL.md", "one");
    ASSERT_TRUE(gather());
    const std::uint64_t gathered = seq();
    fs::remove(m_data / "skills/a/SKILL.md");
    // Made and removed between two gathers, so the journal has never heard of it and has no
    // removal to record.
    write(m_data / "skills/b/SKILL.md", "never gathered");
    fs::remove(m_data / "skills/b/SKILL.md");
    EXPECT_TRUE(gather());
    EXPECT_EQ(recorded_since(gathered), std::vector<std::string>{"x/s/skills/a/SKILL.md gone"});
    auto removed = item("x/s/skills/a/SKILL.md");
    // A removal clears the current hash but keeps the history, which lets the file written again
    // below go on with "one" and then "two" instead of starting afresh.
    EXPECT_EQ(removed->h, "");
    EXPECT_EQ(removed->hist, std::vector<std::string>{short_hash("one")});
    EXPECT_FALSE(gather());

    write(m_data / "skills/a/SKILL.md", "two");
    EXPECT_TRUE(gather());
    EXPECT_EQ(item("x/s/skills/a/SKILL.md")->hist, (std::vector<std::string>{short_hash("one"), short_hash("two")}));
}

TEST_F(SyncGather, a_root_that_is_gone_or_switched_off_keeps_its_items) {
    write(m_folder / "a.txt", "a");
    write(m_home / ".claude/CLAUDE.md", "home");
    ASSERT_TRUE(gather());
    const std::uint64_t gathered = seq();
    // This turns off the home root, whose file still exists, while the next line takes away the
    // synced folder itself. Neither may be read as the removal of every file in it; otherwise a
    // folder that is away for a while would have its files recorded as gone.
    sync().cfg().lock()->brain = false;
    fs::remove_all(m_folder.path());
    EXPECT_FALSE(gather());
    EXPECT_EQ(recorded_since(gathered), std::vector<std::string>{});
}

TEST_F(SyncGather, a_walk_stopped_at_the_limit_records_no_removals) {
    for (int i = 0; i < 6; ++i) write(m_folder / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    std::vector<WalkedFile> listed;
    // True means the walk stopped with files left over. With six files a limit of 4 stops it; a
    // limit of 6 is reached exactly and counts as a complete walk.
    EXPECT_TRUE(walk_files(m_folder.path(), m_folder.path(), listed, 4));
    EXPECT_EQ(listed.size(), 4u);
    listed.clear();
    EXPECT_FALSE(walk_files(m_folder.path(), m_folder.path(), listed, 6));
    EXPECT_EQ(listed.size(), 6u);

    ASSERT_TRUE(gather());
    const std::uint64_t gathered = seq();
    // Each limited walk may list other files; none of those it left out is gone.
    for (int round = 0; round < 3; ++round) EXPECT_FALSE(gather({.force = true, .file_limit = 3}));
    EXPECT_EQ(recorded_since(gathered), std::vector<std::string>{});
    // Within the limit a vanished file is a removal again.
    fs::remove(m_folder / "f0.txt");
    // Five files are left under a limit of 6, so the walk is complete and a file it did not list
    // can be recorded as gone.
    EXPECT_TRUE(gather({.force = true, .file_limit = 6}));
    EXPECT_EQ(recorded_since(gathered), std::vector<std::string>{"x/" + folder_root() + "/f0.txt gone"});
}

TEST_F(SyncGather, a_link_is_gathered_only_when_its_target_may_travel) {
    TempDir outside;
    write(outside / "plain/notes.md", "shared notes");
    write(outside / "keys/id_ed25519", "private key");
    write(outside / "credentials/list.md", "secrets");
    write(outside / "folder/inner.md", "inside a linked folder");
    fs::create_directories(m_data / "skills/a");
    fs::create_symlink(outside / "plain/notes.md", m_data / "skills/a/notes.md");
    // The link's own name and place would pass; it is the target that rules it out. The same goes
    // for list.md below, refused for the credentials folder it points into, and for rules.md at
    // the top of the data folder. A linked folder is not entered at all.
    fs::create_symlink(outside / "keys/id_ed25519", m_data / "skills/a/key.md");
    fs::create_symlink(outside / "credentials/list.md", m_data / "skills/a/list.md");
    fs::create_symlink(outside / "folder", m_data / "skills/linked");
    fs::create_symlink(outside / "keys/id_ed25519", m_data / "rules.md");
    ASSERT_TRUE(gather());
    EXPECT_EQ(recorded_since(0), std::vector<std::string>{"x/s/skills/a/notes.md"});
    // The hash is that of the target's text, not of the path stored in the link.
    EXPECT_EQ(item("x/s/skills/a/notes.md")->h, short_hash("shared notes"));
}

TEST_F(SyncGather, settings_gather_all_but_the_ones_that_stay_here) {
    // Of these eight members just theme and size are gathered, each as an item of its own under
    // s/.
    write(m_data / "settings.json",
          R"({"theme":"dark","trio":1,"sync":true,"remote":true,"folders":["/a"],"copies":["/b"],)"
          R"("claude_key":"k","size":3})");
    ASSERT_TRUE(gather());
    EXPECT_EQ(recorded_since(0), (std::vector<std::string>{"s/size", "s/theme"}));
    EXPECT_EQ(write_json(*item("s/theme")->v), "\"dark\"");
    // Settings are hashed by their JSON text, so the quotes around dark are part of it. Spacing in
    // the file does not reach the hash, as the rewrite with extra blanks below shows.
    EXPECT_EQ(item("s/theme")->h, short_hash("\"dark\""));
    const std::uint64_t gathered = seq();

    // Rewritten with the same values, then with one member less: nothing.
    write(m_data / "settings.json", R"({"size":3,   "theme":"dark"})");
    EXPECT_FALSE(gather());
    write(m_data / "settings.json", R"({"size":3})");
    EXPECT_FALSE(gather());
    write(m_data / "settings.json", R"({"size":4})");
    EXPECT_TRUE(gather());
    // By now theme has been missing from the file for two gathers and still has no " gone" entry:
    // a setting that is left out is not a removal.
    EXPECT_EQ(recorded_since(gathered), std::vector<std::string>{"s/size"});
}

TEST_F(SyncGather, resolve_item_needs_an_available_root_and_a_wanted_path) {
    // No file is written in this test, so a key resolves by root and rules alone, whether or not
    // the file exists.
    auto skill = resolve_item(sync(), "x/s/skills/a/SKILL.md");
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->path, m_data.path() / "skills/a/SKILL.md");
    auto code = resolve_item(sync(), "x/" + folder_root() + "/src/a.cpp");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->path, m_folder.path() / "src/a.cpp");
    EXPECT_TRUE(resolve_item(sync(), "x/u/.claude/CLAUDE.md"));
    EXPECT_FALSE(resolve_item(sync(), "x/s/notes.txt"));
    // An id in the right form, but no place in the Cfg has it, so there is no folder to resolve
    // against.
    EXPECT_FALSE(resolve_item(sync(), "x/f:bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb/a.txt"));
    // The switches are looked at on each call: the same keys that resolved above fail once
    // `brain`, or the `on` of the place, is false.
    sync().cfg().lock()->brain = false;
    EXPECT_FALSE(resolve_item(sync(), "x/u/.claude/CLAUDE.md"));
    sync().cfg().lock()->places.begin()->second.on = false;
    EXPECT_FALSE(resolve_item(sync(), "x/" + folder_root() + "/src/a.cpp"));
}

TEST_F(SyncGather, file_hash_is_the_short_hash_of_the_bytes) {
    // A single byte far into a large text differs from the rest, so a hash that took in just the
    // beginning, or lost a part on the way, would not match.
    std::string big(200'000, 'x');
    big[123'456] = 'y';
    write(m_data / "big.bin", big);
    EXPECT_EQ(file_hash(m_data / "big.bin"), short_hash(big));
    // A file that is not there gives no hash, which differs from the hash of an empty file.
    EXPECT_EQ(file_hash(m_data / "missing"), std::nullopt);
}

}  // namespace
}  // namespace qv
