/*
 * Checks the path rules of sync against tables of names and the answers expected for them. Four of
 * the tests work on text alone: which names are kept out of sync, which relative names are
 * accepted, what remains of a path below a base, and how a path becomes a folder name. The last
 * one builds a small tree with directory links in a temporary folder, because its answer depends
 * on what the disk holds. The tests share no state, so they can run in any order.
 */
#include "sync/paths.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(SyncPaths, never_synced_keeps_credentials_databases_and_tool_folders_out) {
    struct Case {
        const char* path;
        bool caught;
    };
    // Case counts differently by rule: .ENV, .PEM and PASSWORD are caught in capitals, while
    // node_modules is caught and Node_Modules is not. The match is broad enough to take
    // monkey.txt, and the TOKEN look-alike is spelled in Greek letters, so it passes.
    const Case cases[] = {
        {".env.local", true},         {"config/.ENV", true},       {"My Secrets/notes.md", true},
        {"id_rsa.pub", true},         {"data.sqlite3", true},      {"db.sqlite-wal", true},
        {"x.part", true},             {"a//b", true},              {"/abs", true},
        {"monkey.txt", true},         {"a/../b", true},            {"auth.json", true},
        {".db", true},                {"cert.PEM", true},          {"log.jsonl", true},
        {"src/.git/config", true},    {"node_modules", true},      {"Removed by sync/x", true},
        {"a/", true},                 {"notes.md", false},         {"src/main.rs", false},
        {"Target/readme", false},     {"Node_Modules", false},     {"db", false},
        {"id_rs", false},             {"ΤΟΚΕΝ.md", false},          {"PASSWORD.txt", true},
    };
    for (const auto& c : cases) EXPECT_EQ(never_synced(c.path), c.caught) << c.path;
}

TEST(SyncPaths, safe_relative_name_refuses_names_that_leave_or_break_their_folder) {
    struct Case {
        // A std::string with an explicit length, since a plain C string would end at the NUL of
        // the last row and test just "a".
        std::string path;
        bool safe;
    };
    const Case cases[] = {
        {"a/b.txt", true}, {"CON.txt", true},  {"ü/ß", true},     {"", false},     {"a//b", false},
        {"./a", false},    {"a/../b", false},  {"a:b", false},    {"a\\b", false}, {"a\nb", false},
        {"/a", false},     {"a/", false},      {"x\u0085y", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_relative_name(c.path), c.safe) << c.path;
}

TEST(SyncPaths, relative_to_gives_the_path_below_a_base_or_none) {
    struct Case {
        const char* path;
        const char* base;
        std::optional<std::string> relative;
    };
    // An empty result means the path is the base itself; nullopt means it is not below it. "/a/bc"
    // shares the text "/a/b" but no folder boundary, so it gives none. Backslash paths come back
    // with forward slashes.
    const Case cases[] = {
        {"/a/b/c", "/a/b/", "c"},
        {"/a/b", "/a/b", ""},
        {"/a/bc", "/a/b", std::nullopt},
        {"\\a\\b\\c", "\\a\\b\\", "c"},
        {"C:\\work\\site\\src\\x", "C:\\work\\site", "src/x"},
        {"/x/y", "/", "x/y"},
        {"", "", ""},
        {"/x", "", "x"},
        {"x", "", std::nullopt},
        {"/a/b/c/d", "/a/b", "c/d"},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_to(c.path, c.base), c.relative) << c.path << " in " << c.base;
}

TEST(SyncPaths, transcript_folder_name_gives_one_dash_per_other_character) {
    EXPECT_EQ(transcript_folder_name("/Users/ann/my app"), "-Users-ann-my-app");
    // é is two bytes in UTF-8 yet gives one dash; the other dash at the end comes from the slash
    // before it.
    EXPECT_EQ(transcript_folder_name("/home/ann/é"), "-home-ann--");
    // The literal is split because b is a hex digit and would otherwise be read as part of the \x
    // escape.
    EXPECT_EQ(transcript_folder_name("a\xFF" "b"), "a-b");
}

TEST(SyncPaths, stays_inside_follows_links_on_the_disk) {
    testing::TempDir dir;
    const fs::path data = dir / "data";
    const fs::path outside = dir / "outside";
    fs::create_directories(data / "skills" / "x");
    fs::create_directories(outside);
    // This overload throws on failure, so a system that refuses links fails the test here.
    fs::create_directory_symlink(outside, data / "skills" / "away");
    fs::create_directory_symlink(outside, data / "link");
    fs::create_directories(data / "home" / ".claude" / "projects");
    fs::create_directory_symlink(outside, data / "home" / ".claude" / "skills");
    fs::create_directory_symlink(outside, data / "home" / ".claude" / "projects" / "away");

    struct Case {
        const char* kind;
        fs::path root;
        const char* path;
        bool inside;
    };
    const Case cases[] = {
        {"s", data, "skills/x/SKILL.md", true},
        {"s", data, "skills/away/SKILL.md", false},  // the nearest folder leads outside its base
        // A linked folder at the top of the tree is the base itself: the user's own choice.
        {"s", data, "link/file.md", true},
        {"s", data, "new/deeper/still/file.md", true},  // nothing exists yet
        {"u", data / "home", ".claude/skills/a/SKILL.md", true},
        {"u", data / "home", ".claude/projects/away/x.md", false},
        {"u", data / "home", ".claude/CLAUDE.md", true},
        {"f:1", data, "skills/away/x", false},
        {"f:1", data, "../outside/x", false},
        {"s", data, "/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stays_inside(c.root, c.kind, c.path), c.inside) << c.kind << " " << c.path;
}

}  // namespace
}  // namespace qv
