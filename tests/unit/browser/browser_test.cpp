// The browser's panels and commands on the headless shell.
#include "browser_fixture.h"

#include "core/tool_servers.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::BrowserFixture;

// A place is the pane's rectangle times the window's scale, plus the content origin, with each
// number rounded. In the first case 10.4 * 2 + 100 = 120.8 becomes 121, 20.5 * 2 + 50 gives 91,
// and 300 by 200 doubles to 600 by 400. Empty metrics act as scale 1 with the origin at 0.
TEST(PanelGeometry, follows_the_scale_and_the_content_origin) {
    struct Case {
        std::array<double, 4> rect;
        WindowMetrics metrics;
        std::optional<PanelPlace> place;
    };
    // Halves round away from zero: 20.5 gives 21 and -2.5 gives -3. A side of exactly 20 is too
    // small for a place, and 100'000 is still accepted where 100'001 is not. NaN and -1e300, which
    // no integer can hold, give no place.
    const std::vector<Case> cases = {
        {{10.4, 20.5, 300, 200}, {2, 100, 50}, PanelPlace{121, 91, 600, 400}},
        {{0, 0, 20, 300}, {}, std::nullopt},
        {{0, 0, 20.5, 300}, {}, PanelPlace{0, 0, 21, 300}},
        {{0, 0, 300, 20}, {}, std::nullopt},
        {{-2.5, 0.5, 100, 100}, {}, PanelPlace{-3, 1, 100, 100}},
        {{100'001, 0, 100, 100}, {}, std::nullopt},
        {{0, 0, 100'000, 100}, {}, PanelPlace{0, 0, 100'000, 100}},
        {{0, -1e300, 100, 100}, {}, std::nullopt},
        {{0, 0, std::nan(""), 100}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto place = panel_geometry(c.rect, c.metrics);
        EXPECT_EQ(place, c.place) << c.rect[0] << " " << c.rect[1] << " " << c.rect[2] << " " << c.rect[3];
    }
}

// Characters outside the kept set are dropped, not replaced, so "ab_cd/ef" closes up to "abcdef".
TEST(PanelLabels, keep_letters_digits_and_hyphens_of_the_pane) {
    EXPECT_EQ(panel_label("ab_cd/ef"), "browser-abcdef");
    EXPECT_EQ(panel_label("3f2a-9c"), "browser-3f2a-9c");
    // The pane's part is cut at 60 characters: 70 letters leave 60 after the prefix.
    EXPECT_EQ(panel_label(std::string(70, 'a') + "_"), "browser-" + std::string(60, 'a'));
    // A letter outside ASCII does not count as a letter here, which leaves the bare prefix.
    EXPECT_EQ(panel_label("é!"), "browser-");
}

TEST(OutputTail, keeps_the_last_sixty_lines) {
    std::string many;
    for (int i = 1; i <= 70; ++i) many += "line " + std::to_string(i) + "\r\n";
    const std::string tail = output_tail(many);
    EXPECT_TRUE(tail.starts_with("line 11\nline 12\n"));
    EXPECT_TRUE(tail.ends_with("\nline 70"));
    // Sixty lines have 59 line feeds between them and none at the end.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 59);
    // An empty line in the middle is kept, and a byte that is not valid UTF-8 becomes the
    // three-byte replacement character, so the tail can go into JSON.
    EXPECT_EQ(output_tail("a\n\nb\xff"), "a\n\nb\xEF\xBF\xBD");
    EXPECT_EQ(output_tail(""), "");
}

// All cases use the same pane, so its one panel gathers every address that got through, and the
// checks after the loop can tell that the refused ones never reached it.
TEST(BrowserGo, opens_what_the_user_typed_and_allows_its_site) {
    BrowserFixture f;
    struct Case {
        std::string typed;
        std::string answer;  // the address opened, or the failure
        bool opened;
    };
    // A bare host gets https, but localhost gets http. The address is answered in its full form,
    // with the closing slash, as "example.com" shows.
    const std::vector<Case> cases = {
        {"about:blank", "about:blank", true},
        {"example.com", "https://example.com/", true},
        {"localhost:5173", "http://localhost:5173/", true},
        {"http://app.localhost/", "That address belongs to Quorvane itself", false},
        {"https://me:pw@site.test/", "Addresses with a name or password in them are not opened", false},
        {"ftp://files.test/", "Only http and https pages open in the browser", false},
        {"   ", "Give an address", false},
    };
    for (const auto& c : cases) {
        auto answer = f.app().call("browser_go", json::object({{"pane", "p1"}, {"url", c.typed}}));
        if (c.opened) {
            ASSERT_TRUE(answer->value) << c.typed << ": " << answer->error.value_or("");
            EXPECT_EQ(*answer->value, json::value(c.answer));
        } else {
            EXPECT_EQ(answer->error.value_or(""), c.answer) << c.typed;
        }
    }
    auto panel = f.shell().panel("browser-p1");
    ASSERT_TRUE(panel);
    // Three of the seven cases open, in the order typed.
    EXPECT_EQ(panel->opened,
              (std::vector<std::string>{"about:blank", "https://example.com/", "http://localhost:5173/"}));
    EXPECT_EQ(panel->options.parent, "main");
    EXPECT_EQ(panel->options.width, 1000);
    EXPECT_EQ(panel->options.height, 700);
    EXPECT_EQ(panel->options.data_folder, f.app().data() / "browser");
    EXPECT_EQ(panel->options.start_script, error_hook_script());
    // Opening a typed address also allows its host for that pane. Neither about:blank nor
    // localhost is written down.
    EXPECT_EQ(testing::read_text(f.app().data() / "browser.json"), R"({"p1":["example.com"]})");
}

// The order matters: the failed panel needs the main window still there, since without it the same
// call gives the other message.
TEST(BrowserGo, reports_a_missing_main_window_and_a_panel_that_would_not_open) {
    BrowserFixture f;
    f.shell().fail_next_panel("no web process");
    EXPECT_EQ(f.app().error_of("browser_go", json::object({{"pane", "p1"}, {"url", "localhost:3000"}})),
              "The browser did not open: no web process");
    ASSERT_TRUE(f.shell().destroy_window("main"));
    EXPECT_EQ(f.app().error_of("browser_go", json::object({{"pane", "p1"}, {"url", "localhost:3000"}})),
              "Quorvane's window is not open");
}

// One pane at a time is the shown one. Each placement names it, and the panels of the other panes
// hide. The window work is posted, so each check comes after settle().
TEST(BrowserPlace, shows_only_the_shown_panes_panel_over_a_box_larger_than_20) {
    BrowserFixture f;
    f.shell().set_window_metrics("main", {2, 100, 50});
    for (auto pane : {"a", "b"})
        ASSERT_TRUE(f.app().call("browser_go", json::object({{"pane", pane}, {"url", "localhost:1"}}))->value);
    // Reads through the optional without a test, so the panel must already exist when this is
    // called.
    auto visible = [&](std::string_view label) { return *f.shell().panel_visible(label); };

    // Being the shown pane is not enough: at a width of exactly 20 the panel stays hidden.
    ASSERT_TRUE(f.app().call("browser_place", json::object({{"pane", "a"}, {"rect", json::array{0, 0, 20, 300}}}))->value);
    f.settle();
    EXPECT_FALSE(visible("browser-a"));
    ASSERT_TRUE(f.app().call("browser_place", json::object({{"pane", "a"}, {"rect", json::array{10.4, 20.5, 300, 200}}}))->value);
    f.settle();
    EXPECT_TRUE(visible("browser-a"));
    EXPECT_EQ(f.shell().panel("browser-a")->place, (PanelPlace{121, 91, 600, 400}));
    EXPECT_FALSE(visible("browser-b"));

    // Nothing asks for the first panel to hide; placing the second pane does it.
    ASSERT_TRUE(f.app().call("browser_place", json::object({{"pane", "b"}, {"rect", json::array{0, 0, 300, 200}}}))->value);
    f.settle();
    EXPECT_FALSE(visible("browser-a"));
    EXPECT_TRUE(visible("browser-b"));

    // This pane has no panel yet, but it still becomes the shown one, so both others hide. Its box
    // is remembered for the panel made below.
    ASSERT_TRUE(f.app().call("browser_place", json::object({{"pane", "c"}, {"rect", json::array{0, 0, 300, 200}}}))->value);
    f.settle();
    EXPECT_FALSE(visible("browser-a") || visible("browser-b"));
    // A panel made later for the shown pane shows at once.
    ASSERT_TRUE(f.app().call("browser_go", json::object({{"pane", "c"}, {"url", "localhost:1"}}))->value);
    f.settle();
    EXPECT_TRUE(visible("browser-c"));

    // A null pane means that no pane is shown.
    ASSERT_TRUE(f.app().call("browser_place", json::object({{"pane", nullptr}, {"rect", nullptr}}))->value);
    f.settle();
    EXPECT_FALSE(visible("browser-c"));
    // Closing a pane that was never opened answers null and is no error.
    EXPECT_TRUE(f.app().call("browser_close", json::object({{"pane", "never"}}))->value->is_null());
    EXPECT_EQ(f.app().error_of("browser_place", json::object({{"pane", "a"}, {"rect", json::array{1, 2, 3}}})),
              "invalid args `rect` for command `browser_place`: invalid length 3, expected an array of 4 numbers");
}

// In a test run the panel is made and loads as usual, but it stays hidden even with a good box,
// and it cannot take the focus.
TEST(BrowserPlace, never_shows_a_panel_in_a_test_run) {
    BrowserFixture f(true);
    ASSERT_TRUE(f.app().call("browser_go", json::object({{"pane", "a"}, {"url", "localhost:1"}}))->value);
    ASSERT_TRUE(f.app().call("browser_place", json::object({{"pane", "a"}, {"rect", json::array{0, 0, 300, 200}}}))->value);
    f.settle();
    EXPECT_TRUE(f.shell().has_panel("browser-a"));
    EXPECT_FALSE(*f.shell().panel_visible("browser-a"));
    EXPECT_FALSE(f.shell().panel("browser-a")->options.focusable);
}

TEST(PanelPages, are_filtered_reported_and_kept_in_the_panel) {
    BrowserFixture f;
    ASSERT_TRUE(f.app().call("browser_go", json::object({{"pane", "p"}, {"url", "localhost:8000"}}))->value);
    f.settle();
    auto events = f.events();
    // Checked before the first two events are read by index.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(write_json(events[0]), R"({"pane":"p","url":"http://localhost:8000/","loading":true})");
    EXPECT_EQ(write_json(events[1]), R"({"pane":"p","url":"http://localhost:8000/","loading":false})");
    // A load is counted once, though it sends two events.
    EXPECT_EQ(pane_entry(f.browser(), "p")->loads.load(), 1u);

    // A link to a site the chat has not allowed stays where it is.
    EXPECT_FALSE(f.shell().page_navigates("browser-p", "https://other.test/x?token=1"));
    // The page gets the whole address and the bare host separately. The address also stays on the
    // pane's record, as the next check shows.
    EXPECT_EQ(write_json(f.events().back()), R"({"pane":"p","blocked":"https://other.test/x?token=1","host":"other.test"})");
    EXPECT_EQ(*pane_entry(f.browser(), "p")->blocked, "https://other.test/x?token=1");
    EXPECT_FALSE(f.shell().page_navigates("browser-p", "file:///etc/passwd"));
    // Plain localhost opened above, but a name under .localhost is refused, as browser_go refuses
    // it.
    EXPECT_FALSE(f.shell().page_navigates("browser-p", "http://x.localhost/"));
    EXPECT_TRUE(f.shell().page_navigates("browser-p", "about:blank"));

    // window.open loads the allowed address in the same panel.
    update_browser_file(*f.browser().store, "p", "docs.test");
    f.shell().page_opens_window("browser-p", "https://docs.test/help");
    // This site is not allowed. Because it is asked for after the allowed one, finding docs.test
    // last in the list proves that nothing was loaded for it.
    f.shell().page_opens_window("browser-p", "https://ads.test/");
    EXPECT_EQ(f.shell().panel("browser-p")->opened.back(), "https://docs.test/help");
    EXPECT_EQ(f.shell().panel_labels(), std::vector<std::string>{"browser-p"});

    // window.close leaves the panel and tells the page.
    f.shell().page_closes("browser-p");
    EXPECT_EQ(write_json(f.events().back()), R"({"pane":"p","closed":true})");
    EXPECT_TRUE(f.shell().has_panel("browser-p"));
}

TEST(BrowserState, tells_address_and_dev_server_and_forgets_a_closed_pane) {
    BrowserFixture f;
    EXPECT_EQ(write_json(*f.app().call("browser_state", json::object({{"pane", "nobody"}}))->value), "{}");
    ASSERT_TRUE(f.app().call("browser_go", json::object({{"pane", "p"}, {"url", "localhost:8000"}}))->value);
    auto record = pane_entry(f.browser(), "p");
    // The record gets a copy of this token, and cancelling the record's copy shows on this one.
    // That is how the test sees the server being stopped without running one.
    CancelToken dev;
    {
        // Each field has its own lock. The blocks end before browser_state is called, so the test
        // holds neither while the backend works.
        std::lock_guard guard(record->dev_task_lock);
        record->dev_task = dev;
    }
    {
        std::lock_guard guard(record->out_lock);
        record->out = "ready";
    }
    EXPECT_EQ(write_json(*f.app().call("browser_state", json::object({{"pane", "p"}}))->value),
              R"({"url":"http://localhost:8000/","dev":true,"out":"ready"})");

    // Closing does three things: it cancels the dev server's token, removes the panel and drops
    // the record. Afterwards the state is as empty as for a pane never seen.
    ASSERT_TRUE(f.app().call("browser_close", json::object({{"pane", "p"}}))->value);
    f.settle();
    EXPECT_TRUE(dev.is_cancelled());
    EXPECT_FALSE(f.shell().has_panel("browser-p"));
    EXPECT_EQ(write_json(*f.app().call("browser_state", json::object({{"pane", "p"}}))->value), "{}");
    EXPECT_EQ(f.app().error_of("browser_nav", json::object({{"pane", "p"}, {"what", "back"}})), "Nothing is open");
}

TEST(BrowserNav, goes_back_and_forward_by_script_and_reloads_otherwise) {
    BrowserFixture f;
    ASSERT_TRUE(f.app().call("browser_go", json::object({{"pane", "p"}, {"url", "localhost:8000"}}))->value);
    // Answers both history scripts with an empty result, so that the two commands can finish.
    f.shell().answer_panel_scripts("history.", [](std::string_view, ScriptWorld) { return std::string(); });
    ASSERT_TRUE(f.app().call("browser_nav", json::object({{"pane", "p"}, {"what", "back"}}))->value);
    ASSERT_TRUE(f.app().call("browser_nav", json::object({{"pane", "p"}, {"what", "forward"}}))->value);
    ASSERT_TRUE(f.app().call("browser_nav", json::object({{"pane", "p"}, {"what", "reload"}}))->value);
    auto panel = f.shell().panel("browser-p");
    // Reload leaves no script here; the panel counts it by itself.
    EXPECT_EQ(panel->scripts, (std::vector<std::string>{"history.back()", "history.forward()"}));
    EXPECT_EQ(panel->reloads, 1);
}

TEST(MainWindow, takes_every_panel_with_it) {
    BrowserFixture f;
    for (auto pane : {"a", "b"})
        ASSERT_TRUE(f.app().call("browser_go", json::object({{"pane", pane}, {"url", "localhost:1"}}))->value);
    ASSERT_TRUE(f.shell().destroy_window("main"));
    f.settle();
    EXPECT_TRUE(f.shell().panel_labels().empty());
    // The backend's map of panes is shared, so it is read under its lock, and only after the
    // posted work has run.
    std::lock_guard guard(f.browser().panes_lock);
    EXPECT_TRUE(f.browser().panes.empty());
}

// Each round plays the part of a waiting site question: it files a sender under the card's id,
// answers the card, and reads what came out at the other end. A word that is not known, such as
// "always", counts as no.
TEST(SiteCards, are_answered_by_decide_yes_and_all_only) {
    BrowserFixture f;
    for (auto [answer, yes] : {std::pair{"yes", true}, {"all", true}, {"always", false}, {"no", false}}) {
        auto [sender, receiver] = make_oneshot<bool>();
        {
            // The lock goes before decide is called, since decide has to take the sender out of
            // the same map.
            std::lock_guard guard(f.browser().waits_lock);
            f.browser().waits.insert_or_assign("card-1", std::move(sender));
        }
        ASSERT_TRUE(f.app().call("decide", json::object({{"id", "card-1"}, {"answer", answer}}))->value);
        auto got = f.drive(receiver.receive());
        // Two layers are tested: the outer one is empty if the task did not finish, the inner one
        // if no answer was delivered.
        ASSERT_TRUE(got && *got) << answer;
        EXPECT_EQ(**got, yes) << answer;
        std::lock_guard guard(f.browser().waits_lock);
        // An answered wait is taken out, so the next round can use the same id again.
        EXPECT_TRUE(f.browser().waits.empty());
    }
}

}  // namespace
}  // namespace qv
