// The GTK shell with the real WebKitGTK, under a display (Xvfb in CI).
//
// Each test runs its body from the shell's setup hook, inside the real loop,
// and waits for what the pages do by running nested passes of that loop until
// a condition holds or a deadline fails the test. Pages come from
// tests/desktop/pages through the test-only page lookup.
//
// Local storage must survive a new process, and a restart is a new process.
// GTK starts once per process, so those tests run helper tests (disabled in
// normal runs) in fresh processes of this same binary, picked with
// --gtest_also_run_disabled_tests --gtest_filter=<helper>.
#include "platform/linux/caret_rest.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/page_context.h"
#include "platform/linux/window_drops.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

// Last: X's macros clash with names in the headers above.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status

// Opens small test pages in the shell and compares what the page saw with what the program saw.
// Tests on the GtkShellTest fixture share one pattern: handlers and policies are set, run_in_loop
// runs the body inside the setup hook, and wait_until turns the loop until a page has answered.
// The fixture records the pages' calls, and evaluate fetches values out of a page. Tests that need
// a fresh process go through run_helper, which passes a folder and a text in the environment; the
// helper leaves its findings in a file in that folder, and its exit status tells whether it
// passed.
extern char** environ;

namespace qv {
namespace {

// Generous: a cold WebKit start on a loaded CI machine takes seconds.
constexpr auto kWaitLimit = std::chrono::seconds(30);
// Longer than kWaitLimit, so that a helper stuck in one wait can report that itself before it is
// killed.
constexpr auto kHelperLimit = std::chrono::seconds(60);
// How often a child process is looked in on, both by the plain waiting loop and by the tick inside
// a running main loop.
constexpr auto kHelperPoll = std::chrono::milliseconds(20);
// run_helper sets these two variables and the helper tests read them. What the text means is up to
// the helper: a value to store, or which of two launches it is.
constexpr const char* kHelperFolderVariable = "QUORVANE_SHELL_HELPER_FOLDER";
constexpr const char* kHelperTextVariable = "QUORVANE_SHELL_HELPER_TEXT";
// Each of these must match the suite and test name of its helper exactly. By default a filter that
// matches nothing runs no test and still exits with 0, so only the absent report would show the
// mistake.
constexpr std::string_view kStorageHelper = "GtkShellStorage.DISABLED_helper_reports_and_writes_local_storage";
constexpr std::string_view kRestartHelper = "GtkShellRestart.DISABLED_helper_starts_again_once";
constexpr std::string_view kInstanceHelper = "GtkShellInstance.DISABLED_helper_launches_twice";
constexpr std::string_view kLookHelper = "GtkShellTest.DISABLED_helper_reports_the_look_of_gtk_and_of_the_pages";
constexpr std::string_view kBrowserHelper = "GtkShellBrowser.DISABLED_helper_opens_addresses_in_the_browser";
// How long dbus-daemon may take to print its address.
constexpr auto kBusStartLimit = std::chrono::seconds(10);

std::filesystem::path test_pages_folder() { return std::filesystem::path(__FILE__).parent_path() / "pages"; }

// A page that is not in the test folder gives nullopt, which leaves the request to the program's
// own files.
std::optional<PageFile> serve_test_page(std::string_view path) {
    // The leading slash must go: joining a folder with an absolute path gives the absolute path
    // alone. "/nav.html" becomes "nav.html" and then pages/nav.html.
    const std::filesystem::path file = test_pages_folder() / std::filesystem::path(path).relative_path();
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return PageFile{std::string(std::istreambuf_iterator<char>(in), {}), content_type_for(path)};
}

// Text that does not parse is recorded as a failure and comes back as null, so the test goes on to
// its comparison.
json::value json_of(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) ADD_FAILURE() << "bad JSON in the test: " << parsed.error();
    return parsed ? *parsed : json::value();
}

// Runs passes of the main loop until `done` holds; false (and a failure
// naming `what`) when kWaitLimit passes first.
bool wait_until(const std::function<bool()>& done, std::string_view what) {
    bool expired = false;
    // The timer does more than measure: each pass below blocks until some source is ready, so
    // without it a silent page would hold the loop for good.
    const guint deadline = g_timeout_add(
        std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit).count(),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            // Once it has fired the timer is removed from the loop, which is why it is removed by
            // hand only when it has not.
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    // A timer left behind would later write to a variable of a function that has returned.
    if (!expired) g_source_remove(deadline);
    // Asked once more, because the last pass may have met the condition and fired the deadline
    // together.
    if (done()) return true;
    ADD_FAILURE() << "timed out waiting for " << what;
    return false;
}

using ScriptResult = std::expected<json::value, std::string>;

// What is kept of a page's call after it has been answered. The arguments are absent when the page
// sent bytes in place of named arguments.
struct Call {
    std::string name;
    std::optional<json::object> args;
    std::string window;
};

// Gives each test a shell of its own, a display check, and the record of calls its pages made.
class GtkShellTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing display gives this
    // one message.
    void SetUp() override {
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
            GTEST_FAIL() << "these tests need a display: run them under Xvfb (scripts/run-tests starts one)";
        m_shell = make_gtk_shell(GtkShellOptions{.test_run = true, .extra_pages = serve_test_page});
        // A page's "ready" and "seen" calls are recorded and answered with null.
        m_shell->set_command_handler([this](CommandCall& call) {
            // The test's own handler is asked first and may take any call, even ready. What it
            // leaves comes to the recording below.
            if (m_commands && m_commands(call)) return true;
            // A name nobody takes is left unhandled, and the page then gets "Command nope not
            // found" or the like.
            if (call.name != "ready" && call.name != "seen") return false;
            m_calls.push_back(Call{call.name, call.args, call.window});
            call.responder->resolve(nullptr);
            return true;
        });
    }

    // Runs `body` inside the shell's loop and ends the loop after it.
    void run_in_loop(const std::function<void()>& body) {
        // A fatal assertion inside the body returns from the body alone. The quit after it still
        // runs, so a failed test does not leave the loop turning.
        m_shell->set_setup_hook([&]() -> std::expected<void, std::string> {
            body();
            m_shell->quit(0);
            return {};
        });
        EXPECT_EQ(m_shell->run(), 0);
    }

    // The assertion here ends only this function; a test whose window was not made carries on with
    // the failure recorded.
    void open(WindowOptions options) {
        auto made = m_shell->create_window(options);
        ASSERT_TRUE(made.has_value()) << made.error();
    }

    // False means that the time ran out and the failure is already recorded, so callers simply
    // return.
    bool wait_for_call(std::string_view name, std::string_view window) {
        return wait_until([&] { return find_call(name, window) != nullptr; },
                          std::string(name) + " from " + std::string(window));
    }

    // Gives the first matching call, or null. The pointer reaches into m_calls and holds only
    // until the next call is recorded.
    const Call* find_call(std::string_view name, std::string_view window) const {
        for (const auto& call : m_calls)
            if (call.name == name && call.window == window) return &call;
        return nullptr;
    }

    // The awaited result of `script` in the window's page; a failure is
    // recorded and comes back as a text that no page gives.
    json::value evaluate(std::string_view label, std::string script) {
        // Stays empty until the callback runs. The script's outcome arrives through the main loop,
        // which wait_until keeps turning.
        std::optional<ScriptResult> result;
        m_shell->evaluate_script(label, script, [&](ScriptResult r) { result = std::move(r); });
        if (!wait_until([&] { return result.has_value(); }, "a script in " + std::string(label)))
            return "<timed out>";
        // The outer optional says whether an answer came, the inner value whether the script
        // succeeded; both are unwrapped here.
        if (result->has_value()) return std::move(**result);
        ADD_FAILURE() << "the script failed: " << result->error() << "\n" << script;
        return json::string("<failed: " + result->error() + ">");
    }

    std::unique_ptr<Shell> m_shell;
    // Empty unless a test sets it. Returning false passes the call on to the recording of ready
    // and seen.
    std::function<bool(CommandCall&)> m_commands;
    std::vector<Call> m_calls;
};

// The page makes the calls itself and sends their outcomes back in one report, so a single
// comparison covers each way a command can end.
TEST_F(GtkShellTest, page_commands_get_their_answers_failures_and_bytes) {
    std::optional<json::value> report;
    // A jthread joins when it is destroyed, so the late answers are finished before the test ends.
    std::vector<std::jthread> workers;
    m_commands = [&](CommandCall& call) {
        if (call.name == "echo") call.responder->resolve(json::object{{"got", *call.args}});
        else if (call.name == "later")
            // Answered later, from another thread.
            workers.emplace_back([responder = std::move(call.responder), args = *call.args]() mutable {
                // The responder was moved out of the call and the arguments were copied, because
                // the handler has returned by the time this runs.
                responder->resolve(json::object{{"late", args}});
            });
        else if (call.name == "fail") call.responder->reject("The folder is gone.");
        else if (call.name == "raw") call.responder->resolve(call.args ? "named arguments" : "a byte body");
        else if (call.name == "bytes") call.responder->resolve_bytes(std::string("\x00\xff\x10" "abc", 6));
        else if (call.name == "twice") {
            // Only the first answer counts: the page must see "first" and nothing of the rejection
            // that follows it.
            call.responder->resolve("first");
            call.responder->reject("second");
        } else if (call.name == "silent")
            workers.emplace_back([responder = std::move(call.responder)] {});
        else if (call.name == "report") {
            report = json::value(*call.args);
            call.responder->resolve(nullptr);
        } else return false;
        return true;
    };
    run_in_loop([&] {
        // The start script runs ahead of the page's own scripts, which is why the report can
        // already hold "early".
        open({.label = "cmd", .page = "commands.html", .title = "Commands", .start_script = "window.__START = 'early';"});
        wait_until([&] { return report.has_value(); }, "the page's report");
    });
    ASSERT_TRUE(report.has_value());
    // The bytes case has six bytes, 00 ff 10 and then the letters abc, and arrives as 0, 255, 16,
    // 97, 98, 99; its length is given outright because the first byte is zero. The silent case
    // hands its responder to a thread that does nothing, and dropping it unanswered is what turns
    // into the last error. "nope" is a name that no handler takes.
    EXPECT_EQ(*report, json_of(R"({
        "label": "cmd",
        "start": "early",
        "echo": {"value": {"got": {"text": "hi", "n": 2}}},
        "later": {"value": {"late": {"n": 5}}},
        "fail": {"error": "The folder is gone.", "type": "string"},
        "nope": {"error": "Command nope not found", "type": "string"},
        "raw": {"value": "a byte body"},
        "noArgs": {"value": {"got": {}}},
        "bytes": {"value": [0, 255, 16, 97, 98, 99], "isBytes": true},
        "twice": {"value": "first"},
        "silent": {"error": "The command did not answer", "type": "string"}
    })")) << write_json(*report, JsonStyle::Indented);
}

TEST_F(GtkShellTest, events_reach_their_windows_and_target_listeners_only_their_own) {
    // The observer runs for events sent from another thread as well, so the list is guarded
    // wherever it is touched.
    std::mutex lock;
    std::vector<std::string> observed;
    m_shell->set_event_observer([&](std::string_view target, std::string_view event, const json::value& payload) {
        std::lock_guard guard(lock);
        observed.push_back(std::string(target) + "|" + std::string(event) + "|" + write_json(payload));
    });
    run_in_loop([&] {
        open({.label = "one", .page = "events.html"});
        open({.label = "two", .page = "events.html"});
        if (!wait_for_call("ready", "one") || !wait_for_call("ready", "two")) return;
        // From another thread, as the backend sends them.
        std::jthread([&] {
            // The thread is joined before the test goes on, so the four events have been sent in
            // this order once the waiting starts.
            m_shell->emit_to("one", "note", 1);
            m_shell->emit_to("two", "note", 2);
            // No window has this label. The observer still hears of the event, but no page does.
            m_shell->emit_to("gone", "note", 0);
            // Sent without a target: both windows get it, and the observer sees an empty target.
            m_shell->emit("note", json::object{{"all", 3}});
        }).join();
        auto heard = [&](std::string_view label) { return evaluate(label, "return window.heard;"); };
        auto heard_all = [&](std::string_view label) { return evaluate(label, "return window.heard.all.length;"); };
        // Delivery is not immediate, so the number heard is awaited before the lists are compared.
        wait_until([&] { return heard_all("one") == json::value(2); }, "both events in one");
        wait_until([&] { return heard_all("two") == json::value(2); }, "both events in two");
        // The general listener hears both events; the one for this window hears only what was
        // addressed to it, the one for another window hears nothing, and the once listener stops
        // after its first.
        EXPECT_EQ(heard("one"), json_of(R"({"all": [["note", 1], ["note", {"all": 3}]],
                                            "mine": [1], "elsewhere": [], "once": [1]})"));
        EXPECT_EQ(heard("two"), json_of(R"({"all": [["note", 2], ["note", {"all": 3}]],
                                            "mine": [2], "elsewhere": [], "once": [2]})"));
    });
    std::lock_guard guard(lock);
    EXPECT_EQ(observed, (std::vector<std::string>{"one|note|1", "two|note|2", "gone|note|0", "|note|{\"all\":3}"}));
}

// Guards the order of events across threads: a direct delivery from the main thread would put
// number 21 in front of the twenty still queued.
TEST_F(GtkShellTest, an_event_sent_on_the_main_thread_waits_behind_those_other_threads_sent_first) {
    run_in_loop([&] {
        open({.label = "one", .page = "events.html"});
        if (!wait_for_call("ready", "one")) return;
        // The worker's events are posted to this loop, which is busy here until the last one is sent.
        std::jthread([&] {
            // All twenty are queued by the time the thread is joined, and none is delivered yet,
            // because the loop does not turn in between.
            for (int i = 1; i <= 20; ++i) m_shell->emit_to("one", "note", i);
        }).join();
        // Sent from the loop's own thread, and it must still arrive last.
        m_shell->emit_to("one", "note", 21);
        wait_until([&] { return evaluate("one", "return window.heard.mine.length;") == json::value(21); },
                   "every event in one");
        json::array expected;
        // The page must have heard 1 to 21 in exactly this order.
        for (int i = 1; i <= 21; ++i) expected.push_back(i);
        EXPECT_EQ(evaluate("one", "return window.heard.mine;"), json::value(expected));
    });
}

// The page tries an inline script and an outside fetch and reports, through seen calls, how the
// fetch ended and which directives were breached.
TEST_F(GtkShellTest, the_page_policy_blocks_inline_scripts_and_outside_fetches) {
    run_in_loop([&] {
        open({.label = "policy", .page = "policy.html"});
        // True once a seen call carries this key with this value. Keys arrive in separate calls,
        // so the whole record is searched each time.
        auto seen = [&](std::string_view key, std::string_view value) {
            for (const auto& call : m_calls)
                if (call.name == "seen" && call.args && call.args->contains(key) &&
                    call.args->at(key) == json::value(json::string(value)))
                    return true;
            return false;
        };
        // Either ending stops the wait, so a fetch that got through fails at the check below and
        // not after thirty seconds.
        wait_until([&] { return seen("fetch", "failed") || seen("fetch", "answered"); }, "the fetch to end");
        // script-src-elem stands for the refused inline script, connect-src for the refused fetch.
        wait_until([&] { return seen("directive", "script-src-elem") && seen("directive", "connect-src"); },
                   "both breaches to be reported");
        EXPECT_TRUE(seen("fetch", "failed"));
        // Had the inline script run, it would have left a trace in a call or, as checked at the
        // end, in a variable of the window.
        for (const auto& call : m_calls) EXPECT_FALSE(call.args && call.args->contains("inline"));
        // The page itself carries no policy: what the breaches quote came in the response header.
        for (const auto& call : m_calls) {
            // Only some of the calls quote a policy; the others are passed over.
            if (!call.args || !call.args->contains("policy")) continue;
            EXPECT_EQ(call.args->at("policy"), json::value(json::string(kContentSecurityPolicy)));
        }
        EXPECT_EQ(evaluate("policy", "return window.inlineRan ?? null;"), json::value(nullptr));
    });
}

// Goes through three stages in one window: no policy set, a policy that refuses two links, and the
// same policy allowing a third.
TEST_F(GtkShellTest, navigation_leaves_our_pages_only_with_the_policy_and_never_opens_windows) {
    std::vector<std::string> asked;
    run_in_loop([&] {
        open({.label = "nav", .page = "nav.html"});
        if (!wait_for_call("ready", "nav")) return;
        // Without a policy of the program's, only our own pages load.
        evaluate("nav", "location.href = 'https://example.com/away';");
        // The right scheme is not enough: the host must be app as well.
        evaluate("nav", "location.href = 'quorvane://elsewhere/nav.html';");
        // firstPage is a variable of the loaded document, so finding it still true means the
        // document was not replaced.
        EXPECT_EQ(evaluate("nav", "return [location.href, window.firstPage === true];"),
                  json_of(R"(["quorvane://app/nav.html", true])"));

        // Each address is noted before the answer, so the test can check both what was asked and
        // what came of it.
        m_shell->set_navigation_policy([&](std::string_view address) {
            asked.emplace_back(address);
            return address.starts_with("quorvane://app/");
        });
        evaluate("nav", "document.getElementById('out').click();");
        evaluate("nav", "document.getElementById('blank').click();");
        // A click only begins a navigation; the policy hears of it in a later pass of the loop.
        wait_until([&] { return asked.size() >= 2; }, "the policy to hear of both links");
        EXPECT_EQ(evaluate("nav", "return [location.href, window.firstPage === true];"),
                  json_of(R"(["quorvane://app/nav.html", true])"));
        // The link that wants a new window was put to the policy like the other and left no window
        // behind.
        EXPECT_EQ(m_shell->window_labels(), std::vector<std::string>{"nav"});

        // An address the policy allows does load, in the same window.
        evaluate("nav", "document.getElementById('own').click();");
        // The last recorded call belongs to the first page until the new page reports itself with
        // its own name.
        wait_until([&] { return m_calls.back().args->at("page") == json::value("/next.html"); }, "the next page");
        // Two entries, the first page and the next one: the refused addresses left none.
        EXPECT_EQ(evaluate("nav", "return history.length;"), json::value(2));
    });
    // The two addresses set before the policy existed are missing here, since there was no policy
    // to ask.
    EXPECT_EQ(asked, (std::vector<std::string>{"https://example.com/page", "https://example.com/new",
                                               "quorvane://app/next.html"}));
}

// Shows a page that is not the program's own in one window, then tries both directions: a command
// from that page and an event to it.
TEST_F(GtkShellTest, foreign_pages_get_no_shell_object_commands_or_events) {
    int foreign_calls = 0;
    m_commands = [&](CommandCall& call) {
        // Counts the ping and still returns false, so the pages' ready calls are recorded as
        // usual.
        if (call.name == "ping") ++foreign_calls;
        return false;
    };
    // about:blank is let through as a page that is not ours and needs no network.
    m_shell->set_navigation_policy(
        [](std::string_view address) { return address.starts_with("quorvane://app/") || address == "about:blank"; });
    run_in_loop([&] {
        open({.label = "own", .page = "events.html"});
        open({.label = "away", .page = "events.html"});
        if (!wait_for_call("ready", "own") || !wait_for_call("ready", "away")) return;
        evaluate("away", "location.href = 'about:blank';");
        // Scripts sent by the program still run in a foreign page, which is how this test can look
        // inside it.
        wait_until([&] { return evaluate("away", "return location.href;") == json::value("about:blank"); },
                   "the window to show about:blank");
        EXPECT_EQ(evaluate("away", "return typeof window.__SHELL__;"), json::value("undefined"));

        // The channel itself is reachable from any page a view shows; it refuses them.
        EXPECT_EQ(evaluate("away", R"(
                      const channel = window.webkit.messageHandlers.quorvane;
                      return await channel.postMessage(JSON.stringify({name: "ping", args: {}}));)"),
                  json::value(R"({"error":"Commands are taken only from the program's own pages."})"));
        // The refusal comes before the command handler, which never heard the ping.
        EXPECT_EQ(foreign_calls, 0);

        evaluate("away", "window.__SHELL__ = {__deliver: () => { window.delivered = true; }};");
        m_shell->emit("note", 7);
        // Our own page having heard the event shows that it has been sent out; only then does the
        // silence in the other page mean something.
        wait_until([&] { return evaluate("own", "return window.heard.all.length;") == json::value(1); },
                   "the event in our own page");
        EXPECT_EQ(evaluate("away", "return window.delivered ?? false;"), json::value(false));
    });
}

TEST_F(GtkShellTest, closing_asks_the_handler_and_destroying_reports_the_window_gone) {
    std::vector<std::pair<std::string, WindowEventKind>> events;
    // The handler holds this by reference, so the test changes the answer between two closings.
    CloseAnswer answer = CloseAnswer::Keep;
    m_shell->set_window_event_handler([&](const WindowEvent& event) {
        events.emplace_back(event.label, event.kind);
        return answer;
    });
    using Kind = WindowEventKind;
    run_in_loop([&] {
        open({.label = "keep", .page = "nav.html", .title = "Keep me"});
        open({.label = "other", .page = "nav.html", .title = "Other"});
        // Asks the handler, which says Keep, so the window stays although the request itself
        // succeeds.
        ASSERT_TRUE(m_shell->request_close("keep").has_value());
        EXPECT_TRUE(m_shell->has_window("keep"));

        // The window manager's close button arrives as a delete event.
        GList* toplevels = gtk_window_list_toplevels();
        // GTK may hold toplevels without a title, so the title is checked for null before it is
        // compared.
        for (GList* item = toplevels; item; item = item->next)
            if (const char* title = gtk_window_get_title(GTK_WINDOW(item->data)); title && title == std::string_view("Keep me"))
                gtk_window_close(GTK_WINDOW(item->data));
        g_list_free(toplevels);
        // The close button's event goes through the loop, unlike request_close, whose effect is
        // checked right away.
        wait_until([&] { return events.size() == 2; }, "the delete event");
        EXPECT_TRUE(m_shell->has_window("keep"));

        answer = CloseAnswer::Close;
        ASSERT_TRUE(m_shell->request_close("keep").has_value());
        EXPECT_FALSE(m_shell->has_window("keep"));
        // Destroying does not ask the handler: the list below has no CloseRequested for this
        // window.
        ASSERT_TRUE(m_shell->destroy_window("other").has_value());
        EXPECT_TRUE(m_shell->window_labels().empty());
        // A label whose window is gone gives an error that names it.
        EXPECT_EQ(m_shell->show_window("other").error(), "There is no window called other.");
        EXPECT_EQ(m_shell->request_close("other").error(), "There is no window called other.");
    });
    // Three requests for the first window: one refused, one refused through the delete event, one
    // allowed and followed by Destroyed.
    EXPECT_EQ(events, (std::vector<std::pair<std::string, Kind>>{{"keep", Kind::CloseRequested},
                                                                  {"keep", Kind::CloseRequested},
                                                                  {"keep", Kind::CloseRequested},
                                                                  {"keep", Kind::Destroyed},
                                                                  {"other", Kind::Destroyed}}));
}

// Finds windows that are not shown as well. Gives null when no title matches and the last match
// when several do; the widget stays GTK's, so the caller must not release it.
GtkWidget* toplevel_titled(std::string_view title) {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        const char* its = gtk_window_get_title(GTK_WINDOW(item->data));
        if (its && its == title) found = GTK_WIDGET(item->data);
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(toplevels);
    return found;
}

// The colour of the middle of what the window's web view draws, as "r,g,b";
// from the view's own snapshot, so other windows on the display cannot cover it.
std::string middle_colour(GtkWidget* window) {
    // Filled by the callback in a later pass of the loop, which the wait at the end turns.
    std::optional<std::string> colour;
    webkit_web_view_get_snapshot(
        // The window holds an overlay, which holds the page's view.
        WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(gtk_bin_get_child(GTK_BIN(window))))), WEBKIT_SNAPSHOT_REGION_VISIBLE,
        WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer out) {
            auto& colour = *static_cast<std::optional<std::string>*>(out);
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            // A failed snapshot is stored as a text that equals no colour, so the wait ends and
            // the comparison fails.
            if (!surface) {
                colour = "no snapshot";
                return;
            }
            // Pending drawing has to be finished before the pixels are read directly.
            cairo_surface_flush(surface);
            const int x = cairo_image_surface_get_width(surface) / 2, y = cairo_image_surface_get_height(surface) / 2;
            // Rows are a stride apart, which may be more than the width times 4, so the row offset
            // uses the stride and the column offset the 4 bytes of a pixel.
            const auto* pixel = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface) + x * 4;
            // On a little-endian machine cairo stores a pixel as blue, green, red, so the bytes
            // are read backwards to give "r,g,b".
            colour = std::to_string(pixel[2]) + "," + std::to_string(pixel[1]) + "," + std::to_string(pixel[0]);
            // The finished snapshot belongs to the caller, who must release it.
            cairo_surface_destroy(surface);
        },
        &colour);
    if (!wait_until([&] { return colour.has_value(); }, "a snapshot")) return "";
    return *colour;
}

TEST_F(GtkShellTest, windows_stay_hidden_until_shown_or_loaded_and_take_their_size_colour_and_zoom) {
    // The accessory policy is what later shows as the skip-taskbar hint on the window.
    m_shell->set_activation_policy(ActivationPolicy::Accessory);
    run_in_loop([&] {
        open({.label = "hidden", .page = "nav.html", .title = "Hidden", .visible = false});
        open({.label = "later",
              .page = "nav.html",
              .title = "Later",
              .width = 640,
              .height = 480,
              .background = {.red = 10, .green = 120, .blue = 200},
              .show_when_loaded = true});
        GtkWidget* hidden = toplevel_titled("Hidden");
        GtkWidget* later = toplevel_titled("Later");
        ASSERT_TRUE(hidden && later);
        // Checked before the loop has turned, when neither page can have finished loading.
        EXPECT_FALSE(gtk_widget_get_visible(hidden));
        EXPECT_FALSE(gtk_widget_get_visible(later));
        // Only the window made with show_when_loaded appears by itself; the other waits for
        // show_window.
        wait_until([&] { return gtk_widget_get_visible(later); }, "the loaded window to show");
        EXPECT_FALSE(gtk_widget_get_visible(hidden));
        ASSERT_TRUE(m_shell->show_window("hidden").has_value());
        EXPECT_TRUE(gtk_widget_get_visible(hidden));
        EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(later)));

        // The page paints nothing of its own below its links.
        wait_until([&] { return middle_colour(later) == "10,120,200"; }, "the window's colour");
        // At zoom 1 the page is as wide as the window, 640. Zoom 2 makes each of the page's pixels
        // twice as large, so 320 fit.
        EXPECT_EQ(evaluate("later", "return innerWidth;"), json::value(640));
        ASSERT_TRUE(m_shell->set_zoom("later", 2.0).has_value());
        wait_until([&] { return evaluate("later", "return innerWidth;") == json::value(320); }, "the zoom");
        // Zero is refused with an error, not taken as a reset.
        EXPECT_EQ(m_shell->set_zoom("later", 0).error(), "The zoom factor must be above zero.");
    });
}

TEST_F(GtkShellTest, the_file_dialog_gives_the_chosen_file_or_nothing_when_cancelled) {
    testing::TempDir folder;
    const std::filesystem::path chosen = folder / "notes.txt";
    std::ofstream(chosen) << "notes";
    run_in_loop([&] {
        open({.label = "main", .page = "nav.html", .title = "Main"});
        // The same dialog is gone through twice, first accepted and then cancelled.
        for (const bool accept : {true, false}) {
            // Empty until the dialog answers. That keeps "no answer yet" apart from the empty list
            // that a cancel gives.
            std::optional<std::vector<std::filesystem::path>> picked;
            m_shell->pick_files({.title = "Pick a file", .parent_label = "main"},
                                [&](std::vector<std::filesystem::path> paths) { picked = std::move(paths); });
            // Without a desktop portal the dialog is GTK's own, a window of this process.
            GtkWidget* dialog = nullptr;
            // The widget is looked up anew on each pass, since the dialog may not exist at first.
            wait_until([&] { return (dialog = toplevel_titled("Pick a file")) && gtk_widget_get_visible(dialog); },
                       "the dialog");
            if (!dialog) return;
            // The dialog must belong to the window named as its parent.
            EXPECT_EQ(GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(dialog))), toplevel_titled("Main"));
            if (accept) {
                gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), chosen.c_str());
                // The chooser takes the selection only after it has read the folder, so accepting
                // at once could give no file.
                wait_until(
                    [&] {
                        // The name is a copy owned by the caller and is freed at the end of each
                        // pass.
                        g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                        return name && chosen == name;
                    },
                    "the file to be selected");
            }
            // Does what pressing one of the dialog's buttons does.
            gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
            wait_until([&] { return picked.has_value(); }, "the dialog's answer");
            EXPECT_EQ(picked, accept ? std::vector<std::filesystem::path>{chosen} : std::vector<std::filesystem::path>{});
        }
    });
}

TEST_F(GtkShellTest, test_scripts_give_back_json_in_the_page_order_or_the_error_text) {
    run_in_loop([&] {
        open({.label = "main", .page = "nav.html"});
        if (!wait_for_call("ready", "main")) return;
        // One script and what must come back from it.
        struct Case {
            const char* script;
            const char* result;  // compact JSON, or the error text after "error: "
        };
        // The first case has b before a, so a result with sorted keys would fail. A script that
        // returns nothing gives null.
        const Case cases[] = {
            {"return {b: 1, a: [2.5, {d: 'x', c: null}]};", R"({"b":1,"a":[2.5,{"d":"x","c":null}]})"},
            {"return await new Promise((resolve) => setTimeout(() => resolve('later'), 0));", R"("later")"},
            {"window.sideEffect = 1;", "null"},
            // The page names no character set; the response's content type does.
            {"return document.characterSet;", R"("UTF-8")"},
            {"throw new Error('it broke');", "error: it broke"},
        };
        for (const auto& c : cases) {
            std::optional<ScriptResult> result;
            m_shell->evaluate_script("main", c.script, [&](ScriptResult r) { result = std::move(r); });
            if (!wait_until([&] { return result.has_value(); }, c.script)) return;
            const std::string want = c.result;
            // Only a part of the message is looked for, because the engine may add to it. Dropping
            // the 7 characters of "error: " leaves "it broke".
            if (want.starts_with("error: ")) {
                ASSERT_FALSE(result->has_value()) << c.script;
                EXPECT_NE(result->error().find(want.substr(7)), std::string::npos) << result->error();
            } else {
                ASSERT_TRUE(result->has_value()) << c.script << ": " << result->error();
                // Compared as text: equal JSON values could still differ in the order of their
                // keys.
                EXPECT_EQ(write_json(**result), want) << c.script;
            }
        }
        std::optional<ScriptResult> missing;
        m_shell->evaluate_script("nobody", "return 1;", [&](ScriptResult r) { missing = std::move(r); });
        // There is no wait here: for an unknown window the callback has already run when
        // evaluate_script returns.
        ASSERT_TRUE(missing.has_value());
        EXPECT_EQ(*missing, std::unexpected(std::string("There is no window called nobody.")));
    });
}

// A setup that returns an error ends the run with 1, yet the exit hook still runs. A restart asked
// for after the run has ended is refused.
TEST_F(GtkShellTest, a_failing_setup_ends_the_run_with_code_one_and_the_exit_hook_runs_once) {
    int exits = 0;
    m_shell->set_setup_hook([] { return std::expected<void, std::string>(std::unexpected("No data folder.")); });
    m_shell->set_exit_hook([&] { ++exits; });
    EXPECT_EQ(m_shell->run(), 1);
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(m_shell->request_restart());
}

TEST_F(GtkShellTest, a_caret_rests_until_input_blinks_at_the_desktops_time_and_never_where_blinking_is_off) {
    // The desktop's two settings, and the blink time expected once input has come.
    struct Case {
        gboolean blink;
        gint time;
        gint time_after_input;
    };
    // With blinking off, input changes nothing and the steady time stays. With blinking on, input
    // brings back the desktop's own time, 1200 or 500.
    const Case cases[] = {{FALSE, 1200, gtk::kSteadyCaretBlinkMs}, {TRUE, 1200, 1200}, {TRUE, 500, 500}};
    run_in_loop([&] {
        GtkSettings* settings = gtk_settings_get_default();
        ASSERT_NE(settings, nullptr);
        // These settings belong to the whole process, so they are saved here and put back after
        // the cases.
        gboolean was_blinking = TRUE;
        gint was_time = 0;
        g_object_get(settings, "gtk-cursor-blink", &was_blinking, "gtk-cursor-blink-time", &was_time, nullptr);
        const auto blink_time = [&] {
            gboolean blink = FALSE;
            gint time = 0;
            g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &time, nullptr);
            // Blinking has to stay on even where the desktop turned it off: a steady caret is made
            // with a long blink time and not by switching blinking off.
            EXPECT_TRUE(blink) << "WebKit draws a caret that does not blink on every frame";
            return time;
        };
        for (const auto& c : cases) {
            // The desktop's choice is put in place before the caret object starts and replaces the
            // time with its own.
            g_object_set(settings, "gtk-cursor-blink", c.blink, "gtk-cursor-blink-time", c.time, nullptr);
            // Given no web views, so only the settings are exercised here and not the redrawing of
            // a page.
            gtk::CaretRest caret([] { return std::vector<WebKitWebView*>{}; });
            caret.start();
            EXPECT_TRUE(caret.resting());
            EXPECT_EQ(blink_time(), gtk::kSteadyCaretBlinkMs) << c.blink << " " << c.time;
            caret.input();
            EXPECT_EQ(blink_time(), c.time_after_input) << c.blink << " " << c.time;
            // After input the caret goes on resting only where the desktop does not want it to
            // blink.
            EXPECT_EQ(caret.resting(), !c.blink);
        }
        g_object_set(settings, "gtk-cursor-blink", was_blinking, "gtk-cursor-blink-time", was_time, nullptr);
    });
}

// Runs the main loop for `span`.
void run_for(std::chrono::milliseconds span) {
    // Unlike wait_until this has no condition and records no failure; it simply lets time pass
    // while pages and timers go on working. The timer also wakes the last blocking pass.
    bool over = false;
    g_timeout_add(static_cast<guint>(span.count()), [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
}

// The red pixels on the screen inside the window: the caret of caret.html.
int caret_pixels(GtkWidget* window) {
    // Null until the widget has been realised. The result is then -1, which callers treat as no
    // caret since they ask for more than 0.
    GdkWindow* shown = gtk_widget_get_window(window);
    if (!shown) return -1;
    // Reads what is on the screen, so anything that covers the window is counted in its place.
    g_autoptr(GdkPixbuf) pixels =
        gdk_pixbuf_get_from_window(shown, 0, 0, gdk_window_get_width(shown), gdk_window_get_height(shown));
    if (!pixels) return -1;
    // Rows may be padded and a pixel may have 3 or 4 channels, so both are asked for and not
    // assumed.
    const int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
    const guchar* data = gdk_pixbuf_get_pixels(pixels);
    int red = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) {
            const guchar* p = data + y * stride + x * channels;
            // Strong red with little green and blue: 255,0,0 counts, while a softened edge such as
            // 255,128,128 does not.
            red += p[0] > 200 && p[1] < 80 && p[2] < 80 ? 1 : 0;
        }
    return red;
}

// Whether the caret showed in each of `samples` looks 50 ms apart.
std::vector<bool> caret_shown(GtkWidget* window, int samples) {
    std::vector<bool> shown;
    for (int i = 0; i < samples; ++i) {
        // The pause comes before each look, so 30 samples cover about a second and a half.
        run_for(std::chrono::milliseconds(50));
        shown.push_back(caret_pixels(window) > 0);
    }
    return shown;
}

// The time in force at this moment: the steady one while the caret rests, the desktop's while it
// blinks.
gint blink_time() {
    gint time = 0;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-time", &time, nullptr);
    return time;
}

// On the screen, so it runs alone: other tests' windows would cover the
// pixels and take the keys.
class GtkShellCaret : public GtkShellTest {};

// Takes the caret through rest, a real key press, rest again, and a loss and return of focus,
// judging each stage by the pixels on the screen.
TEST_F(GtkShellCaret, the_caret_rests_shown_blinks_after_a_key_and_rests_shown_again_unseen_by_the_page) {
    run_in_loop([&] {
        GtkSettings* settings = gtk_settings_get_default();
        // The timeout is changed further down and put back at the end, because the settings are
        // shared by the whole process.
        gint desktop_time = 0, was_timeout = 0;
        g_object_get(settings, "gtk-cursor-blink-timeout", &was_timeout, nullptr);
        open({.label = "main", .page = "caret.html", .title = "Caret", .width = 1280, .height = 840,
              .show_when_loaded = true});
        if (!wait_for_call("ready", "main")) return;
        GtkWidget* window = toplevel_titled("Caret");
        ASSERT_NE(window, nullptr);
        wait_until([&] { return gtk_widget_get_mapped(window); }, "the window to show");
        // The key sent later goes to whichever window has the X server's keyboard focus, so this
        // one must have it.
        gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
        // The caret stands after the first letter, so the typed x lands in the middle and gives
        // "axb".
        evaluate("main", "box.focus(); box.setSelectionRange(1, 1); return true;");
        wait_until([&] { return caret_pixels(window) > 0; }, "the caret");
        // The focus coming to the window shows the caret again, with one short gap.
        run_for(std::chrono::milliseconds(400));
        EXPECT_EQ(blink_time(), gtk::kSteadyCaretBlinkMs);
        // Thirty looks in a row must all show the caret; one gap fails the comparison.
        const std::vector<bool> always(30, true);
        EXPECT_EQ(caret_shown(window, 30), always) << "at rest from the start";

        // A key: blinking for the timeout (2 s: it ends in the hidden half).
        g_object_set(settings, "gtk-cursor-blink-timeout", 2, nullptr);
        // The key is injected in the X server and comes back through the same path as one from a
        // keyboard, not as an event made up inside the page.
        Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
        const KeyCode x = XKeysymToKeycode(display, XK_x);
        XTestFakeKeyEvent(display, x, /*is_press=*/1, CurrentTime);
        XTestFakeKeyEvent(display, x, /*is_press=*/0, CurrentTime);
        // Xlib keeps requests in a buffer; without the flush the key might not leave it.
        XFlush(display);
        wait_until([&] { return evaluate("main", "return box.value;") == json::value("axb"); }, "the typed key");
        // The key has ended the rest, so this is now the desktop's own time and not the steady
        // one.
        g_object_get(settings, "gtk-cursor-blink-time", &desktop_time, nullptr);
        EXPECT_NE(desktop_time, gtk::kSteadyCaretBlinkMs);
        // 24 looks span about 1.2 seconds, and at least one of them must fall in the hidden half.
        const std::vector<bool> blinking = caret_shown(window, 24);
        EXPECT_NE(std::count(blinking.begin(), blinking.end(), false), 0) << "it blinks after a key";

        // Emptied so that the list holds only what the page hears while the caret goes back to
        // rest. It must still be empty afterwards.
        evaluate("main", "heard.length = 0; return true;");
        // The steady time coming back is the sign that the blinking has timed out.
        wait_until([&] { return blink_time() == gtk::kSteadyCaretBlinkMs; }, "the rest");
        run_for(std::chrono::milliseconds(300));
        EXPECT_EQ(caret_shown(window, 30), always) << "at rest again, shown";
        // To the page nothing happened: the box has kept the focus, its text, and the caret at 2,
        // just after the typed letter.
        EXPECT_EQ(evaluate("main",
                           "return [document.activeElement === box, box.value, box.selectionStart, "
                           "box.selectionEnd, heard];"),
                  json_of(R"([true, "axb", 2, 2, []])"));

        // The keyboard focus leaves the page's view inside its window (for a
        // panel over it, say) and comes back: shown again.
        GtkWidget* view = gtk_window_get_focus(GTK_WINDOW(window));
        // The widget with the focus must be the page's view, since it is the one the focus is
        // given back to.
        ASSERT_TRUE(view && WEBKIT_IS_WEB_VIEW(view));
        // Null takes the focus from the view while the window itself keeps the keyboard.
        gtk_window_set_focus(GTK_WINDOW(window), nullptr);
        run_for(std::chrono::milliseconds(300));
        gtk_widget_grab_focus(view);
        run_for(std::chrono::milliseconds(400));
        EXPECT_EQ(caret_shown(window, 30), always) << "shown after the view has the focus again";
        EXPECT_EQ(blink_time(), gtk::kSteadyCaretBlinkMs);
        g_object_set(settings, "gtk-cursor-blink-timeout", was_timeout, nullptr);
    });
}

TEST_F(GtkShellTest, gtk_windows_are_dark_like_the_pages_while_the_pages_keep_the_desktops_scheme) {
    run_in_loop([&] {
        GtkWidget* dialog = gtk_file_chooser_dialog_new("Pick", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        GdkRGBA background{};
        // The colour is read from the style that the dialog would be drawn with, so the dialog
        // need not be shown.
        ASSERT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(dialog), "theme_bg_color", &background));
        // The weights add up to 1 and give the brightness as the eye sees it: white is 1, black is
        // 0, and below 0.4 counts as dark.
        EXPECT_LT(0.2126 * background.red + 0.7152 * background.green + 0.0722 * background.blue, 0.4)
            << "a file dialog is drawn dark";
        gtk_widget_destroy(dialog);
        // Starts as TRUE, so a value that was not read would fail the check and not pass it.
        gboolean dark = TRUE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        EXPECT_FALSE(dark) << "WebKit reads this as the system's scheme, which the pages' icon follows";
    });
}

// The address is judged by scheme and exact host together; the path, the query and the fragment do
// not matter.
TEST(GtkShellPages, only_the_app_host_of_our_scheme_counts_as_our_pages) {
    struct Case {
        const char* address;
        bool ours;
    };
    // The refused ones each differ in one point: another host, a longer host that begins with app,
    // a port, a user name, another scheme, or no host part at all.
    const Case cases[] = {
        {"quorvane://app/index.html", true},     {"quorvane://app/", true},
        {"quorvane://app/a/b.js?x=1#top", true}, {"quorvane://elsewhere/index.html", false},
        {"quorvane://app.example.com/", false},  {"quorvane://app:8080/index.html", false},
        {"quorvane://me@app/index.html", false}, {"https://app/index.html", false},
        {"quorvane:app/index.html", false},      {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(gtk::is_own_page_address(c.address), c.ours) << c.address;
}

TEST(GtkShellDrops, only_local_file_addresses_become_paths) {
    // The list ends with null, as GTK hands it over. localhost counts as this computer and another
    // host does not. %20 becomes a space, and %C3%A9 is é in UTF-8.
    const char* uris[] = {"file:///tmp/a%20b.txt", "https://example.com/x", "file://localhost/etc/hosts",
                          "file://server/share/x", "file:///home/u/%C3%A9t%C3%A9", nullptr};
    EXPECT_EQ(gtk::local_paths_from_uris(uris),
              (std::vector<std::filesystem::path>{"/tmp/a b.txt", "/etc/hosts", "/home/u/été"}));
}

int wait_for_child(pid_t child, std::string_view what);

// Runs one of the helper tests below in a fresh process of this binary, with
// `folder` and `text` in its environment; its exit status.
int run_helper(std::string_view test, const std::filesystem::path& folder, std::string_view text = "") {
    // Both variables must be set before the child starts, because it takes a copy of the
    // environment. They are put back when this function returns, after the child has ended.
    testing::ScopedEnv folder_variable(kHelperFolderVariable, folder.c_str());
    testing::ScopedEnv text_variable(kHelperTextVariable, std::string(text).c_str());
    // Names the running binary itself, wherever it lies and whatever the working folder is.
    std::string self = "/proc/self/exe";
    std::string also = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=" + std::string(test);
    // The arguments must be writable characters, so the strings are named variables that live
    // until the child has been started.
    char* argv[] = {self.data(), also.data(), filter.data(), nullptr};
    pid_t child = 0;
    // posix_spawn gives back an error number and not -1. No child exists then, so there is nothing
    // to wait for.
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return wait_for_child(child, test);
}

int wait_for_child(pid_t child, std::string_view what) {
    // The steady clock does not jump when the system time is set.
    const auto deadline = std::chrono::steady_clock::now() + kHelperLimit;
    int status = 0;
    // With WNOHANG the call gives 0 as long as the child runs, so the loop can keep an eye on the
    // deadline.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        // A late child is killed and then waited for, so that it does not stay behind as a zombie.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << what << " did not end in time";
            return -1;
        }
        std::this_thread::sleep_for(kHelperPoll);
    }
    // A child that a signal ended has no exit status. It gives -1, so a crash is not taken for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file reads as an empty string, so a helper that wrote nothing shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GtkShellStorage, local_storage_survives_a_new_process_with_the_same_web_data_folder) {
    testing::TempDir home;
    // The first run finds nothing stored, so its report is null; the text is written after that
    // look.
    ASSERT_EQ(run_helper(kStorageHelper, home.path(), "kept across runs"), 0);
    EXPECT_EQ(read_file(home / "report"), "null");
    // Without a text this run stores nothing and only reports what the first one left. The report
    // is JSON, hence the quotes.
    ASSERT_EQ(run_helper(kStorageHelper, home.path()), 0);
    EXPECT_EQ(read_file(home / "report"), "\"kept across runs\"");

    struct stat info {};
    ASSERT_EQ(::stat((home / "webview").c_str(), &info), 0);
    // The folder is open to its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Not a test of its own: the storage test above runs it in fresh processes.
// It opens storage.html with the web data folder <folder>/webview, writes
// what local storage held at start into <folder>/report, and stores the
// text it is given (nothing when empty).
TEST(GtkShellStorage, DISABLED_helper_reports_and_writes_local_storage) {
    const char* folder = std::getenv(kHelperFolderVariable);
    const char* write = std::getenv(kHelperTextVariable);
    ASSERT_TRUE(folder && write) << "run by local_storage_survives_a_new_process_with_the_same_web_data_folder";
    auto shell = make_gtk_shell(GtkShellOptions{.test_run = true, .extra_pages = serve_test_page});
    // Set before the shell runs and opens its window, so that the page's storage lies in the
    // folder the parent test owns.
    shell->set_web_data_folder(std::filesystem::path(folder) / "webview");
    bool stored = false;
    shell->set_command_handler([&](CommandCall& call) {
        // An empty text is sent as null, which tells the page to store nothing.
        if (call.name == "want") call.responder->resolve(*write ? json::value(write) : json::value());
        else if (call.name == "stored") {
            // Holds what the page read before it stored anything. The file is written and closed
            // before the flag lets the loop end.
            std::ofstream(std::filesystem::path(folder) / "report") << write_json(call.args->at("before"));
            stored = true;
            call.responder->resolve(nullptr);
        } else return false;
        return true;
    });
    shell->set_setup_hook([&]() -> std::expected<void, std::string> {
        auto made = shell->create_window({.label = "storage", .page = "storage.html"});
        if (!made) return std::unexpected(made.error());
        wait_until([&] { return stored; }, "the page to store");
        // If the page never stored, the run ends with 2; the check below fails and so does the
        // helper's exit status.
        shell->quit(stored ? 0 : 2);
        return {};
    });
    EXPECT_EQ(shell->run(), 0);
}

// Not a test of its own: the look test below runs it in fresh processes, as
// GTK starts once per process. Writes into <folder>/report whether a file
// dialog is dark, the GTK_THEME the process has once GTK has started, and
// whether the pages see a dark scheme.
TEST_F(GtkShellTest, DISABLED_helper_reports_the_look_of_gtk_and_of_the_pages) {
    const char* folder = std::getenv(kHelperFolderVariable);
    ASSERT_TRUE(folder) << "run by gtk_windows_take_the_dark_look_while_no_child_sees_how";
    std::string report;
    // Makes a new dialog each time, so the second look takes the style in force after the theme
    // was changed.
    const auto gtk_look = [] {
        GtkWidget* dialog = gtk_file_chooser_dialog_new("Pick", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        GdkRGBA background{};
        EXPECT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(dialog), "theme_bg_color", &background));
        gtk_widget_destroy(dialog);
        const double light = 0.2126 * background.red + 0.7152 * background.green + 0.0722 * background.blue;
        return std::string(light < 0.4 ? "gtk dark" : "gtk light");
    };
    run_in_loop([&] {
        const std::string look = gtk_look();
        // Read once GTK has started, to show whether starting it left something in the environment
        // that child processes would inherit.
        const char* theme = std::getenv("GTK_THEME");
        open({.label = "one", .page = "events.html"});
        if (!wait_for_call("ready", "one")) return;
        const json::value page_dark = evaluate("one", "return matchMedia('(prefers-color-scheme: dark)').matches;");
        // The desktop changes its theme and changes it back.
        GtkSettings* settings = gtk_settings_get_default();
        // The name is a copy owned by this block. It is needed to set the theme back.
        g_autofree gchar* was = nullptr;
        g_object_get(settings, "gtk-theme-name", &was, nullptr);
        // Moving to another theme and back must not lose the dark look that was there at the
        // start.
        g_object_set(settings, "gtk-theme-name", "HighContrast", nullptr);
        g_object_set(settings, "gtk-theme-name", was, nullptr);
        report = look + ", GTK_THEME " + (theme ? theme : "unset") + ", pages " +
                 (page_dark == json::value(true) ? "dark" : "light") + "; after a change " + gtk_look();
    });
    // Written after the loop has ended; a page that never became ready leaves an empty report,
    // which the parent refuses.
    std::ofstream(std::filesystem::path(folder) / "report") << report;
}

TEST(GtkShellLook, gtk_windows_take_the_dark_look_while_no_child_sees_how) {
    struct Case {
        const char* user_theme;      // GTK_THEME the program starts with
        const char* settings_theme;  // the theme GTK's own settings file names
        const char* report;
    };
    // The whole report is compared as text, so each case fixes four things together: the look of
    // GTK, the variable, the pages' scheme, and the look after a change.
    const Case cases[] = {
        {nullptr, nullptr, "gtk dark, GTK_THEME unset, pages light; after a change gtk dark"},
        // Another theme than the display names, and one without a dark variant: drawn as it is.
        {nullptr, "HighContrast", "gtk light, GTK_THEME unset, pages light; after a change gtk light"},
        {nullptr, "Adwaita", "gtk dark, GTK_THEME unset, pages light; after a change gtk dark"},
        // The user's own choice stays in the environment.
        {"Adwaita", nullptr, "gtk dark, GTK_THEME Adwaita, pages light; after a change gtk dark"},
    };
    for (const auto& c : cases) {
        testing::TempDir home;
        // Only a case that names a theme gets a settings file; the others run without one.
        if (c.settings_theme) {
            std::filesystem::create_directories(home / "config" / "gtk-3.0");
            std::ofstream(home / "config" / "gtk-3.0" / "settings.ini")
                << "[Settings]\ngtk-theme-name=" << c.settings_theme << "\n";
        }
        // A null theme must leave the variable unset, as the reports of those cases expect.
        testing::ScopedEnv theme("GTK_THEME", c.user_theme);
        // Set even without a settings file, so that the settings of whoever runs the test play no
        // part.
        testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
        ASSERT_EQ(run_helper(kLookHelper, home.path()), 0) << c.report;
        EXPECT_EQ(read_file(home / "report"), c.report);
    }
}

// A desktop whose only browser is one that cannot be started: its program is gone.
TEST(GtkShellBrowser, a_browser_that_cannot_be_started_is_told_in_the_openers_words) {
    namespace fs = std::filesystem;
    testing::TempDir home;
    fs::create_directories(home / "data" / "applications");
    fs::create_directories(home / "config");
    fs::create_directories(home / "none");
    // The entry takes http and https, but the program in its Exec line is never created.
    std::ofstream(home / "data" / "applications" / "gone-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Gone\nExec=" << (home / "gone-browser").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    // Makes that entry the default for both schemes, so it is the one chosen.
    std::ofstream(home / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=gone-browser.desktop\nx-scheme-handler/https=gone-browser.desktop\n";
    // Together the four variables hide the machine's own entries. An installed browser found
    // through them would be opened for real.
    testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
    testing::ScopedEnv data_dirs("XDG_DATA_DIRS", (home / "none").c_str());
    testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    testing::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (home / "none").c_str());
    ASSERT_EQ(run_helper(kBrowserHelper, home.path()), 0);
    const std::string report = read_file(home / "report");
    // The report has two lines, one for each address. The first must go beyond the 8 characters of
    // "failed: ", so that there is a message at all.
    const auto line_end = report.find('\n');
    ASSERT_NE(line_end, std::string::npos) << report;
    // GIO's own sentence, whatever its words.
    EXPECT_TRUE(report.starts_with("failed: ") && line_end > 8) << report;
    // A file's address is refused with the program's own sentence, while the web address failed in
    // the words of the system's opener.
    EXPECT_EQ(report.substr(line_end + 1), "failed: That is not a web address");
}

// Not a test of its own: the browser test above runs it with a desktop of
// its own; it writes into <folder>/report what opening a web address and a
// file's address gave, one line each.
TEST(GtkShellBrowser, DISABLED_helper_opens_addresses_in_the_browser) {
    const char* folder = std::getenv(kHelperFolderVariable);
    ASSERT_TRUE(folder) << "run by a_browser_that_cannot_be_started_is_told_in_the_openers_words";
    // The loop is never run here: opening an address works on a shell that has only been made.
    auto shell = make_gtk_shell(GtkShellOptions{.test_run = true});
    // Turns either outcome into one line of the report.
    auto said = [](const std::expected<void, std::string>& opened) {
        return opened ? std::string("opened") : "failed: " + opened.error();
    };
    const std::string web = said(shell->open_in_browser("http://127.0.0.1:9/pair"));
    const std::string file = said(shell->open_in_browser("file:///etc/hostname"));
    // No line break follows the second result, so the parent can compare the rest of the file as
    // it stands.
    std::ofstream(std::filesystem::path(folder) / "report") << web << "\n" << file;
}

// The main page's many scripts are found ahead by the preload scanner; a
// cache that drops them unused makes the parser fetch each one again and
// slows the start of every window.
TEST(GtkShellPageFiles, the_main_page_asks_for_each_of_its_files_once_before_it_shows) {
    // Counts requests by path; the count goes up before the program's own file is served.
    std::map<std::string, int> asked;
    // Counts each request and leaves it to the program's own files.
    auto shell = make_gtk_shell(GtkShellOptions{.test_run = true, .extra_pages = [&](std::string_view path) {
                                                    ++asked[std::string(path)];
                                                    return std::optional<PageFile>();
                                                }});
    // Every command is refused, so the page has to load and show without any backend data.
    shell->set_command_handler([](CommandCall& call) {
        call.responder->reject("No backend in this test");
        return true;
    });
    shell->set_setup_hook([&]() -> std::expected<void, std::string> {
        auto made = shell->create_window(
            {.label = "main", .page = "index.html", .title = "Page files", .show_when_loaded = true});
        if (!made) return std::unexpected(made.error());
        // The window is shown only when it has loaded, so its appearance ends the counting.
        wait_until([] { return toplevel_titled("Page files") && gtk_widget_get_visible(toplevel_titled("Page files")); },
                   "the main page to load");
        shell->quit(0);
        return {};
    });
    ASSERT_EQ(shell->run(), 0);
    // Makes sure the counting worked at all: an empty map would pass the check for repeats.
    for (const char* file : {"/index.html", "/bridge.js", "/app.js", "/wire.js", "/style.css"})
        EXPECT_TRUE(asked.contains(file)) << file << " was never asked for";
    // The repeated files are gathered first, so that one failure names them all.
    std::string again;
    for (const auto& [path, times] : asked)
        if (times != 1) again += " " + path + " (" + std::to_string(times) + " times)";
    EXPECT_EQ(again, "") << "asked for more than once";
}

TEST(GtkShellRestart, a_restart_runs_the_exit_hook_and_starts_the_program_again_without_our_descriptors) {
    testing::TempDir home;
    ASSERT_EQ(run_helper(kRestartHelper, home.path()), 0);
    // The order of the lines is part of the check: the exit hook must finish before the new run
    // looks at the descriptor.
    EXPECT_EQ(read_file(home / "log"), "exit hook ran\ndescriptor closed\nsecond run ended\n");
}

// Opened and closed for each line, so the text is in the file before the process is replaced, and
// the runs add to one log.
void append_line(const std::filesystem::path& file, std::string_view line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

// Not a test of its own: the restart test above runs it. The first run keeps
// an inheritable descriptor open and asks for a restart; the run that
// follows (the same command line, so this same helper) checks the
// descriptor is gone and ends normally.
TEST(GtkShellRestart, DISABLED_helper_starts_again_once) {
    const char* folder_text = std::getenv(kHelperFolderVariable);
    ASSERT_TRUE(folder_text) << "run by a_restart_runs_the_exit_hook_and_starts_the_program_again_without_our_descriptors";
    const std::filesystem::path folder(folder_text);
    // The file has two uses: its presence tells the second run that it is the second, and its text
    // is the number of the descriptor to look for.
    const std::filesystem::path marker = folder / "descriptor";
    auto shell = make_gtk_shell(GtkShellOptions{.test_run = true});
    if (std::filesystem::exists(marker)) {
        const int descriptor = std::stoi(read_file(marker));
        // Cleared first, so that EBADF can only come from the call below.
        errno = 0;
        // EBADF means that no such descriptor is open, which is narrower than the call having
        // failed for some other reason.
        const bool closed = ::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF;
        append_line(folder / "log", closed ? "descriptor closed" : "descriptor open");
        shell->set_setup_hook([&]() -> std::expected<void, std::string> {
            shell->quit(0);
            return {};
        });
        ASSERT_EQ(shell->run(), 0);
        append_line(folder / "log", "second run ended");
        return;
    }
    // A descriptor made by dup has no close-on-exec flag, so it would pass into the restarted
    // program unless the shell sees to it.
    const int inherited = ::dup(STDERR_FILENO);
    std::ofstream(marker) << inherited;
    shell->set_setup_hook([&]() -> std::expected<void, std::string> {
        // A refused restart becomes a setup error, which ends the run and leads to the failure at
        // the end of the helper.
        if (!shell->request_restart()) return std::unexpected("The restart was refused.");
        return {};
    });
    shell->set_exit_hook([&] { append_line(folder / "log", "exit hook ran"); });
    // When the restart works this call does not return, so reaching the next line is itself the
    // failure.
    shell->run();
    ADD_FAILURE() << "the program did not start again";
}

// A private session bus for one test, so that the single-instance guard
// never meets a real instance of the program or another test.
class PrivateBus {
public:
    PrivateBus() {
        int pipe_ends[2];
        // Both ends close by themselves in the daemon. Only the copy made onto its standard output
        // stays open there.
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        // The daemon prints its address on standard output and, with --nofork, stays our direct
        // child, so that its process number can be used to end it.
        std::string program = "dbus-daemon", session = "--session", print = "--print-address", nofork = "--nofork";
        char* argv[] = {program.data(), session.data(), print.data(), nofork.data(), nullptr};
        // Looked up in PATH. Zero marks that no daemon runs, and the destructor relies on it.
        if (posix_spawnp(&m_daemon, program.c_str(), &actions, nullptr, argv, environ) != 0) m_daemon = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        if (m_daemon) {
            // Bounds the wait for the address, so that a daemon that prints nothing does not hang
            // the test.
            pollfd wait{.fd = pipe_ends[0], .events = POLLIN};
            // Filled with zeros and read one byte short, so the text always ends. Only the part
            // before the first line break is the address.
            char text[512] = {};
            const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kBusStartLimit).count();
            if (::poll(&wait, 1, static_cast<int>(limit)) == 1 && ::read(pipe_ends[0], text, sizeof text - 1) > 0)
                m_address = std::string(text).substr(0, std::string(text).find('\n'));
        }
        ::close(pipe_ends[0]);
    }
    ~PrivateBus() {
        // Without a daemon the number is 0, and a signal sent to 0 would reach the test's own
        // process group.
        if (!m_daemon) return;
        ::kill(m_daemon, SIGTERM);
        ::waitpid(m_daemon, nullptr, 0);
    }
    // A copy would end and wait for the same daemon a second time.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return m_address; }

private:
    pid_t m_daemon = 0;
    std::string m_address;
};

TEST(GtkShellInstance, a_second_launch_reaches_the_first_instance_and_ends) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "could not start a private session bus (dbus-daemon)";
    // Set before the helper starts, so that it and the second launch it makes both talk to this
    // bus.
    testing::ScopedEnv bus_variable("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    testing::TempDir home;
    ASSERT_EQ(run_helper(kInstanceHelper, home.path(), "first"), 0);
    // The second launch must end by itself with 0 while the first is still running, and it must
    // not write a line of its own.
    EXPECT_EQ(read_file(home / "log"), "first set up\nsecond ended with 0\nsecond launch heard\nfirst ended\n");
}

// Not a test of its own: the test above runs it as the first instance, which
// starts the second one from inside its loop.
TEST(GtkShellInstance, DISABLED_helper_launches_twice) {
    const char* folder_text = std::getenv(kHelperFolderVariable);
    const char* role = std::getenv(kHelperTextVariable);
    ASSERT_TRUE(folder_text && role) << "run by a_second_launch_reaches_the_first_instance_and_ends";
    const std::filesystem::path folder(folder_text);
    // Unique to this test run, so no other program answers to it.
    const std::string id = "com.orvel.quorvane.test.p" + std::to_string(std::string_view(role) == "first"
                                                                              ? ::getpid()
                                                                              : ::getppid());
    // The two launches meet only under the same id. The first builds it from its own process
    // number, the second from that of its parent, which is the first.
    auto shell = make_gtk_shell(GtkShellOptions{.application_id = id});
    bool heard = false;
    // Called in the instance that is already running when another launch reaches it.
    shell->set_single_instance([&] { heard = true; });
    if (std::string_view(role) == "second") {
        shell->set_setup_hook([]() -> std::expected<void, std::string> {
            // A setup error would make the run end with 1, so the 0 expected below proves that the
            // second launch never got this far.
            return std::unexpected("The second launch must not set up.");
        });
        ASSERT_EQ(shell->run(), 0);
        return;
    }
    shell->set_setup_hook([&]() -> std::expected<void, std::string> {
        append_line(folder / "log", "first set up");
        // Takes the place of "first" in the environment the child receives, for as long as this
        // hook runs.
        testing::ScopedEnv second(kHelperTextVariable, "second");
        std::string self = "/proc/self/exe", also = "--gtest_also_run_disabled_tests";
        std::string filter = "--gtest_filter=" + std::string(kInstanceHelper);
        char* argv[] = {self.data(), also.data(), filter.data(), nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) != 0)
            return std::unexpected("Could not start the second launch.");
        // The second launch waits on this loop to answer it, so keep it running.
        // Nothing wakes the loop when the child ends, so a tick looks in on it.
        const guint tick = g_timeout_add(
            std::chrono::duration_cast<std::chrono::milliseconds>(kHelperPoll).count(),
            [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        // Holds the raw wait status once the child has ended.
        std::optional<int> status;
        wait_until(
            [&] {
                int code = 0;
                // A child can be waited for only once; when the status is in, later passes must
                // not ask again.
                if (!status && ::waitpid(child, &code, WNOHANG) == child) status = code;
                return status.has_value();
            },
            "the second launch to end");
        // The tick never ends by itself, so it is removed here.
        g_source_remove(tick);
        // As in wait_for_child, a child that did not exit normally counts as -1.
        const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        append_line(folder / "log", "second ended with " + std::to_string(code));
        // Waited for separately, so the log shows both that the second launch ended and that its
        // message came through.
        wait_until([&] { return heard; }, "the first instance to hear the second launch");
        if (heard) append_line(folder / "log", "second launch heard");
        shell->quit(0);
        return {};
    });
    ASSERT_EQ(shell->run(), 0);
    // Written only after the loop has ended with 0, which makes it the last line the parent
    // expects.
    append_line(folder / "log", "first ended");
}

}  // namespace
}  // namespace qv
