// The chat library's commands as the page calls them: the last listing of
// each app kept for the next start, arguments refused before any work, and a
// chat's folder put first among the recent folders.
#include "commands/library_commands.h"

#include "library/library_texts.h"
#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/library_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

class LibraryCommands : public ::testing::Test {
protected:
    std::string shelf_text() { return testing::read_text(fixture.data() / "shelf.json"); }

    // The library is built inside home's folder, so home has to be declared first. Members go in
    // reverse order, so the app is gone before the files it reads.
    testing::FakeClaudeHome home{false};
    testing::LibraryHome library{home.home.path()};
    testing::AppFixture fixture;
};

TEST_F(LibraryCommands, each_apps_last_listing_is_kept_beside_the_others) {
    // The fields map straight onto the listing: lastActivityAt 5 becomes at 5, and a session
    // without a cwd gets a null folder.
    library.session("local_a", {{"title", "A"}, {"lastActivityAt", 5}});
    // Another app's listing, already stored, has to survive the call for claude.
    std::ofstream(fixture.data() / "shelf.json") << R"({"codex":{"groups":[]}})";
    auto listed = fixture.call("shelf", json::object{{"kind", "claude"}});
    ASSERT_TRUE(listed->value) << listed->error.value_or("");
    EXPECT_EQ(write_json(*listed->value),
              R"({"groups":[{"id":"sessions","name":"Recents","closed":false,"by_hand":false,"hand":[],)"
              R"("chats":[{"id":"local_a","title":"A","at":5,"folder":null}]}]})");
    // The new listing goes in after codex, with exactly the JSON the page was given.
    EXPECT_EQ(shelf_text(), R"({"codex":{"groups":[]},"claude":)" + write_json(*listed->value) + "}");

    // A damaged store is put aside and written anew with the new listing alone.
    std::ofstream(fixture.data() / "shelf.json") << "{not json";
    ASSERT_TRUE(fixture.call("shelf", json::object{{"kind", "claude"}})->value);
    EXPECT_EQ(shelf_text(), R"({"claude":)" + write_json(*listed->value) + "}");
    // Looks for the word damaged anywhere in a file name, so the rest of the name is left open.
    bool damaged = false;
    for (const auto& entry : fs::directory_iterator(fixture.data()))
        damaged = damaged || entry.path().filename().string().find("damaged") != std::string::npos;
    EXPECT_TRUE(damaged);

    // A failed listing keeps what was kept.
    EXPECT_EQ(fixture.error_of("shelf", json::object{{"kind", "notes"}}), kNoSuchAppText);
    EXPECT_EQ(shelf_text(), R"({"claude":)" + write_json(*listed->value) + "}");
}

TEST_F(LibraryCommands, bad_arguments_are_refused_before_any_work) {
    // A negative number, a text and a fraction: three ways of not being a whole count.
    for (const json::value& want : {json::value(-1), json::value("ten"), json::value(1.5)}) {
        // No session local_a exists in this test, yet the error is about want, so the argument is
        // checked before the chat is looked up.
        const std::string error =
            fixture.error_of("open_chat", json::object{{"kind", "claude"}, {"id", "local_a"}, {"want", want}});
        EXPECT_TRUE(error.starts_with("invalid args `want` for command `open_chat`")) << error;
    }
    EXPECT_TRUE(fixture.error_of("resume_link", json::object{{"pane", "p"}, {"kind", "claude"}})
                    .starts_with("invalid args `id`"));
    // Here the arguments are well formed, and the refusal is about the kind instead.
    EXPECT_EQ(fixture.error_of("chat_stamp", json::object{{"kind", "gemini"}, {"id", "x"}}), kCopiesOnlyText);
}

TEST_F(LibraryCommands, a_chats_folder_becomes_the_first_recent_folder_and_a_refused_one_changes_nothing) {
    const fs::path site = home.home.path() / "site";
    fs::create_directories(site);
    library.session("local_a", {{"cwd", site.string()}});
    // This folder is never created on disk, which is what makes the second call fail.
    library.session("local_gone", {{"cwd", (home.home.path() / "gone").string()}});
    auto folder = fixture.call("chat_folder", json::object{{"kind", "claude"}, {"id", "local_a"}});
    ASSERT_TRUE(folder->value) << folder->error.value_or("");
    // The answer is the resolved path, so the expected one goes through canonical too, in case the
    // temporary folder lies behind a link.
    EXPECT_EQ(folder->value->as_string(), fs::canonical(site).string());
    const std::string settings = testing::read_text(fixture.data() / "settings.json");
    // The searched text includes the opening bracket of the list, so it matches only when the
    // folder is the first entry.
    EXPECT_NE(settings.find(R"("folders":[")" + fs::canonical(site).string()), std::string::npos) << settings;

    // error_of gives <no error> for a call that succeeds, so this accepts any refusal whatever its
    // wording.
    EXPECT_NE(fixture.error_of("chat_folder", json::object{{"kind", "claude"}, {"id", "local_gone"}}), "<no error>");
    // Comparing the whole text also catches a change to some other setting.
    EXPECT_EQ(testing::read_text(fixture.data() / "settings.json"), settings);
}

}  // namespace
}  // namespace qv
