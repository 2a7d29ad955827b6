/*
 * Pins the guard that turns a requested path into a real one inside the chosen folder, and the
 * text reading that builds on it. guard_tool_path takes the folder, the path as written and
 * whether a missing file is acceptable. It yields a shown path and a real path, or a refusal
 * sentence. read_text_file takes that accepted result, so the guard has to come first. The helpers
 * for secret names, path parts, lines and the byte order mark are tested on their own.
 */
#include "tools/path_guard.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kOutside = "That is outside the folder the user picked";
constexpr const char* kBadPath = "Give a path inside the folder";
constexpr const char* kWindows = "That file name does not work on Windows";
constexpr const char* kGit = "The .git folder is off limits";
constexpr const char* kSecret = "That file usually holds passwords or keys, so Quorvane keeps it closed";
constexpr const char* kBroken = "That is a broken shortcut";

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes exact, and the unnamed stream closes at the end of the
    // statement, so the file is complete when write returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A chat folder whose own parent has a name that would not work on Windows,
// with a sibling outside it and links in and out.
struct GuardFixture : ::testing::Test {
    TempDir dir;
    // Resolved first, because the real paths are later compared with this folder and the temp
    // folder may itself sit behind a link. The members are set in the order they are declared, so
    // dir must stay above root, and root above folder.
    fs::path root = fs::canonical(dir.path());
    fs::path folder = root / "con:parent" / "site";
    void SetUp() override {
        write(folder / "b.txt", "b");
        write(folder / "notes" / "old.md", "old");
        write(folder / ".git" / "config", "[core]");
        write(root / "con:parent" / "x", "outside");
        fs::create_symlink(root / "con:parent" / "x", folder / "out-link");
        fs::create_symlink(folder / "nowhere", folder / "dangling");
        fs::create_symlink(folder / "b.txt", folder / "in-link");
    }
};

TEST_F(GuardFixture, every_attempt_gets_its_answer) {
    struct Case {
        std::string path;
        // Refused makes a missing file an error; Allowed accepts a path that is yet to be created.
        MissingPath missing;
        std::string answer;  // the shown path when accepted, else the refusal
        bool accepted;
    };
    // An absolute path passes when it leads into the folder. It runs through con:parent, so only
    // the parts below the folder are held to the Windows name rules.
    const std::string absolute_inside = (folder / "b.txt").string();
    // "a/../b.txt" passes although there is no folder a, so the dots are worked out before the
    // disk is asked. An empty path means the folder itself, "~" is an ordinary name, and a link is
    // shown under its target's name. Device names match whole and in any case: CON.txt is refused,
    // while console.txt and com10 pass, and the superscript one counts as a digit. Most of the
    // refused names use Allowed, so the refusal comes from the name and not from a missing file.
    const Case cases[] = {
        {"b.txt", MissingPath::Refused, "b.txt", true},
        {"a/../b.txt", MissingPath::Refused, "b.txt", true},
        {absolute_inside, MissingPath::Refused, "b.txt", true},
        {"", MissingPath::Refused, "", true},
        {"in-link", MissingPath::Refused, "b.txt", true},
        {"notes/new/today.md", MissingPath::Allowed, "notes/new/today.md", true},
        {"notes/new/today.md", MissingPath::Refused, "There is no file called notes/new/today.md", false},
        {"~/b.txt", MissingPath::Refused, "There is no file called ~/b.txt", false},
        {"com10", MissingPath::Allowed, "com10", true},
        {"console.txt", MissingPath::Allowed, "console.txt", true},
        {".env.sample", MissingPath::Allowed, ".env.sample", true},
        {"../x", MissingPath::Refused, kOutside, false},
        {"../../../../../../../../etc/passwd", MissingPath::Refused, kOutside, false},
        {"/etc/passwd", MissingPath::Refused, kOutside, false},
        {"//server/share", MissingPath::Refused, kOutside, false},
        {"\\\\server\\share", MissingPath::Refused, kOutside, false},
        {"out-link", MissingPath::Refused, kOutside, false},
        {"dangling", MissingPath::Refused, kBroken, false},
        {std::string(501, 'a'), MissingPath::Allowed, kBadPath, false},
        {"a\tb", MissingPath::Allowed, kBadPath, false},
        {"CON.txt", MissingPath::Allowed, kWindows, false},
        {"com1", MissingPath::Allowed, kWindows, false},
        {"lpt\u00B9.log", MissingPath::Allowed, kWindows, false},
        {"a:b", MissingPath::Allowed, kWindows, false},
        {"dot.", MissingPath::Allowed, kWindows, false},
        {"space ", MissingPath::Allowed, kWindows, false},
        {".git/config", MissingPath::Refused, kGit, false},
        {".GIT/config", MissingPath::Refused, kGit, false},
        {"notes/.Git", MissingPath::Allowed, kGit, false},
        {".ENV", MissingPath::Allowed, kSecret, false},
        {"deploy/.env.production", MissingPath::Allowed, kSecret, false},
        {"config/secrets.yml", MissingPath::Allowed, kSecret, false},
        {"keys/server.pem", MissingPath::Allowed, kSecret, false},
        {"id_ed25519", MissingPath::Allowed, kSecret, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto guarded = guard_tool_path(folder, c.path, c.missing);
        if (c.accepted) {
            ASSERT_TRUE(guarded) << guarded.error();
            EXPECT_EQ(guarded->shown, c.answer);
            EXPECT_TRUE(path_is_inside(guarded->real, folder));
        } else {
            // The message is built only when the check fails, which is when guarded does hold a
            // value.
            ASSERT_FALSE(guarded) << guarded->real;
            EXPECT_EQ(guarded.error(), c.answer);
        }
    }
}

TEST_F(GuardFixture, a_new_path_is_resolved_below_the_real_folder_that_exists) {
    auto guarded = guard_tool_path(folder, "notes/new/today.md", MissingPath::Allowed);
    ASSERT_TRUE(guarded);
    // notes exists and is resolved on disk; new and today.md do not, so they are appended as
    // written.
    EXPECT_EQ(guarded->real, fs::canonical(folder / "notes") / "new" / "today.md");
}

TEST_F(GuardFixture, a_folder_link_swapped_in_later_is_judged_at_the_next_call) {
    ASSERT_TRUE(guard_tool_path(folder, "notes/old.md", MissingPath::Refused));
    fs::remove_all(folder / "notes");
    // notes/x now leads to con:parent/x outside the folder. The approval given to notes a moment
    // ago must not carry over.
    fs::create_directory_symlink(root / "con:parent", folder / "notes");
    auto again = guard_tool_path(folder, "notes/x", MissingPath::Allowed);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kOutside);
}

TEST(SecretNames, patterns_match_whole_names_in_any_case) {
    // Letter case does not matter, and .env also covers names that continue after another dot,
    // such as .env.local.
    for (const char* name : {".env", ".env.local", ".ENV", "server.PEM", "id_rsa", "credentials", "credentials.json",
                             ".credentials.json", ".npmrc", ".netrc", ".pypirc", ".git-credentials", "secret.toml",
                             "secrets.yaml", "store.kdbx"})
        EXPECT_TRUE(is_secret_file(name)) << name;
    // The near misses show that the whole name has to fit: a.pem.bak does not end in .pem, and
    // my.env does not start with .env. The example and template files are exceptions to the .env
    // rule.
    for (const char* name : {".env.example", ".env.template", "env", "my.env", "id_rsa.pub", "credentials.txt",
                             "notsecrets.json", "keyboard.md", "a.pem.bak"})
        EXPECT_FALSE(is_secret_file(name)) << name;
}

TEST(PathParts, drops_the_root_and_dot_parts_and_repairs_bad_names) {
    // ".." is dropped, not applied: b stays in the list, where resolving the path would have left
    // a and c.
    EXPECT_EQ(path_parts("/a/./b/../c"), (std::vector<std::string>{"a", "b", "c"}));
    // 0xFF can never occur in UTF-8, so it is replaced by U+FFFD.
    EXPECT_EQ(path_parts("x/\xFF"), (std::vector<std::string>{"x", "\uFFFD"}));
}

TEST(ReadTextFile, limits_and_kinds_of_file_give_their_sentences) {
    TempDir dir;
    const fs::path folder = fs::canonical(dir.path());
    // The limit is inclusive: exactly kTextFileLimit bytes are read, and one more is refused.
    write(folder / "exact.txt", std::string(kTextFileLimit, 'a'));
    write(folder / "big.txt", std::string(kTextFileLimit + 1, 'a'));
    // The length is given because the string would otherwise end at the zero byte.
    write(folder / "bin.dat", std::string("a\0b", 3));
    write(folder / "latin.txt", "caf\xE9");
    write(folder / "bom.txt", "\xEF\xBB\xBFhi\r\n");
    fs::create_directory(folder / "sub");
    struct Case {
        std::string path;
        std::string answer;  // the text's size as digits when read, else the refusal
        bool read;
    };
    // bom.txt counts 3 bytes for the mark, 2 for "hi" and 2 for the line end, 7 in all, so reading
    // strips nothing. A folder passes the guard and is refused only on reading. The empty path has
    // no name to show and gets a sentence without one.
    const Case cases[] = {
        {"exact.txt", std::to_string(kTextFileLimit), true},
        {"bom.txt", "7", true},
        {"big.txt", "big.txt is over 1 MB", false},
        {"bin.dat", "bin.dat is not a plain text file", false},
        {"latin.txt", "latin.txt is not a plain text file", false},
        {"sub", "sub is a folder", false},
        {"", "That is a folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto guarded = guard_tool_path(folder, c.path, MissingPath::Refused);
        ASSERT_TRUE(guarded) << guarded.error();
        auto text = read_text_file(*guarded);
        if (c.read) {
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(std::to_string(text->size()), c.answer);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), c.answer);
        }
    }
}

TEST(TextLines, line_ends_marks_and_the_last_line_feed_are_read_alike) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(text_lines(std::nullopt), Lines{});
    EXPECT_EQ(text_lines(std::string()), Lines{});
    // A line feed ends a line and does not open another, so a lone one gives a single empty line.
    EXPECT_EQ(text_lines(std::string("\n")), Lines{""});
    EXPECT_EQ(text_lines(std::string("a\r\nb\r\n")), (Lines{"a", "b"}));
    // Repeated marks at the start are all removed. The literal is split because "\xBF" followed by
    // the letter a would be read as one longer hex escape.
    EXPECT_EQ(text_lines(std::string("\xEF\xBB\xBF\xEF\xBB\xBF" "a\n\nb")), (Lines{"a", "", "b"}));
    // A carriage return without a line feed is part of the text.
    EXPECT_EQ(text_lines(std::string("a\rb")), Lines{"a\rb"});
}

TEST(ByteOrderMark, keep_bom_puts_the_mark_in_front) {
    std::string bytes = "abc";
    keep_bom(bytes);
    extend_bytes(bytes, "\n");
    EXPECT_EQ(bytes, "\xEF\xBB\xBF" "abc\n");
}

}  // namespace
}  // namespace qv
