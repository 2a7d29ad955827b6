// A folder's named commands in commands.json: which lists a folder uses,
// how entries are read, the user's stored yes and saving the page's list.
#include "apps/folder_commands.h"

#include "apps/command_fingerprint.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_bytes;

const fs::path kCommandsData = testing::fixture_path("commands-data");

// The pairs are applied in order, each to the result of the one before, so a later pair also sees
// text that an earlier one put in.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [from, to] : pairs) text = testing::replaced(std::move(text), from, to);
    return text;
}

// The fixture's data folder beside the folders it names: a main folder
// with its test script, a copy of it and a copy that names no main.
class CommandsData : public ::testing::Test {
protected:
    CommandsData() {
        fs::create_directories(main_folder);
        fs::create_directories(copy_folder);
        fs::create_directories(lone_folder);
        // The script has to exist before the names below are worked out, because @PRINT@ is a
        // fingerprint that includes its contents. The yes stored in the fixture then holds for the
        // main folder until test.sh changes.
        write_bytes(fs::path(main_folder) / "test.sh", "echo ok\n");
        const std::vector<std::pair<std::string, std::string>> names{
            {"@MAIN_UPPER@", upper_main},
            {"@MAIN@", main_folder},
            {"@OTHER@", root.path().string() + "/other"},
            {"@COPY@", copy_folder},
            {"@LONE@", lone_folder},
            {"@PRINT@", command_fingerprint(main_folder, "sh test.sh")},
        };
        write_bytes(commands_file, replaced(read_text(kCommandsData / "commands.json"), names));
        // Which folder is a copy of which comes from this file. The functions under test get just
        // the path of commands.json and find the settings beside it, so both must lie in the same
        // folder.
        write_bytes(data / "settings.json", replaced(read_text(kCommandsData / "settings.json"), names));
    }

    // Gives a list as one line, such as "Tests (ok), Off (off)". The mark (ok) says that a yes is
    // stored, not that it still matches the files; that second question is answered by "allowed"
    // in the page's list.
    static std::string names_of(const std::vector<NamedCommand>& commands) {
        std::string out;
        for (const auto& c : commands)
            out += (out.empty() ? "" : ", ") + c.name + (c.on ? "" : " (off)") + (c.ok ? " (ok)" : "");
        return out;
    }

    // Members are initialised in the order they are declared. The root must come first because the
    // other paths are built from it, and data must come before commands_file.
    TempDir root;
    fs::path data = root.path() / "data";
    fs::path commands_file = data / "commands.json";
    std::string main_folder = root.path().string() + "/App";
    // Differs from main_folder in letter case alone and is not created: it serves as another key
    // in commands.json.
    std::string upper_main = root.path().string() + "/APP";
    std::string copy_folder = root.path().string() + "/App-quorvane/fix";
    std::string lone_folder = root.path().string() + "/lone";
};

TEST(FolderCommands, same_path_drops_trailing_separators_and_compares_exactly) {
    struct Case {
        const char* key;
        const char* folder;
        bool same;
    };
    // Slashes and backslashes are dropped from the end in any number and mixture, so
    // "/home/a/App//\" equals "/home/a/App". Inside a path they are not exchanged, which keeps
    // C:/x apart from C:\x, and letter case counts for accented letters too.
    const Case cases[] = {
        {"/home/a/App", "/home/a/App", true},   {"/home/a/App/", "/home/a/App", true},
        {"/home/a/App\\", "/home/a/App/", true}, {"/home/a/App//\\", "/home/a/App", true},
        {"/home/a/app", "/home/a/App", false},  {"/USERS/A/APP", "/Users/a/App", false},
        {"/home/a/\u00c4pp", "/home/a/\u00e4pp", false}, {"C:/x", "C:\\x", false},
        {"/home/a/Ap", "/home/a/App", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path(c.key, c.folder), c.same) << c.key << " " << c.folder;
}

TEST_F(CommandsData, every_key_of_the_main_folder_counts_and_unusable_entries_are_invisible) {
    EXPECT_EQ(names_of(commands_for_folder(commands_file, main_folder)), "Tests (ok), Text on, Off (off), Second key");
    // The tools' list leaves out what is switched off, yet it keeps commands that have no stored
    // yes, such as "Text on".
    EXPECT_EQ(names_of(folder_commands_for_tools(commands_file, main_folder)), "Tests (ok), Text on, Second key");
    EXPECT_EQ(names_of(commands_for_folder(commands_file, main_folder + "/")), names_of(commands_for_folder(commands_file, main_folder)));
    EXPECT_EQ(names_of(commands_for_folder(commands_file, upper_main)), "Other case") << "letter case counts here";
    const std::vector<NamedCommand> read = commands_for_folder(commands_file, main_folder);
    EXPECT_EQ(read[0].run, "sh test.sh");
    EXPECT_EQ(read[0].ok, command_fingerprint(main_folder, "sh test.sh")) << "ok is trimmed";

    // The value of "allowed" compares the stored yes with a fingerprint taken now. "Tests" passes
    // because its entry holds the fingerprint of test.sh as it stands, and the other three have no
    // stored yes.
    EXPECT_EQ(write_json(folder_commands_for_page(commands_file, main_folder)),
              R"([{"name":"Tests","run":"sh test.sh","on":true,"allowed":true},)"
              R"({"name":"Text on","run":"echo on","on":true,"allowed":false},)"
              R"({"name":"Off","run":"echo off","on":false,"allowed":false},)"
              R"({"name":"Second key","run":"echo two","on":true,"allowed":false}])");
}

TEST_F(CommandsData, a_copy_uses_its_main_folders_list_and_its_own_files) {
    EXPECT_EQ(main_folder_of_copy(commands_file, copy_folder), main_folder);
    EXPECT_EQ(main_folder_of_copy(commands_file, lone_folder), lone_folder) << "a copy without a text main";
    EXPECT_EQ(names_of(commands_for_folder(commands_file, copy_folder)), "Tests (ok), Text on, Off (off), Second key");
    EXPECT_TRUE(commands_for_folder(commands_file, lone_folder).empty());

    // Looks at the first command, "Tests". Its fingerprint reads test.sh in the folder that is
    // passed, so the same stored yes can hold for one folder and fail for the other.
    auto allowed = [&](const std::string& folder) {
        return folder_commands_for_page(commands_file, folder).at(0).at("allowed").as_bool();
    };
    EXPECT_FALSE(allowed(copy_folder)) << "the copy has no test.sh yet";
    // The same bytes give the same fingerprint in both folders, because the folder's own path is
    // not part of it. The yes given for the main folder therefore starts to hold for the copy.
    write_bytes(fs::path(copy_folder) / "test.sh", "echo ok\n");
    EXPECT_TRUE(allowed(copy_folder));
    write_bytes(fs::path(main_folder) / "test.sh", "echo changed\n");
    EXPECT_FALSE(allowed(main_folder));

    // With unreadable settings the copy counts as its own main folder, and since commands.json has
    // no key for it, its list is empty.
    write_bytes(data / "settings.json", "{damaged");
    EXPECT_EQ(main_folder_of_copy(commands_file, copy_folder), copy_folder);
    EXPECT_TRUE(commands_for_folder(commands_file, copy_folder).empty());
}

TEST_F(CommandsData, allowing_stores_the_fingerprint_in_every_matching_entry_and_rewrites_the_file) {
    // The call names the copy, but the entry it marks is stored under the main folder's key.
    ASSERT_TRUE(allow_command(commands_file, copy_folder, "Off", "abc"));
    const std::string text = read_text(commands_file);
    // These three bytes are the UTF-8 byte order mark, which the rewritten file must not begin
    // with.
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    EXPECT_NE(text.find("    {\n      \"name\": \"Off\",\n      \"run\": \"echo off\",\n      \"on\": false,\n"
                        "      \"ok\": \"abc\"\n    }"),
              std::string::npos)
        << text;
    // Stored names are matched as they stand, not trimmed.
    ASSERT_TRUE(allow_command(commands_file, main_folder, "Tests", "zzz"));
    // The stored name has blanks around it, so "Tests" finds no entry. The call still reports
    // success and stores no yes, which means its result does not tell whether anything was marked.
    EXPECT_EQ(read_text(commands_file).find("zzz"), std::string::npos);
    ASSERT_TRUE(allow_command(commands_file, main_folder, " Tests ", "new"));
    EXPECT_EQ(commands_for_folder(commands_file, main_folder)[0].ok, std::optional<std::string>("new"));

    write_bytes(commands_file, "{\"x\":[]}");
    ASSERT_TRUE(allow_command(commands_file, main_folder, "None", "abc"));
    EXPECT_EQ(read_text(commands_file), "{\n  \"x\": []\n}") << "rewritten in the indented form";

    // The empty text stands for a file that is not there at all. Either way the call succeeds, but
    // it must neither create the missing file nor replace the damaged text.
    for (std::string_view damaged : {"", "{not json"}) {
        if (damaged.empty()) fs::remove(commands_file);
        else write_bytes(commands_file, damaged);
        EXPECT_TRUE(allow_command(commands_file, main_folder, "Tests", "abc"));
        EXPECT_EQ(fs::exists(commands_file), !damaged.empty());
        if (!damaged.empty()) { EXPECT_EQ(read_text(commands_file), damaged); }
    }
}

// Adds the state that commands_set_list works on, pointed at the same commands.json that the base
// class has already written.
class SavingCommands : public CommandsData {
protected:
    SavingCommands() { files.commands_file = commands_file; }
    // Folds both outcomes into one text: an accepted list is JSON and begins with "[", and a
    // refusal is the error's own words. This is why many checks below look at the first character
    // alone.
    std::string save(const std::string& folder, const std::vector<PageCommand>& list) {
        auto saved = commands_set_list(files, folder, list);
        return saved ? write_json(*saved) : saved.error();
    }
    // The runtime is declared before files because files is built from it; in this order it is
    // also destroyed after it.
    Runtime runtime{RuntimeOptions{.threads = 1}};
    FilesState files{runtime};
};

TEST_F(SavingCommands, a_saved_list_is_stored_indented_under_the_folders_own_key) {
    // Without a file the first save has to create it, so the whole text can be compared with no
    // entries of the fixture in between.
    fs::remove(commands_file);
    const std::string folder = lone_folder;
    // Names and commands are trimmed before they are stored. The file holds "on" just for a
    // command that is switched off, so a missing "on" reads as switched on.
    EXPECT_EQ(save(folder, {{" Build ", " make ", true}, {"Test", "sh test.sh", false}}),
              R"([{"name":"Build","run":"make","on":true,"allowed":false},)"
              R"({"name":"Test","run":"sh test.sh","on":false,"allowed":false}])");
    EXPECT_EQ(read_text(commands_file), "{\n  \"" + folder +
                                            "\": [\n    {\n      \"name\": \"Build\",\n      \"run\": \"make\"\n    },\n"
                                            "    {\n      \"name\": \"Test\",\n      \"run\": \"sh test.sh\",\n"
                                            "      \"on\": false\n    }\n  ]\n}");

    // The user's yes stays with an unchanged command, and only with it.
    ASSERT_TRUE(allow_command(commands_file, folder, "Build", "print-b"));
    ASSERT_TRUE(allow_command(commands_file, folder, "Test", "print-t"));
    // Neither the name nor the command text of the first two entries has changed, so each keeps
    // its own yes although one of them is switched on again. "New" starts without one.
    ASSERT_EQ(save(folder, {{"Build", "make", true}, {"Test", "sh test.sh", true}, {"New", "x", true}}).front(), '[');
    std::string text = read_text(commands_file);
    EXPECT_NE(text.find("\"run\": \"make\",\n      \"ok\": \"print-b\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"run\": \"sh test.sh\",\n      \"ok\": \"print-t\"\n    }"), std::string::npos)
        << "switched on again: `on` is gone, `ok` stays\n" << text;
    // One entry changes its command text and the other its name. Either change alone is enough to
    // lose the yes, as no entry in the file has one afterwards.
    ASSERT_EQ(save(folder, {{"Build", "make -j4", true}, {"Tests", "sh test.sh", true}}).front(), '[');
    EXPECT_EQ(read_text(commands_file).find("\"ok\""), std::string::npos) << "a changed text or name loses the yes";

    // Saving an empty list keeps the folder's key with an empty array instead of removing the key.
    EXPECT_EQ(save(folder, {}), "[]");
    EXPECT_EQ(read_text(commands_file), "{\n  \"" + folder + "\": []\n}");
}

TEST_F(SavingCommands, the_list_is_saved_under_the_key_already_stored_and_a_copy_saves_under_its_main) {
    // The copy is passed as the folder, but the list must replace the one under its main folder.
    // Two stored keys match that folder, one plain and one ending in "//", and just the first may
    // change.
    ASSERT_EQ(save(copy_folder, {{"From copy", "true", true}}).front(), '[');
    const json::value stored = *parse_json(read_text(commands_file));
    const auto& object = stored.as_object();
    EXPECT_EQ(object.size(), 4u) << "no key was added";
    EXPECT_EQ(write_json(object.at(main_folder)), R"([{"name":"From copy","run":"true"}])");
    EXPECT_EQ(object.at(main_folder + "//").as_array().size(), 1u) << "only the first matching key is replaced";
    EXPECT_EQ(object.begin()->key(), main_folder) << "the key keeps its place";

    // The stored key ends in a slash and the folder passed does not. The save must reuse the
    // stored spelling, or the same folder would get a second key, and the yes of the unchanged
    // command must survive.
    write_bytes(commands_file, "{\"" + lone_folder + "/\":[{\"name\":\"A\",\"run\":\"a\",\"ok\":\"p\"}]}");
    ASSERT_EQ(save(lone_folder, {{"A", "a", true}}).front(), '[');
    EXPECT_EQ(read_text(commands_file),
              "{\n  \"" + lone_folder + "/\": [\n    {\n      \"name\": \"A\",\n      \"run\": \"a\",\n      \"ok\": \"p\"\n    }\n  ]\n}");
}

TEST_F(SavingCommands, a_list_over_the_limits_is_refused_and_nothing_is_written) {
    // Sixty letters of two bytes each make 120 bytes. The case that uses them is accepted, which
    // shows that the limit of 60 counts letters and not bytes.
    std::string accented;
    for (int i = 0; i < 60; ++i) accented += "\u00e9";
    // Fifty equal entries are within the limit on their number, so the refusal they meet must come
    // from the check for equal names.
    const std::vector<PageCommand> fifty(50, PageCommand{"x", "y", true});
    std::vector<PageCommand> distinct_fifty;
    for (int i = 0; i < 50; ++i) distinct_fifty.push_back({"c" + std::to_string(i), "run", true});
    struct Case {
        const char* name;
        std::vector<PageCommand> list;
        std::string error;  // empty: accepted
    };
    // The number of entries is judged first: the fifty-one are blank as well, yet the answer is
    // about the number. Blankness is judged after trimming, so a lone line feed is no command.
    // Names are compared trimmed and without regard to letter case, and the message shows the
    // later one as trimmed: " Build " and "build " give "build".
    const Case cases[] = {
        {"fifty", distinct_fifty, ""},
        {"fifty-one, whatever they hold", std::vector<PageCommand>(51, PageCommand{"", "", true}), "At most 50 commands"},
        {"a blank name", {{"  ", "make", true}}, "Every command needs a name and something to run"},
        {"a blank run", {{"Build", "\n", true}}, "Every command needs a name and something to run"},
        {"sixty letters", {{std::string(60, 'n'), std::string(4000, 'r'), true}}, ""},
        {"sixty accented letters", {{accented, "x", true}}, ""},
        {"sixty-one letters", {{std::string(61, 'n'), "x", true}}, "A name can be 60 letters and a command 4,000"},
        {"a longer command", {{"n", std::string(4001, 'r'), true}}, "A name can be 60 letters and a command 4,000"},
        {"the same name in other capitals", {{" Build ", "a", true}, {"build ", "b", true}}, "Two commands are called build"},
        {"equal names", fifty, "Two commands are called x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The accepted cases write to the same file, so the text to compare with is read afresh in
        // each round.
        const std::string before = read_text(commands_file);
        const std::string answer = save(lone_folder, c.list);
        if (c.error.empty()) {
            EXPECT_EQ(answer.front(), '[') << answer;
        } else {
            EXPECT_EQ(answer, c.error);
            EXPECT_EQ(read_text(commands_file), before);
        }
    }
}

TEST_F(SavingCommands, a_damaged_file_is_copied_aside_before_the_list_is_written_over_it) {
    // An opened list that does not close makes the file unreadable as JSON, while its text may
    // still be worth something to the user.
    write_bytes(commands_file, "{\"kept by hand\": [");
    ASSERT_EQ(save(lone_folder, {{"A", "a", true}}).front(), '[');
    // Just the beginning and the ending of the copy's name are relied on, so the data folder is
    // searched for it. Exactly one copy may appear.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().starts_with("commands damaged ")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside.front()), "{\"kept by hand\": [");
    EXPECT_EQ(aside.front().extension(), ".json");
    EXPECT_EQ(names_of(commands_for_folder(commands_file, lone_folder)), "A");
}

}  // namespace
}  // namespace qv
