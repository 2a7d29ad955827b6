// The whole program under a display, driven through its test harness.
#include "support/program.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::Program;
using testing::TempDir;
using testing::wait_for_page;

// The order of the steps counts: the first chat opened gets the label chat-1, which later calls
// use to reach its page, and the key k1 has to be open still when the second chat makes the list
// ["k1","k2"].
TEST(Program, pages_call_commands_and_hear_only_their_own_events) {
    TempDir home, data;
    Program program(home.path(), data.path());
    ASSERT_TRUE(program.connected());
    wait_for_page(program);

    // A synchronous and an asynchronous command, called from the page itself.
    auto away = program.eval("return await window.quorvane.away()");
    ASSERT_TRUE(away.ok) << away.error.value_or("");
    // No chat window has been opened yet, so the list of their keys is empty.
    EXPECT_EQ(write_json(*away.ok), "[]");
    auto opened = program.eval("return await window.quorvane.chatWindow('k1', 'First', {n: 1})");
    ASSERT_TRUE(opened.ok) << opened.error.value_or("");
    EXPECT_EQ(opened.ok->as_string(), "chat-1");
    // An empty key makes the command fail, and the page sees that as a rejected promise whose
    // message is the command's error; 'no' would come back if the call went through.
    auto failed = program.eval("try { await window.quorvane.chatWindow('', 't', null); return 'no'; }"
                               " catch (e) { return e.message; }");
    ASSERT_TRUE(failed.ok);
    EXPECT_EQ(failed.ok->as_string(), "No chat to open");

    wait_for_page(program, "chat-1");
    auto alone = program.eval("return window.__ALONE", "chat-1");
    ASSERT_TRUE(alone.ok);
    // Compared as text, so the order of the fields counts too; the third argument of chatWindow
    // comes back under "open".
    EXPECT_EQ(write_json(*alone.ok), R"({"key":"k1","title":"First","open":{"n":1}})");

    // "away" goes to main only: a listener in chat-1 hears nothing.
    ASSERT_TRUE(program.eval("window.got = []; __SHELL__.event.listen('away', e => window.got.push(e.payload)); return 1",
                             "chat-1").ok);
    // Both pages must be listening before the second chat opens, as that is what sends the event
    // they are tested on.
    ASSERT_TRUE(program.eval("window.got = []; __SHELL__.event.listen('away', e => window.got.push(e.payload)); return 1")
                    .ok);
    ASSERT_TRUE(program.call("chat_window", json::object{{"key", "k2"}, {"title", "Second"}, {"open", nullptr}}).ok);
    ASSERT_TRUE(program.wait_event([](const auto& e) { return e.event == "away" && e.payload.as_array().size() == 2; }));
    auto main_got = program.eval("return window.got");
    auto chat_got = program.eval("return window.got", "chat-1");
    ASSERT_TRUE(main_got.ok && chat_got.ok);
    // The outer array holds the events heard and the inner one a payload: one event came, with
    // both keys.
    EXPECT_EQ(write_json(*main_got.ok), R"([["k1","k2"]])");
    EXPECT_EQ(write_json(*chat_got.ok), "[]");
}

TEST(Program, pages_are_kept_to_their_own_origin) {
    TempDir home, data;
    Program program(home.path(), data.path());
    ASSERT_TRUE(program.connected());
    wait_for_page(program);

    auto fetched = program.eval("try { await fetch('https://example.com/'); return 'fetched'; }"
                                " catch (e) { return 'refused'; }");
    ASSERT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.ok->as_string(), "refused");
    // An inline script runs as soon as it is appended, so window.ran would already be 1 at the
    // return if the page allowed it.
    auto inline_script = program.eval(
        "const s = document.createElement('script'); s.textContent = 'window.ran = 1';"
        " document.body.appendChild(s); return window.ran === undefined");
    ASSERT_TRUE(inline_script.ok);
    EXPECT_TRUE(inline_script.ok->as_bool());

    // A link away from the program's pages is refused and the page stays.
    ASSERT_TRUE(program.eval("location.href = 'https://example.com/'; return 1").ok);
    // A refused navigation gives nothing to wait for, so a fixed pause leaves time for the page to
    // change before its address is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto here = program.eval("return location.href");
    ASSERT_TRUE(here.ok);
    EXPECT_EQ(here.ok->as_string(), "quorvane://app/index.html");
}

TEST(Program, two_test_runs_live_side_by_side_and_a_page_ends_its_window) {
    // The two runs share a home but each has its own data folder.
    TempDir home, data, other_data;
    Program first(home.path(), data.path());
    Program second(home.path(), other_data.path());
    ASSERT_TRUE(first.connected() && second.connected());
    wait_for_page(first);
    wait_for_page(second);
    EXPECT_TRUE(first.call("away").ok);
    EXPECT_TRUE(second.call("away").ok);

    // The main window's page ends it: every other window gets "closing".
    ASSERT_TRUE(first.call("chat_window", json::object{{"key", "a"}, {"title", "A"}, {"open", nullptr}}).ok);
    // The chat opened just before is the other window that has to hear of the end, hence the
    // target chat-1 below.
    ASSERT_TRUE(first.call("window", json::object{{"what", "end"}}, "main").ok);
    auto closing = first.wait_event([](const auto& e) { return e.event == "closing"; });
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->target.as_string(), "chat-1");
}

}  // namespace
}  // namespace qv
