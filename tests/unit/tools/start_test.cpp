/*
 * Brings the file tool endpoint up, through the full app setup and by hand, and checks what the
 * rest of the app gets from it. Setup has to leave one FilesState shared by App and EngineState,
 * with both side callbacks filled in. When the endpoint can't start, setup returns its error and
 * leaves neither a window nor App state. The callbacks run on the runtime and must still answer
 * after the engine state is gone.
 */
#include "tools/start.h"

#include "agents/engine_state.h"
#include "app/startup.h"
#include "core/app.h"
#include "models/tool_callbacks.h"
#include "platform/headless/headless_shell.h"
#include "support/app_fixture.h"
#include "tools/sessions.h"
#include "tools_fixture.h"

#include <fstream>

namespace qv {
namespace {

TEST(ToolServerStart, setup_starts_the_endpoint_before_the_chat_records) {
    testing::AppFixture fixture;
    auto app = fixture.app().state<App>();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->files_state);
    ASSERT_TRUE(app->engine_state);
    EXPECT_EQ(app->engine_state->files, app->files_state);
    EXPECT_NE(app->files_state->port, 0);
    EXPECT_TRUE(std::filesystem::is_directory(fixture.data() / "undo"));
    EXPECT_TRUE(app->files_state->picture_maker.get());
    EXPECT_TRUE(app->files_state->reviewer.get());
}

TEST(ToolServerStart, setup_fails_with_the_endpoints_error_and_opens_no_window) {
    testing::TempDir data;
    // A plain file already holds the name undo, so the folder can't be created there and the
    // system's error has to reach the caller.
    std::ofstream(data / "undo") << "a file where the undo folder goes";
    testing::ScopedEnv home("QUORVANE_HOME", data.path().c_str());
    HeadlessShell shell;
    Runtime runtime;
    AppContext app(shell, runtime, true);
    auto setup = setup_app(app);
    ASSERT_FALSE(setup);
    EXPECT_NE(setup.error().find("os error"), std::string::npos) << setup.error();
    EXPECT_FALSE(shell.has_window("main"));
    EXPECT_FALSE(app.state<App>());
}

TEST(ToolServerStart, the_callbacks_answer_closing_once_the_engines_are_gone) {
    testing::TempDir data, home;
    // No agent in this home, so the live engines fail at once.
    testing::ScopedEnv without_agents("HOME", home.path().c_str());
    Runtime runtime;
    auto files = start_file_tool_server_and_wait(runtime, data.path());
    ASSERT_TRUE(files) << files.error();
    auto engine = std::make_shared<EngineState>(open_store(data.path()), *files);
    hand_side_calls_to_tools(**files, engine);
    auto maker = (*files)->picture_maker.get();
    auto reviewer = (*files)->reviewer.get();
    ASSERT_TRUE(maker && reviewer);
    auto ask = [&] {
        auto picture = asio::co_spawn(runtime.make_strand(), (*maker)("p", "a cat", {}, [](json::value) {}), asio::use_future);
        auto review = asio::co_spawn(runtime.make_strand(), (*reviewer)("rm -rf build"), asio::use_future);
        EXPECT_EQ(picture.wait_for(testing::kToolWaitLimit), std::future_status::ready);
        EXPECT_EQ(review.wait_for(testing::kToolWaitLimit), std::future_status::ready);
        return std::pair(picture.get(), review.get());
    };
    auto [picture, review] = ask();
    ASSERT_FALSE(picture);
    // The engine state still exists here, so the error must be about something else; otherwise the
    // closing message below would prove nothing.
    EXPECT_NE(picture.error(), "Quorvane is closing");
    // Drops the test's own reference. If a callback kept the engine state alive, the second round
    // would not report closing.
    engine.reset();
    std::tie(picture, review) = ask();
    EXPECT_EQ(picture.error(), "Quorvane is closing");
    EXPECT_EQ(review.error(), "Quorvane is closing");
    // Each callback is set once.
    EXPECT_FALSE((*files)->reviewer.set(box_reviewer({})));
}

}  // namespace
}  // namespace qv
