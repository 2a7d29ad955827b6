// The program's answer when the system asks it to end.
#include "app/window_events.h"
#include "support/app_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::AppFixture;

constexpr auto kWaitLimit = std::chrono::milliseconds(kQuitDeadline + std::chrono::seconds(5));

TEST(QuitRequest, the_first_request_closes_the_main_window_as_the_user_would_and_the_deadline_ends_the_rest) {
    AppFixture fixture;
    HeadlessShell& shell = fixture.shell();
    ASSERT_TRUE(shell.create_window(WindowOptions{.label = "chat-1", .page = "index.html"}));
    shell.set_quit_request_hook(quit_request_handler(fixture.app()));

    shell.request_quit();
    // Only the main window's page hears it: ending its window closes the others.
    auto closing = fixture.emitted("closing");
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0].target, "main");
    EXPECT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.quit_called());

    // This page never answers: its grace ends the main window, and the
    // deadline ends the loop with the chat window still open.
    ASSERT_TRUE(shell.run_until([&] { return !shell.has_window("main"); }, kWaitLimit));
    EXPECT_TRUE(shell.has_window("chat-1"));
    EXPECT_TRUE(shell.run_until([&] { return shell.quit_called(); }, kWaitLimit)) << "the loop never ended";
}

TEST(QuitRequest, a_second_request_or_one_with_no_window_open_ends_the_loop_at_once) {
    struct Case {
        const char* name;
        bool main_open;
        int requests;
    };
    const Case cases[] = {{"a second request", true, 2}, {"no window open", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture fixture;
        HeadlessShell& shell = fixture.shell();
        if (!c.main_open) { ASSERT_TRUE(shell.destroy_window("main")); }
        shell.discard_posted();
        shell.set_quit_request_hook(quit_request_handler(fixture.app()));
        for (int i = 0; i < c.requests; ++i) shell.request_quit();
        EXPECT_TRUE(shell.quit_called());
    }
}

}  // namespace
}  // namespace qv
