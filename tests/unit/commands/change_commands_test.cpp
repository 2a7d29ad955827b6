/*
 * Drives an edit through its whole life: a tool call waits on a card, decide lets it go on, and
 * diff and undo then work from the note kept under the card's id. A second test feeds undo and
 * diff missing, mistyped, unknown and incomplete ids and compares the exact answers. The tests
 * take files_state from the fixture's App, so the sessions and undo folder they touch are the ones
 * the commands use.
 */
#include "commands/change_commands.h"

#include "core/app.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "tools/dispatch.h"
#include "tools/files_state.h"
#include "tools/sessions.h"
#include "util/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr auto kWaitLimit = std::chrono::seconds(20);

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(ChangeCommands, decide_lets_a_change_through_and_diff_and_undo_follow_its_note) {
    testing::AppFixture fixture;
    auto app = fixture.app().state<App>();
    ASSERT_TRUE(app && app->files_state);
    auto files = app->files_state;
    testing::TempDir chat;
    const fs::path folder = fs::canonical(chat.path());
    std::ofstream(folder / "notes.md") << "one\ntwo\n";

    // Guards news, which the callback fills while the test thread reads it. Both are captured by
    // reference, so they are declared before the session that uses them.
    std::mutex lock;
    std::vector<json::value> news;
    const std::string url = tool_url_for_pane(*files, "pane-1", folder.string(), "claude");
    auto session = find_tool_session(*files, url.substr(url.rfind('/') + 1));
    ASSERT_TRUE(session);
    auto live = open_tool_session(*files, "pane-1", folder.string(), [&](json::value value) {
        std::lock_guard guard(lock);
        news.push_back(std::move(value));
    });
    json::object arguments{{"path", "notes.md"}, {"old_text", "two"}, {"new_text", "2"}};
    // The edit cannot finish until decide is answered, so it runs on the app's runtime and leaves
    // this thread free to find the card and answer it.
    auto pending = asio::co_spawn(fixture.app().runtime().make_strand(),
                                  tool_dispatch(files, session, "edit_file", arguments), asio::use_future);
    std::string id;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    // The lock is taken after the sleep and dropped at the end of each pass, so the callback can
    // add news between two looks.
    while (id.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no card waited";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard guard(lock);
        for (const auto& value : news)
            if (const auto* card = value.as_object().if_contains("change")) id = card->at("id").as_string();
    }

    auto decided = fixture.call("decide", json::object{{"id", id}, {"answer", "yes"}});
    EXPECT_FALSE(decided->error) << *decided->error;
    // Waiting with a limit first keeps get() from blocking forever if the answer never reaches the
    // edit.
    ASSERT_EQ(pending.wait_for(kWaitLimit), std::future_status::ready);
    auto result = pending.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at(0).at("text"), json::value("Done. Saved notes.md."));
    EXPECT_EQ(read_all(folder / "notes.md"), "one\n2\n");

    // The card's id also names the kept change. In the rows, "-" marks the old line, "+" the new
    // one and a space a line that stayed.
    auto diff = fixture.call("diff", json::object{{"id", id}});
    ASSERT_FALSE(diff->error) << *diff->error;
    ASSERT_TRUE(diff->value);
    EXPECT_EQ(write_json(*diff->value), R"([["@","Line 1"],[" ","one"],["-","two"],["+","2"]])");
    auto undone = fixture.call("undo", json::object{{"id", id}});
    ASSERT_FALSE(undone->error) << *undone->error;
    EXPECT_EQ(read_all(folder / "notes.md"), "one\ntwo\n");

    EXPECT_EQ(fixture.error_of("undo", json::object{{"id", "not-a-change"}}), "Not found");
    EXPECT_EQ(fixture.error_of("diff", json::object{{"id", "not-a-change"}}), "Not found");
    auto late = fixture.call("decide", json::object{{"id", id}, {"answer", "yes"}});
    EXPECT_FALSE(late->error) << "an id that no card waits under is ignored";
    stop_pane_tools(*files, "pane-1");
}

TEST(ChangeCommands, undo_and_diff_read_their_id_first_and_pass_the_notes_failures_on) {
    testing::AppFixture fixture;
    auto app = fixture.app().state<App>();
    ASSERT_TRUE(app && app->files_state);
    // Shaped like a change id, but no note is written for it; that absence alone brings the 30
    // days answer.
    const std::string old_note = "3f2c1a9e-4b7d-4e21-9c55-0a1b2c3d4e5f";
    const std::string without_diff = "7d4e1f20-8a3b-4c6d-9e0f-112233445566";
    std::ofstream(app->files_state->undo_dir / (without_diff + ".json"))
        << R"({"id":")" << without_diff << R"(","file":"a.txt","act":"edit"})";
    const std::string older = "This change is older than 30 days, so it is no longer kept";
    struct Case {
        std::string command, args, answer;
    };
    // An id of another shape, such as "../settings", gets "Not found" instead of the 30 days text.
    const std::vector<Case> cases = {
        {"undo", "{}", "invalid args `id` for command `undo`: command undo missing required key id"},
        {"diff", R"({"id":7})", "invalid args `id` for command `diff`: invalid type: integer `7`, expected a string"},
        {"undo", R"({"id":"../settings"})", "Not found"},
        {"undo", R"({"id":")" + old_note + R"("})", older},
        {"diff", R"({"id":")" + old_note + R"("})", older},
        {"diff", R"({"id":")" + without_diff + R"("})", "null"},
    };
    for (const auto& c : cases) {
        auto answered = fixture.call(c.command, *parse_json(c.args));
        ASSERT_TRUE(answered) << c.command << " " << c.args;
        // An answer with neither error nor value is written as "null", the same text as a JSON
        // null.
        const std::string got = answered->error ? *answered->error : write_json(answered->value.value_or(nullptr));
        EXPECT_EQ(got, c.answer) << c.command << " " << c.args;
    }
}

}  // namespace
}  // namespace qv
