// The fingerprint that says whether the user's yes to a folder command
// still holds: its words, the files they name, and what never blocks.
#include "apps/command_fingerprint.h"

#include "support/temp_dir.h"
#include "util/hash.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

TEST(CommandFingerprint, words_are_quoted_stretches_and_bare_runs) {
    struct Case {
        std::string run;
        std::vector<std::string> words;
    };
    // Words end at blanks, including U+00A0 and U+3000, and at the shell signs ; & | ( and ).
    // Quotes hold such signs inside one word, and an empty quoted stretch gives no word. Nothing
    // is expanded: $HOME, \n and *.txt stay as typed.
    const Case cases[] = {
        {"npm run 'unit tests' && ./check.sh|tee out.txt", {"npm", "run", "unit tests", "./check.sh", "tee", "out.txt"}},
        {R"(echo "a;b|c" x;y(z)&w)", {"echo", "a;b|c", "x", "y", "z", "w"}},
        {R"(say "" '' done)", {"say", "done"}},
        {"cat $HOME/~x \\n *.txt", {"cat", "$HOME/~x", "\\n", "*.txt"}},
        {"tab\there\u00a0nbsp\u3000wide", {"tab", "here", "nbsp", "wide"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(command_words(c.run), c.words) << c.run;
}

TEST(CommandFingerprint, the_worked_example_has_its_golden_value) {
    TempDir folder;
    write_bytes(folder.path() / "a.txt", "hi\n");
    // The fixed digest pins the exact bytes that are hashed. Any change to their layout would make
    // the fingerprints stored with earlier answers stop matching.
    EXPECT_EQ(command_fingerprint(folder.path().string(), "cat a.txt"),
              "91896d6ddb99f095a6cde302bd83d211088c508ea826c33a5d89546be4b21e01");
    // When no word names a readable file, the result is the plain hash of the command text. The
    // tests below use this equality as the sign that no file was fed in.
    EXPECT_EQ(command_fingerprint(folder.path().string(), "make all"), sha256_hex("make all"));
}

TEST(CommandFingerprint, it_follows_the_named_files_not_the_folder) {
    TempDir one, two;
    const std::string a = one.path().string();
    write_bytes(one.path() / "scripts/test.sh", "echo ok\n");
    const std::string run = "sh scripts/test.sh";
    const std::string first = command_fingerprint(a, run);
    EXPECT_NE(first, sha256_hex(run));
    EXPECT_NE(command_fingerprint(a, run + " "), first) << "any edit of the text counts";

    // Touching the file, or the same file elsewhere, changes nothing.
    fs::last_write_time(one.path() / "scripts/test.sh", fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(command_fingerprint(a, run), first);
    write_bytes(two.path() / "scripts/test.sh", "echo ok\n");
    EXPECT_EQ(command_fingerprint(two.path().string(), run), first);

    write_bytes(one.path() / "scripts/test.sh", "echo OK\n");
    const std::string edited = command_fingerprint(a, run);
    EXPECT_NE(edited, first);
    write_bytes(one.path() / "scripts/test.sh", "echo ok\n");
    EXPECT_EQ(command_fingerprint(a, run), first) << "undoing the edit gives the old fingerprint";
    fs::remove(one.path() / "scripts/test.sh");
    // A script that has gone is no error: the fingerprint falls back to the text alone, which also
    // differs from the one taken while the script existed.
    EXPECT_EQ(command_fingerprint(a, run), sha256_hex(run));

    // A file named twice is fed twice; an absolute word names its file anywhere.
    write_bytes(two.path() / "x", "1");
    const std::string twice = command_fingerprint(a, "cat " + (two.path() / "x").string() + " " + (two.path() / "x").string());
    const std::string once = command_fingerprint(a, "cat " + (two.path() / "x").string());
    EXPECT_NE(twice, once);
    EXPECT_NE(once, sha256_hex("cat " + (two.path() / "x").string()));

    // The blank reaches the file because the quoted stretch stays one word. Cut at the blank, it
    // would give two names that do not exist here.
    write_bytes(one.path() / "with space", "x");
    EXPECT_NE(command_fingerprint(a, "cat 'with space'"), sha256_hex("cat 'with space'"));
}

TEST(CommandFingerprint, a_folder_a_device_and_a_named_pipe_add_nothing_and_never_block) {
    TempDir folder;
    const std::string path = folder.path().string();
    // Nobody writes to this pipe, so an ordinary open for reading would wait without end, and
    // /dev/zero would supply bytes without end.
    ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
    fs::create_directories(folder.path() / "sub");
    const std::string run = "cat pipe sub /dev/zero /dev/null";
    // The launch policy has to be async. A deferred task would not start by itself, and wait_for
    // would then report deferred instead of ready.
    auto pending = std::async(std::launch::async, [&] { return command_fingerprint(path, run); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the fingerprint blocked";
    EXPECT_EQ(pending.get(), sha256_hex(run));
}

}  // namespace
}  // namespace qv
