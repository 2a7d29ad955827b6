/*
 * Drives the chat windows, zoom, closing and file drops through the program's commands and a shell
 * that only records its windows. Opening a chat ties its key to a counted label, and that tie
 * decides which chats the window may save. Results are read from the window records, the events
 * sent to pages and the stored chats. Closing and dropping finish later, so those tests keep the
 * shell running until the result is there.
 */
#include "support/app_fixture.h"

#include "core/app.h"
#include "core/windows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace qv {
namespace {

using testing::AppFixture;

// The arguments of chat_window. The "open" part has a fixed value so that it can be recognised in
// the start script.
json::value open_args(std::string key, std::string title = "A chat") {
    return json::object{{"key", std::move(key)}, {"title", std::move(title)}, {"open", json::object{{"at", 1}}}};
}

// A chat with one pane and the given number of messages. The number matters because saving
// compares it with the stored chat to decide whether the chat moves to the front.
json::value chat(std::string id, int messages) {
    json::array list;
    for (int i = 0; i < messages; ++i) list.push_back(json::object{{"role", "user"}, {"text", std::to_string(i)}});
    return json::object{{"id", std::move(id)}, {"panes", json::array{json::object{{"messages", std::move(list)}}}}};
}

TEST(ChatWindows, open_by_key_once_with_counted_labels_and_titles) {
    AppFixture fixture;
    EXPECT_EQ(fixture.error_of("chat_window", open_args("")), "No chat to open");
    // One character over the limit. The next call shows that a key of exactly 300 is taken.
    EXPECT_EQ(fixture.error_of("chat_window", open_args(std::string(301, 'k'))), "No chat to open");

    auto first = fixture.call("chat_window", open_args(std::string(300, 'k'), std::string(100, 't')));
    ASSERT_TRUE(first->value) << first->error.value_or("");
    EXPECT_EQ(first->value->as_string(), "chat-1");
    auto window = fixture.shell().window("chat-1");
    ASSERT_TRUE(window);
    // The title bar gets the first 80 of the 100 characters plus the program's name. The page's
    // start script below gets the title whole.
    EXPECT_EQ(window->options.title, std::string(80, 't') + " - Quorvane");
    EXPECT_FALSE(window->visible);  // a test run shows no window
    EXPECT_EQ(window->options.start_script,
              "window.__ALONE = {\"key\":\"" + std::string(300, 'k') + "\",\"title\":\"" + std::string(100, 't') +
                  "\",\"open\":{\"at\":1}};");
    EXPECT_EQ(window->options.width, 760);
    EXPECT_EQ(window->options.min_height, 400);

    // The key is already open, so the existing window answers and the other title in this call
    // makes no new one.
    EXPECT_EQ(fixture.call("chat_window", open_args(std::string(300, 'k')))->value->as_string(), "chat-1");
    EXPECT_EQ(fixture.call("chat_window", open_args("b", "   "))->value->as_string(), "chat-2");
    // A title of spaces counts as none, so the program's name stands alone without the dash.
    EXPECT_EQ(fixture.shell().window("chat-2")->options.title, "Quorvane");

    auto away = fixture.emitted("away");
    ASSERT_EQ(away.size(), 2u);  // the second call for the same key sends nothing
    EXPECT_EQ(away.back().target, "main");
    // The event carries the full list of keys now open, not just the new one. "b" stands first
    // although it was opened second.
    EXPECT_EQ(write_json(away.back().payload), "[\"b\",\"" + std::string(300, 'k') + "\"]");

    // Makes the next window fail to open, so that the error the page gets can be checked with the
    // system's own reason in it.
    fixture.shell().fail_next_window("no display");
    EXPECT_EQ(fixture.error_of("chat_window", open_args("c")), "The window could not open: no display");
}

TEST(ChatWindows, a_closed_window_is_forgotten_and_its_label_not_reused) {
    AppFixture fixture;
    ASSERT_EQ(fixture.call("chat_window", open_args("a"))->value->as_string(), "chat-1");
    ASSERT_TRUE(fixture.shell().destroy_window("chat-1"));
    // The window is forgotten when the shell handles its end, so the loop has to run. The first
    // event came from opening, and the second must carry an empty list.
    ASSERT_TRUE(fixture.shell().run_until([&] {
        auto away = fixture.emitted("away");
        return away.size() == 2 && away.back().payload.as_array().empty();
    }));
    // The same key gets a new number, so something still meant for the old chat-1 can't reach the
    // new window.
    EXPECT_EQ(fixture.call("chat_window", open_args("a"))->value->as_string(), "chat-2");
}

TEST(ChatWindows, save_one_stores_only_chats_the_window_may_hold) {
    AppFixture fixture;
    ASSERT_TRUE(fixture.call("chat_window", open_args("k1"))->value);   // chat-1 holds k1
    ASSERT_TRUE(fixture.call("chat_window", open_args("k2"))->value);   // chat-2 holds k2
    // "old" is stored but open in no window, and k1 is stored behind it, so a move to the front
    // can be seen.
    ASSERT_TRUE(save_store_file(fixture.data(), "chats", json::array{chat("old", 2), chat("k1", 2)}));

    struct Case {
        const char* window;
        json::value chat;
        const char* error;     // none: saved
        const char* stored;    // ids in the stored order after the call
    };
    json::value origin_chat = chat("z9", 1);
    origin_chat.as_object()["from"] = json::object{{"app", "claude"}, {"id", "k2x"}};
    // The cases run in order on one store, so each expected list builds on the one before.
    // Refusals leave it alone: an id that is missing or too long, a window that was never opened,
    // a chat held by another window, and a stored chat that this window doesn't hold.
    const Case cases[] = {
        {"chat-1", json::object{{"title", "x"}}, "A chat without an id", "old,k1"},
        {"chat-1", chat(std::string(100, 'i'), 1), "A chat without an id", "old,k1"},
        {"chat-9", chat("k1", 2), "This window holds no chat", "old,k1"},
        {"chat-1", chat("k2", 1), "This window does not hold that chat", "old,k1"},
        {"chat-1", chat("old", 2), "This window does not hold that chat", "old,k1"},
        {"chat-1", chat("k1", 2), nullptr, "old,k1"},     // as many messages: stays in its place
        {"chat-1", chat("k1", 3), nullptr, "k1,old"},     // one more: moves to the front
        {"chat-1", chat("new", 1), nullptr, "new,k1,old"},  // new in this window: first, and held
        {"chat-1", chat("new", 1), nullptr, "new,k1,old"},
    };
    for (const auto& c : cases) {
        // The third argument is the window the call comes from, which is what the right to save
        // depends on.
        auto answer = fixture.call("save_one", json::object{{"chat", c.chat}}, c.window);
        if (c.error) {
            EXPECT_EQ(answer->error.value_or("<saved>"), c.error) << write_json(c.chat);
        } else {
            EXPECT_FALSE(answer->error) << *answer->error;
        }
        // Read from the disk after each case, so a refused save that still wrote something would
        // show.
        auto stored = read_store_file(fixture.data(), "chats");
        std::string ids;
        for (const auto& item : stored->as_array()) ids += (ids.empty() ? "" : ",") + std::string(item.at("id").as_string());
        EXPECT_EQ(ids, c.stored) << write_json(c.chat);
    }
    // The chat is stored whole, as sent, and the main window hears of it.
    auto saved = fixture.emitted("chat-saved");
    // One event for each of the four cases without an error; the refused ones send none.
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved.back().target, "main");
    EXPECT_EQ(write_json(saved.back().payload), write_json(chat("new", 1)));
    auto held = fixture.app().state<Windows>()->chats_in_own_windows();
    // Saving a new chat ties it to its window, which is why the second save of "new" was allowed.
    EXPECT_TRUE(held.contains("new"));
}

TEST(ChatWindows, zoom_is_held_to_its_range_on_main_and_chat_windows) {
    AppFixture fixture;
    ASSERT_TRUE(fixture.call("chat_window", open_args("a"))->value);
    // A window that is neither the main one nor a chat, to show that the zoom passes it by.
    ASSERT_TRUE(fixture.shell().create_window({.label = "pemmobar"}));
    // 5.0 is held to the top of the range, 2.0, and 0.1 to the bottom, 0.8. 1.25 lies inside and
    // stays as it is.
    for (auto [to, expected] : {std::pair{5.0, 2.0}, {0.1, 0.8}, {1.25, 1.25}}) {
        ASSERT_FALSE(fixture.call("zoom", json::object{{"to", to}})->error);
        EXPECT_EQ(fixture.shell().window("main")->zoom, expected);
        EXPECT_EQ(fixture.shell().window("chat-1")->zoom, expected);
        EXPECT_EQ(fixture.shell().window("pemmobar")->zoom, 1.0);
    }
    EXPECT_EQ(fixture.error_of("zoom_test"), "Only in a test run");
}

TEST(WindowEvents, close_requests_give_the_page_its_grace) {
    AppFixture fixture;
    ASSERT_TRUE(fixture.call("chat_window", open_args("a"))->value);

    // A page that does nothing: "closing", then the window goes after the grace.
    auto asked = std::chrono::steady_clock::now();
    // The request does not close the window by itself. The page is told first and has until the
    // grace ends to finish its work.
    ASSERT_TRUE(fixture.shell().request_close("chat-1"));
    ASSERT_EQ(fixture.emitted("closing").size(), 1u);
    EXPECT_EQ(fixture.emitted("closing")[0].target, "chat-1");
    EXPECT_TRUE(fixture.shell().has_window("chat-1"));
    ASSERT_TRUE(fixture.shell().run_until([&] { return !fixture.shell().has_window("chat-1"); }));
    // The time was taken before the request, so the measured span can't come out shorter than the
    // real wait. It is checked only from below, since a slow machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kCloseGrace);

    // The window bar: "end" from main ends the others after the grace, main at once.
    ASSERT_TRUE(fixture.call("chat_window", open_args("b"))->value);
    // Unlike the close request above, this is a command from the main window's page. No loop runs
    // before the next check, so main must be gone when the call returns.
    ASSERT_FALSE(fixture.call("window", json::object{{"what", "end"}}, "main")->error);
    EXPECT_FALSE(fixture.shell().has_window("main"));
    EXPECT_EQ(fixture.emitted("closing").back().target, "chat-2");
    ASSERT_TRUE(fixture.shell().run_until([&] { return !fixture.shell().has_window("chat-2"); }));
}

TEST(WindowEvents, drops_become_attachment_records_in_drop_order) {
    AppFixture fixture;
    testing::TempDir files;
    // The unnamed stream closes at the end of the statement, so the text is on the disk before the
    // drop reads it.
    std::ofstream(files / "a.txt") << "hello";
    std::ofstream(files / "c.png") << "not really a png";
    // The content is plain text on purpose: the type image/png below can then come only from the
    // file's name.
    WindowEvent drop{.label = "main",
                     .kind = WindowEventKind::Drop,
                     .paths = {files / "a.txt", files / "missing.txt", files / "c.png"}};
    fixture.shell().send_window_event({.label = "main", .kind = WindowEventKind::DragEnter});
    fixture.shell().send_window_event({.label = "main", .kind = WindowEventKind::DragOver});
    fixture.shell().send_window_event(drop);
    ASSERT_TRUE(fixture.shell().run_until([&] { return !fixture.emitted("dropped").empty(); }));

    auto over = fixture.emitted("over");
    // Two events for three steps: true on entering and false on the drop. Moving over the window
    // sends nothing of its own.
    ASSERT_EQ(over.size(), 2u);
    EXPECT_EQ(write_json(over[0].payload), "true");
    EXPECT_EQ(write_json(over[1].payload), "false");
    json::array records = fixture.emitted("dropped")[0].payload.as_array();
    // The missing file keeps its place as a record with a problem, so the records still match the
    // dropped paths one by one.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(write_json(records[0]), R"({"name":"a.txt","text":"hello"})");
    EXPECT_EQ(write_json(records[1]), R"x({"problem":"No such file or directory (os error 2)"})x");
    EXPECT_EQ(records[2].at("image").as_string(), "image/png");
    std::string stored(records[2].at("path").as_string());
    // The path is a copy in the program's own data folder, so the picture does not depend on the
    // dropped file staying where it was.
    EXPECT_TRUE(stored.starts_with((fixture.data() / "pictures").string()));
    EXPECT_TRUE(stored.ends_with(".png"));
}

}  // namespace
}  // namespace qv
