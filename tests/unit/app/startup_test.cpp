/*
 * Checks start-up from the environment to the main window: how PATH is extended, what marks a test
 * run, what setup registers and which addresses a page may open. The environment tests set
 * variables through ScopedEnv before the call that reads them. The setup and navigation tests run
 * the app over a headless shell and read the outcome back from its windows and its list of browser
 * openings.
 */
#include "app/startup.h"

#include "core/app.h"
#include "core/windows.h"
#include "support/app_fixture.h"
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

using testing::AppFixture;

TEST(Startup, path_gets_the_program_folders_it_lacks) {
    struct Case {
        const char* path;
        const char* home;
        std::optional<std::string> result;
    };
    // Folders already present are recognised despite a trailing or doubled separator:
    // /opt/homebrew/bin/ and /usr//local/bin/ are not added again, and the given text stays as it
    // was. A null or empty home leaves out the two folders below it. A home holding a colon gives
    // no result, since a colon would split its entry in two.
    const Case cases[] = {
        {"/usr/bin:/bin:/opt/homebrew/bin/", "/Users/a",
         "/usr/bin:/bin:/opt/homebrew/bin/:/Users/a/.local/bin:/opt/homebrew/sbin:/usr/local/bin:"
         "/Users/a/.npm-global/bin"},
        {nullptr, "/h", "/h/.local/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/h/.npm-global/bin"},
        {"", nullptr, "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin"},
        {"/usr//local/bin/:/x", "", "/usr//local/bin/:/x:/opt/homebrew/bin:/opt/homebrew/sbin"},
        {"/bin", "/we:ird", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extended_path(c.path, c.home), c.result) << (c.path ? c.path : "-");
}

TEST(Startup, user_profile_comes_from_home_when_missing) {
    // With HOME missing as well, the profile becomes an empty text instead of staying unset, and
    // PATH gains just the three folders that need no home.
    testing::ScopedEnv profile("USERPROFILE", nullptr);
    testing::ScopedEnv home("HOME", nullptr);
    testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    prepare_environment();
    EXPECT_STREQ(std::getenv("USERPROFILE"), "");
    EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin");
}

TEST(Startup, the_test_run_mark_counts_with_any_value) {
    // Being set is what counts, so the empty text and "no" mark a test run as much as "1" does.
    for (const char* mark : {"", "1", "no"}) {
        testing::ScopedEnv hidden("QUORVANE_HIDDEN", mark);
        EXPECT_TRUE(is_test_run()) << '"' << mark << '"';
    }
    testing::ScopedEnv hidden("QUORVANE_HIDDEN", nullptr);
    EXPECT_FALSE(is_test_run());
}

TEST(Startup, setup_registers_the_records_and_a_hidden_main_window) {
    AppFixture fixture;
    EXPECT_TRUE(std::filesystem::is_directory(fixture.data() / "pictures"));
    for (bool present : {fixture.app().state<Sync>() != nullptr, fixture.app().state<App>() != nullptr,
                         fixture.app().state<Windows>() != nullptr, fixture.app().state<BuildStamp>() != nullptr})
        EXPECT_TRUE(present);
    EXPECT_TRUE(fixture.app().state<BuildStamp>()->program);
    auto main = fixture.shell().window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->options.title, "Quorvane");
    EXPECT_EQ(main->options.width, 1280);
    EXPECT_EQ(main->options.min_width, 720);
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->options.show_when_loaded);
    EXPECT_EQ(fixture.shell().activation_policy(), ActivationPolicy::Accessory);
}

TEST(Startup, setup_fails_when_the_data_folder_cannot_hold_pictures) {
    testing::TempDir dir;
    // A plain file stands at the data folder's path, so no folder can be made below it. Setup must
    // hand back the system's error and stop before the main window exists.
    std::ofstream(dir / "blocked") << "a file where the data folder should be";
    testing::ScopedEnv home("QUORVANE_HOME", (dir / "blocked").c_str());
    HeadlessShell shell;
    Runtime runtime;
    AppContext app(shell, runtime, true);
    auto setup = setup_app(app);
    ASSERT_FALSE(setup);
    EXPECT_NE(setup.error().find("os error"), std::string::npos);
    EXPECT_FALSE(shell.has_window("main"));
}

TEST(Startup, navigation_allows_only_the_programs_own_pages) {
    struct Case {
        const char* address;
        bool allowed;
        bool to_browser;  // outside a test run
    };
    // Scheme and host must both match for a page to open inside. Addresses starting with http or
    // https in small letters go to the browser; the other refused ones go nowhere.
    const Case cases[] = {
        {"quorvane://app/index.html", true, false},
        {"quorvane://other/index.html", false, false},
        {"https://app/index.html", false, true},
        {"http://example.com/a?b#c", false, true},
        {"https://example.com", false, true},
        {"mailto:someone@example.com", false, false},
        {"file:///etc/passwd", false, false},
        {"HTTPS://example.com", false, false},
        {"javascript:alert(1)", false, false},
    };
    for (bool test_run : {true, false}) {
        AppFixture fixture(test_run);
        for (const auto& c : cases) EXPECT_EQ(allow_navigation(fixture.app(), c.address), c.allowed) << c.address;
        // A test run refuses the same addresses but opens no browser. Otherwise the three web
        // cases must appear in the order they were asked.
        std::vector<std::string> expected;
        if (!test_run)
            for (const auto& c : cases)
                if (c.to_browser) expected.emplace_back(c.address);
        EXPECT_EQ(fixture.shell().opened_in_browser(), expected);
    }
}

}  // namespace
}  // namespace qv
