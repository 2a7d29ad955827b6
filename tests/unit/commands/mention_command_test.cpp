/*
 * Checks which files are offered when someone types a mention, and in what order. Most tests build
 * a real folder tree and call find_mentions on it directly, comparing the ordered paths as one
 * string. The last test goes through the app's mention command, which adds the rule that the
 * folder must be among the picked ones in settings.json.
 */
#include "support/app_fixture.h"

#include "commands/mention_command.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::TempDir;

// Creates missing parent folders first, since ofstream does not. The content does not matter to
// these tests, only that the file exists.
void put(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Ends each path with a comma, the last one too, so an empty list gives an empty string and one
// path gives "a.txt,".
std::string joined(const std::vector<std::string>& paths) {
    std::string all;
    for (const auto& path : paths) all += path + ",";
    return all;
}

// One tree that holds every case: ranking, skipped folders, secrets, links.
class MentionTree : public ::testing::Test {
protected:
    MentionTree() {
        // Near twins stand side by side: build is skipped while Build and builds are walked, and
        // .env.example is offered while .env and .env.local are not.
        for (const char* file : {"README.md", "B.txt", "a.txt", "docs/reader.txt", "src/thread.txt", "src/main.txt",
                                 "node_modules/readme.js", ".git/read.txt", "build/reader.o", "Build/out.txt",
                                 "builds/out.txt", ".env", ".env.local", "id_rsa", ".env.example"})
            put(m_root.path() / file);
        // If links were followed, the query "link" would find this one, and linked would offer
        // docs/reader.txt a second time.
        fs::create_symlink(m_root.path() / "a.txt", m_root.path() / "link.txt");
        fs::create_directory_symlink(m_root.path() / "docs", m_root.path() / "linked");
    }
    TempDir m_root;
};

TEST_F(MentionTree, files_fit_the_typed_words_and_rank_by_their_own_name) {
    struct Case {
        const char* typed;
        const char* paths;
    };
    // In the first row src/thread.txt, with 14 characters, still comes after docs/reader.txt with
    // 15: a name that begins with the query outranks a shorter path that merely contains it.
    const Case cases[] = {
        // Name begins with the query, then shorter path; containing it comes after.
        {"  Read ", "README.md,docs/reader.txt,src/thread.txt,"},
        // Every word in the path is enough, but the whole query is not in the name.
        {"src main", "src/main.txt,"},
        {"Src\\Main", "src/main.txt,"},
        // Equal rank and length: byte order, upper case first.
        {"txt", "B.txt,a.txt,src/main.txt,Build/out.txt,builds/out.txt,src/thread.txt,docs/reader.txt,"},
        // Skipped folders are skipped by exact name only; links are never offered.
        {"out", "Build/out.txt,builds/out.txt,"},
        {"env", ".env.example,"},
        {"rsa", ""},
        {"link", ""},
        {"nothing here", ""},
        // Nothing typed: the walk's order, level by level, names in byte order.
        {"", ".env.example,B.txt,README.md,a.txt,Build/out.txt,builds/out.txt,docs/reader.txt,src/main.txt,"
             "src/thread.txt,"},
        {" \u3000 ", ".env.example,B.txt,README.md,a.txt,Build/out.txt,builds/out.txt,docs/reader.txt,src/main.txt,"
                     "src/thread.txt,"},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(find_mentions(m_root.path(), c.typed)), c.paths) << c.typed;
}

TEST(MentionBounds, at_most_sixty_paths_are_answered) {
    TempDir root;
    // Counting from 100 keeps the names equally long, so byte order is number order. Of f100 to
    // f169 the first sixty end at f159.
    for (int i = 0; i < 70; ++i) put(root.path() / ("f" + std::to_string(100 + i) + ".txt"));
    auto paths = find_mentions(root.path(), "f");
    ASSERT_EQ(paths.size(), kMentionAnswerLimit);
    EXPECT_EQ(paths.front(), "f100.txt");
    EXPECT_EQ(paths.back(), "f159.txt");
}

TEST(MentionBounds, the_walk_stops_after_its_entry_limit_even_when_later_files_fit) {
    TempDir root;
    // Six digits keep these names in order, and all of them sort before zz-wanted.txt, which is
    // therefore the first entry past the limit.
    for (std::size_t i = 0; i < kMentionEntryLimit; ++i) put(root.path() / ("a" + std::to_string(100000 + i)));
    put(root.path() / "zz-wanted.txt");
    EXPECT_EQ(joined(find_mentions(root.path(), "wanted")), "");
    // With one entry fewer the wanted file is the last one within the limit, so the same query now
    // finds it.
    fs::remove(root.path() / "a100000");
    EXPECT_EQ(joined(find_mentions(root.path(), "wanted")), "zz-wanted.txt,");
}

TEST(MentionCommand, answers_only_for_a_picked_folder) {
    AppFixture fixture;
    TempDir files;
    // The resolved path is used both in the calls and in the settings, so the two spellings agree.
    const fs::path folder = fs::canonical(files.path());
    put(folder / "notes.txt");

    EXPECT_EQ(fixture.error_of("mention", json::object{{"folder", ""}, {"typed", "n"}}), "Pick a folder first");
    EXPECT_EQ(fixture.error_of("mention", json::object{{"folder", folder.string()}, {"typed", "n"}}),
              "Pick that folder again");
    // The folder is still not picked here, yet the error is about typed: missing arguments are
    // reported before the folder is judged.
    EXPECT_EQ(fixture.error_of("mention", json::object{{"folder", folder.string()}}),
              "invalid args `typed` for command `mention`: command mention missing required key typed");

    // Listing the folder in the settings is what makes it picked. The app is already running, so
    // the change takes effect without a restart.
    std::ofstream(fixture.data() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});
    auto answer = fixture.call("mention", json::object{{"folder", folder.string()}, {"typed", "NOTE"}});
    ASSERT_TRUE(answer->value) << answer->error.value_or("");
    EXPECT_EQ(*answer->value, (json::array{"notes.txt"}));
}

}  // namespace
}  // namespace qv
