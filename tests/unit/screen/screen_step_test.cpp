// The screen helper's step against the stand-in Claude and Codex: the
// screenshot file, what the model is sent, the reply, the booked usage and
// which agent answers the next step.
#include "screen/screen_step.h"

#include "agents/engine_state.h"
#include "core/app.h"
#include "core/usage_book.h"
#include "platform/temp_folder.h"
#include "support/bare_engines.h"
#include "support/fake_rpc_agents.h"
#include "support/news_collector.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::run_task;
using testing::ScopedEnv;

// Just the first four bytes are those of a JPEG; the rest is plain text, as the step passes the
// bytes on without decoding them. The space after \xE0 is needed: the "f" of "first" would
// otherwise be read as part of the hex number.
const std::string kJpeg = "\xFF\xD8\xFF\xE0 first screen";

class ScreenStep : public ::testing::Test {
protected:
    // A step gets nothing but the app, so the engines of the bare setup have to be put into it
    // before the first one.
    ScreenStep() { app->engine_state = bare.engines; }

    // Runs one whole step and waits for it. There are two layers of result: the outer one says
    // whether the task finished at all, the inner one is the step's own answer or error. The
    // default pane id holds ":", "/" and "\", which must not end up in a file name.
    std::expected<std::string, std::string> step(Pick pick, std::optional<std::string> screenshot,
                                                 std::string pane = "pane:1/a\\b") {
        ScreenHelperStep request{.app = app,
                                 .pick = std::move(pick),
                                 .task = "Open the settings",
                                 .screenshot = std::move(screenshot),
                                 .sink = persona.sink(),
                                 .pane = std::move(pane)};
        auto asked = run_task(bare.runtime, ask_screen_helper(std::move(request)));
        if (!asked) return std::unexpected(std::string("<did not finish>"));
        return std::move(*asked);
    }
    // The stand-in Claude's user turns, as JSON texts.
    std::vector<std::string> claude_turns() {
        // The records hold more than user turns, so lines without an "input", or with one of
        // another type, are passed over.
        std::vector<std::string> turns;
        for (const auto& line : bare.claude_home.records())
            if (const auto* input = line.as_object().if_contains("input"); input && input->at("type") == "user")
                turns.push_back(write_json(*input));
        return turns;
    }
    // Each row becomes "from kind model", for example "plan codex gpt-6.1-sol"; amounts are left
    // out.
    std::vector<std::string> month_rows() {
        std::vector<std::string> rows;
        for (const auto& row : usage_this_month(*bare.store))
            rows.push_back(std::string(row.at("from").as_string()) + " " + std::string(row.at("kind").as_string()) +
                           " " + std::string(row.at("model").as_string()));
        return rows;
    }

    // The order of these members matters: `fakes` is built from the home folder of `bare` and
    // `app` from its store, so `bare` has to come first.
    testing::BareEngines bare;
    testing::FakeRpcAgents fakes{bare.claude_home.home.path()};
    std::shared_ptr<App> app = std::make_shared<App>(bare.store);
    testing::CollectedNews persona;
    const Pick helper{.kind = "claude", .model = "claude-sonnet", .level = "low", .fast = true};
};

TEST_F(ScreenStep, a_claude_step_sends_the_screenshot_to_the_same_helper_and_books_the_plan) {
    ScopedEnv turn("FAKE_CLAUDE_TURN", "reply");
    ScopedEnv reply("FAKE_CLAUDE_REPLY", R"(click 10 20 "Settings")");
    auto first = step(helper, kJpeg);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, R"(click 10 20 "Settings")");
    auto folder = chat_work_folder();
    ASSERT_TRUE(folder) << folder.error();
    // Each of ":", "/" and "\" in the pane id became "_", so the id cannot point to another
    // folder.
    const fs::path file = *folder / "pemmo-pane_1_a_b.jpg";
    EXPECT_EQ(testing::read_text(file), kJpeg);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the screenshot is the user's alone";
    EXPECT_EQ(persona.text(), R"(click 10 20 "Settings")");

    auto second = step(helper, std::string("\xFF\xD8\xFF\xE0 second"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(testing::read_text(file), "\xFF\xD8\xFF\xE0 second") << "each step replaces the pane's file";
    // No screenshot this time, although the file of the second step is still there; it must not be
    // sent again.
    auto third = step(helper, std::nullopt);
    ASSERT_TRUE(third) << third.error();

    auto turns = claude_turns();
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_NE(turns[0].find(R"("media_type":"image/jpeg")"), std::string::npos) << turns[0];
    EXPECT_EQ(turns[2].find(R"("type":"image")"), std::string::npos) << "no picture without a screenshot";
    // A set of process ids: three turns read by the same child leave a single entry.
    std::set<std::int64_t> readers;
    for (const auto& line : bare.claude_home.records())
        if (line.as_object().contains("input")) readers.insert(line.at("pid").to_number<std::int64_t>());
    EXPECT_EQ(readers.size(), 1u) << "one helper child for all three steps";
    for (const auto& row : month_rows()) EXPECT_EQ(row, "plan claude claude-sonnet");
    EXPECT_FALSE(month_rows().empty());
}

TEST_F(ScreenStep, another_engine_answers_one_fresh_turn_per_step_with_the_screenshot_attached) {
    ScopedEnv turn("FAKE_CODEX_TURN", "reply");
    ScopedEnv reply("FAKE_CODEX_REPLY", R"(done "it is open")");
    // Asks for fast on purpose, to show below that a step sends an empty service tier all the
    // same.
    const Pick codex{.kind = "codex", .model = "gpt-6.1-sol", .fast = true};
    auto first = step(codex, kJpeg, "pemmo");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, R"(done "it is open")");
    auto second = step(codex, std::nullopt, "pemmo");
    ASSERT_TRUE(second) << second.error();

    // Two steps start two threads, so nothing of the first step is carried into the second by the
    // agent itself.
    EXPECT_EQ(fakes.count("codex", "thread/start"), 2u) << "the pane's agent is stopped after each step";
    auto starts = fakes.requests("codex", "turn/start");
    ASSERT_EQ(starts.size(), 2u);
    // Codex is given the screenshot as a path to the pane's file, whereas the Claude turn above
    // carries an image with a media type.
    const std::string with = write_json(starts[0].at("params"));
    EXPECT_NE(with.find(R"("type":"localImage")"), std::string::npos) << with;
    EXPECT_NE(with.find("pemmo-pemmo.jpg"), std::string::npos) << with;
    EXPECT_EQ(starts[0].at("params").at("serviceTier"), nullptr) << "a step is never fast";
    EXPECT_EQ(write_json(starts[1].at("params")).find("localImage"), std::string::npos);
    // Both steps used the same plan and model and share one row.
    EXPECT_EQ(month_rows(), (std::vector<std::string>{"plan codex gpt-6.1-sol"}));
}

TEST_F(ScreenStep, the_helper_answers_each_step_from_the_tests_script_in_its_pieces) {
    const fs::path script = bare.claude_home.home / "pemmo.json";
    // The first reply is split in the middle of "OK", so joining the pieces wrongly would show.
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // before the helper reads it.
    std::ofstream(script) << R"({"steps": [{"pieces": ["click 10 20 \"O", "K\"\nsay \"Clicking OK\""], "gap": 5},
                                           {"fail": "The model is busy"},
                                           {"pieces": ["done \"It is open\""]}]})";
    ScopedEnv pemmo("FAKE_CLAUDE_PEMMO", script.c_str());
    auto first = step(helper, kJpeg);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "click 10 20 \"OK\"\nsay \"Clicking OK\"");
    EXPECT_EQ(persona.with("text").size(), 2u) << "streamed as the script's two pieces";
    auto second = step(helper, std::nullopt);
    // A failed turn comes back as the step's error, and the next step still gets its answer.
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("The model is busy"), std::string::npos) << second.error();
    // The script has three entries; the first pass takes the last one and the second pass goes
    // beyond the end, where the last entry is given again.
    for (int past_the_end = 0; past_the_end < 2; ++past_the_end) {
        auto last = step(helper, std::nullopt);
        ASSERT_TRUE(last) << last.error();
        EXPECT_EQ(*last, "done \"It is open\"");
    }
    std::string four_turns;
    // One good turn, one failed turn and the two passes above make four; the failed one counts as
    // well.
    for (int turn = 0; turn < 4; ++turn) four_turns += "\"Open the settings\"\n";
    EXPECT_EQ(testing::read_text(script.string() + ".turns"), four_turns) << "every turn counted, across children";
}

TEST_F(ScreenStep, a_screenshot_that_cannot_be_written_asks_no_model) {
    // A plain file sits where the chat folder belongs, so the folder cannot be made. Its parent is
    // created first, or this file could not be written.
    const fs::path not_a_folder = bare.claude_home.home / ".cache/quorvane/quorvane-chat";
    fs::create_directories(not_a_folder.parent_path());
    std::ofstream(not_a_folder) << "a file where the folder should be";
    auto asked = step(helper, kJpeg);
    ASSERT_FALSE(asked);
    EXPECT_FALSE(asked.error().empty());
    // The screenshot is written before the helper is asked, so a failed write ends the step with
    // no record of a turn at all.
    EXPECT_TRUE(bare.claude_home.records().empty()) << "no helper was started";
}

}  // namespace
}  // namespace qv
