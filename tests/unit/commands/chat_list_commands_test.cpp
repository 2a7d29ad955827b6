/*
 * Follows the chat list from the load and save commands down to the stored files and the sync
 * journal, and checks the layout and recent folders kept in the same settings file. The save tests
 * look at both ends: what chats.json holds afterwards, and whether the journal marks an item as
 * gone, which is how a deletion is recorded. Several tests send saves without waiting for answers,
 * or hand them over out of order, to show that the order of sending decides and that chats held by
 * chat windows survive. The folder tests work under a made-up home folder, with USERPROFILE
 * pointing at it.
 */
#include "commands/chat_list_commands.h"

#include "core/app.h"
#include "core/windows.h"
#include "support/app_fixture.h"
#include "sync/journal_file.h"
#include "sync/sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ScopedEnv;
using testing::TempDir;

using testing::read_text;

// An empty id leaves the member out altogether, which gives the load tests a message that still
// needs an id.
json::value message(std::string id, std::string text) {
    json::object m{{"role", "user"}, {"text", std::move(text)}};
    if (!id.empty()) m["id"] = std::move(id);
    return m;
}

// Builds a chat with a single pane, so first_messages reaches its whole conversation.
json::value chat(std::string id, json::array messages, std::string title = "T") {
    return json::object{{"id", std::move(id)},
                        {"title", std::move(title)},
                        {"panes", json::array{json::object{{"id", "p"}, {"messages", std::move(messages)}}}}};
}

json::value first_messages(const json::value& c) {
    return c.at("panes").at(0).at("messages");
}

// Joins the ids in list order, so comparing with "b,a" checks the order of the chats as well as
// which ones are there.
std::string ids_of(const json::value& list) {
    std::string ids;
    for (const auto& c : list.as_array()) ids += (ids.empty() ? "" : ",") + std::string(c.at("id").as_string());
    return ids;
}

TEST(ChatListLoad, a_first_load_without_a_chat_list_answers_empty_parts) {
    AppFixture fixture;
    auto answer = fixture.call("load");
    ASSERT_TRUE(answer->value) << answer->error.value_or("");
    // Joining the keys in the order they come makes the check cover the order of the members too,
    // and an extra member would fail it.
    std::string members;
    for (const auto& m : answer->value->as_object()) members += std::string(m.key()) + ",";
    EXPECT_EQ(members, "chats,settings,models,claudeKey,folders,shelf,");
    EXPECT_EQ(write_json(answer->value->at("chats")), "[]");
    EXPECT_EQ(write_json(answer->value->at("settings")), "{}");
    EXPECT_TRUE(answer->value->at("models").is_null());
    EXPECT_TRUE(answer->value->at("claudeKey").is_bool());
    EXPECT_EQ(write_json(answer->value->at("folders")), "[]");
    EXPECT_EQ(write_json(answer->value->at("shelf")), "{}");
    // With no chats.json there is nothing to copy, so a first load must not leave an empty copy
    // behind.
    EXPECT_FALSE(fs::exists(fixture.data() / "chats before sync.json"));
}

TEST(ChatListLoad, loading_prepares_the_stored_list_for_sync_once) {
    AppFixture fixture;
    ASSERT_TRUE(save_store_file(fixture.data(), "models",
                                json::array{json::object{{"id", "codex"},
                                                         {"models", json::array{json::object{{"id", "gpt-x"},
                                                                                             {"name", "GPT"}}}}}}));
    ASSERT_TRUE(save_store_file(fixture.data(), "settings",
                                json::object{{"last", "x"}, {"folders", json::array{"/a", 5}}, {"other", true}}));
    // One chat with two panes and two different picks, the shape that load has to split. The first
    // message has no id and the second has one, so both kinds pass through the same load.
    json::value plan = json::object{
        {"id", "plan"},
        {"title", "Plan"},
        {"panes", json::array{json::object{{"pick", json::object{{"kind", "claude"}, {"model", "opus"}}},
                                           {"messages", json::array{message("", "first")}}},
                              json::object{{"pick", json::object{{"kind", "codex"}, {"model", "gpt-x"}}},
                                           {"messages", json::array{message("k", "second")}}}}}};
    const std::string before = write_json(json::array{plan, chat("one", {message("", "hello")})});
    {
        // Written by hand instead of through save_store_file, so that the copy can be compared
        // with these exact bytes.
        std::ofstream out(fixture.data() / "chats.json", std::ios::binary);
        out << before;
    }

    auto first = fixture.call("load");
    ASSERT_TRUE(first->value) << first->error.value_or("");
    EXPECT_EQ(read_text(fixture.data() / "chats before sync.json"), before);
    const json::value& chats = first->value->at("chats");
    // Two stored chats become three: the plan chat gives one chat for each of its two panes, and
    // the chat named one stays whole.
    ASSERT_EQ(chats.as_array().size(), 3u);
    // The model's name comes from the stored models where there is one: gpt-x is listed as GPT,
    // while opus has no entry and appears under its own id.
    EXPECT_EQ(chats.at(0).at("title").as_string(), "Plan (opus)");
    EXPECT_EQ(chats.at(1).at("title").as_string(), "Plan (GPT)");
    EXPECT_EQ(chats.at(0).at("id").as_string(), "plan");
    const std::string generated(first_messages(chats.at(0)).at(0).at("id").as_string());
    // The id is worked out from the chat id, the place in the list and the message as it was
    // without an id. The first pane keeps the chat id plan, so that is the id that goes into the
    // hash.
    EXPECT_EQ(generated, chat_message_hash("plan", 0, message("", "first")));
    EXPECT_EQ(write_json(first->value->at("folders")), "[]");  // a number among the texts
    EXPECT_TRUE(first->value->at("settings").at("other").as_bool());
    EXPECT_EQ(first->value->at("models").at(0).at("id").as_string(), "codex");

    // The ids are written back and registered, and a second load gives the same.
    auto stored = read_store_file(fixture.data(), "chats");
    EXPECT_EQ(first_messages(stored->at(0)).at(0).at("id").as_string(), generated);
    // Keys have the form c/chat for a chat and m/chat/message for a message, so the same message
    // id in two chats gives two keys.
    auto known = fixture.app().state<Sync>()->known_keys().lock();
    EXPECT_TRUE(known->contains("c/plan"));
    EXPECT_TRUE(known->contains("m/plan/" + generated));
    EXPECT_TRUE(known->contains("m/one/" + chat_message_hash("one", 0, message("", "hello"))));
}

TEST(ChatListLoad, the_copy_before_sync_is_made_once_and_never_replaced) {
    AppFixture fixture;
    const std::string original = write_json(json::array{chat("a", {message("m1", "x")})});
    std::ofstream(fixture.data() / "chats.json", std::ios::binary) << original;
    ASSERT_TRUE(fixture.call("load")->value);
    // This save drops chat a and stores b, so the load after it finds a chats.json that differs
    // from the copy. A copy taken again at that point would hold b and lose the original.
    ASSERT_FALSE(fixture.call("save", json::object{{"chats", json::array{chat("b", {})}}, {"last", nullptr},
                                                   {"trio", nullptr}})
                     ->error);
    ASSERT_TRUE(fixture.call("load")->value);
    EXPECT_EQ(read_text(fixture.data() / "chats before sync.json"), original);
    EXPECT_EQ(ids_of(*read_store_file(fixture.data(), "chats")), "b");
}

TEST(ChatListSave, a_round_trip_keeps_what_the_backend_does_not_know) {
    AppFixture fixture;
    const fs::path picture = fixture.data() / "pictures" / "p1.png";
    // Members such as goal, cost, fast and future stand for whatever a page may add. They sit at
    // the chat, pane and message levels, because a save that rebuilt any of these from known
    // members would drop them there.
    json::value unknown = json::object{
        {"id", "c1"},
        {"title", "Keep me"},
        {"goal", json::object{{"cmd", "make test"}, {"tries", 3}}},
        {"folder", "/home/ann/site"},
        {"loading", true},
        {"panes",
         json::array{json::object{
             {"id", "pane-1"},
             {"pick", json::object{{"kind", "codex"}, {"model", "m"}, {"fast", true}}},
             {"draft", "half typed"},
             {"messages",
              json::array{json::object{{"id", "m1"}, {"role", "user"}, {"text", "look"}, {"cost", 0.25},
                                       {"files", json::array{json::object{{"name", "p1.png"},
                                                                          {"image", "image/png"},
                                                                          {"path", picture.string()}}}}},
                          json::object{{"id", "m2"}, {"role", "assistant"}, {"text", "seen"},
                                       {"steps", json::array{json::object{{"tool", "read"}}}}}}}}}},
        {"future", json::array{1, "two", nullptr}}};
    auto saved = fixture.call("save", json::object{{"chats", json::array{unknown}}, {"last", json::object{{"pick", 1}}},
                                                  {"trio", nullptr}});
    ASSERT_FALSE(saved->error) << *saved->error;

    // The journal carries the picture by name, so it means the same file on every computer.
    {
        // The braces end this access to the index before the load command below runs.
        auto journal = fixture.app().state<Sync>()->index().lock();
        EXPECT_EQ(journal->find("m/c1/m1")->v->at("files").at(0).at("path").as_string(), "quorvane-pic:p1.png");
    }

    // Equality with the whole chat also covers the picture: the journal holds it by name, yet the
    // loaded chat must carry the full path again.
    json::value expected = unknown;
    expected.as_object().erase("loading");  // a page-only member, never stored
    auto loaded = fixture.call("load");
    ASSERT_TRUE(loaded->value);
    ASSERT_EQ(loaded->value->at("chats").as_array().size(), 1u);
    EXPECT_EQ(loaded->value->at("chats").at(0), expected) << write_json(loaded->value->at("chats").at(0));
    EXPECT_EQ(loaded->value->at("settings").at("last"), (json::object{{"pick", 1}}));
    EXPECT_TRUE(loaded->value->at("settings").at("trio").is_null());

    // And after a restart, from the journal's own files.
    auto again = load_sync_state(fixture.data(), open_store(fixture.data()), TokenLock{});
    json::value reloaded = load_main_window(*open_store(fixture.data()), *again);
    EXPECT_EQ(reloaded.at("chats").at(0), expected);
}

TEST(ChatListSave, only_the_main_window_saves_and_chat_windows_keep_their_copies) {
    AppFixture fixture;
    // Gives the error text, or an empty string when the save went through, so a single comparison
    // covers both outcomes.
    auto save = [&](json::array chats, std::string window = "main") {
        auto answer = fixture.call("save", json::object{{"chats", std::move(chats)}, {"last", 1}, {"trio", 2}},
                                   std::move(window));
        return answer->error.value_or("");
    };
    EXPECT_EQ(save({chat("a", {})}, "chat-1"), "Only the main window saves the chat list");
    EXPECT_EQ(fixture.error_of("save", json::object{{"chats", json::object{}}, {"last", 1}, {"trio", 2}}),
              "Nothing to save");
    // Neither refused save may have written anything: the window and the type of chats are checked
    // before the settings are touched.
    EXPECT_FALSE(read_store_file(fixture.data(), "settings"));

    // An empty list is a valid save and is stored as such, unlike the object above, which is
    // refused.
    EXPECT_EQ(save({}), "");
    EXPECT_EQ(write_json(*read_store_file(fixture.data(), "chats")), "[]");
    EXPECT_EQ(write_json(*read_store_file(fixture.data(), "settings")), R"({"last":1,"trio":2})");

    // A chat held by a chat window that was never stored is saved as the main window sent it.
    ASSERT_TRUE(fixture.call("chat_window", json::object{{"key", "a"}, {"title", "A"}, {"open", nullptr}})->value);
    EXPECT_EQ(save({chat("a", {}, "from main")}), "");
    EXPECT_EQ(read_store_file(fixture.data(), "chats")->at(0).at("title").as_string(), "from main");

    // From here on the store holds a copy of chat a that came from its own window, and that copy
    // outranks what the main window sends.
    ASSERT_FALSE(fixture.call("save_one", json::object{{"chat", chat("a", {message("m1", "x")}, "from window")}},
                              "chat-1")
                     ->error);
    // The main window still decides which chats it lists and in what order, so b comes first, but
    // the title and messages of a stay those of its window.
    EXPECT_EQ(save({chat("b", {}), chat("a", {}, "stale")}), "");
    auto stored = *read_store_file(fixture.data(), "chats");
    EXPECT_EQ(ids_of(stored), "b,a");
    EXPECT_EQ(stored.at(1).at("title").as_string(), "from window");
    EXPECT_EQ(first_messages(stored.at(1)).as_array().size(), 1u);

    EXPECT_EQ(save({}), "");  // the window's chat is not lost with an empty list
    // Chat b has no window holding it, so the empty list removes it while a stays.
    EXPECT_EQ(ids_of(*read_store_file(fixture.data(), "chats")), "a");
}

TEST(ChatListSave, saves_from_the_main_window_and_chat_windows_at_once_lose_nothing) {
    AppFixture fixture;
    constexpr int kWindows = 6;
    constexpr int kRounds = 4;
    for (int w = 0; w < kWindows; ++w)
        ASSERT_TRUE(fixture.call("chat_window", json::object{{"key", "w" + std::to_string(w)}, {"title", "W"},
                                                             {"open", nullptr}})
                        ->value);
    std::vector<std::shared_ptr<testing::Answer>> answers;
    // Hands the call to the shell and returns without waiting for the answer, which fixture.call
    // would do. That is what lets the saves of a round overlap.
    auto send = [&](std::string name, json::object args, std::string window) {
        auto answer = std::make_shared<testing::Answer>();
        CommandCall call{.name = std::move(name),
                         .args = std::move(args),
                         .window = std::move(window),
                         .responder = std::make_unique<testing::RecordingResponder>(answer)};
        ASSERT_TRUE(fixture.shell().call(call));
        answers.push_back(answer);
    };
    for (int round = 1; round <= kRounds; ++round) {
        for (int w = 0; w < kWindows; ++w) {
            // In round 3 each window sends the messages r0, r1 and r2. The chats only grow, so a
            // missing message or an item marked gone can only come from one save overwriting
            // another.
            json::array messages;
            for (int m = 0; m < round; ++m) messages.push_back(message("r" + std::to_string(m), "x"));
            // The windows were opened in order, so chat w0 belongs to chat-1, w1 to chat-2 and so
            // on; the label has to match the chat being saved.
            send("save_one", json::object{{"chat", chat("w" + std::to_string(w), std::move(messages))}},
                 "chat-" + std::to_string(w + 1));
            // The main window's list never mentions the window chats. Taken at its word it would
            // delete all six, so they must be kept because windows hold them.
            json::array main_list{chat("main-chat", {message("k", std::to_string(round))})};
            send("save", json::object{{"chats", std::move(main_list)}, {"last", round}, {"trio", nullptr}}, "main");
        }
        ASSERT_TRUE(fixture.shell().run_until([&] {
            return std::all_of(answers.begin(), answers.end(), [](auto& a) {
                // The answer may be filled in on another thread, so done is read under the
                // answer's own lock.
                std::lock_guard guard(a->lock);
                return a->done;
            });
        })) << "the saves did not all answer";
        for (auto& a : answers) EXPECT_FALSE(a->error) << *a->error;
        answers.clear();

        auto stored = *read_store_file(fixture.data(), "chats");
        std::set<std::string> ids;
        for (const auto& c : stored.as_array()) {
            ids.insert(std::string(c.at("id").as_string()));
            if (c.at("id").as_string() != "main-chat") {
                EXPECT_EQ(first_messages(c).as_array().size(), static_cast<std::size_t>(round)) << write_json(c);
            }
        }
        // Six window chats and main-chat make seven ids.
        EXPECT_EQ(ids.size(), kWindows + 1u) << write_json(stored);
        // The stored list could look right while the journal had recorded a deletion, which sync
        // would then act on, so the items are checked too.
        auto journal = fixture.app().state<Sync>()->index().lock();
        for (const auto& [key, item] : journal->items()) EXPECT_FALSE(item.gone) << key << " was recorded as removed";
    }
}

TEST(ChatListSave, a_save_applied_after_a_newer_one_from_its_window_changes_nothing) {
    AppFixture fixture;
    auto& store = *fixture.app().state<App>()->store;
    auto& sync = *fixture.app().state<Sync>();
    auto& windows = *fixture.app().state<Windows>();
    // As the page sent them: one message, then a second; the first reaches the backend last.
    const json::value older = json::array{chat("c", {message("m1", "asked")})};
    const json::value newer = json::array{chat("c", {message("m1", "asked"), message("m2", "answered")})};
    const json::value trio = nullptr;
    // Calls save_chat_list directly with a chosen order number, so the test decides which save is
    // applied last instead of relying on timing.
    auto save = [&](const json::value& chats, const char* last, std::uint64_t order) {
        auto saved = save_chat_list(store, sync, windows,
                                    MainWindowSave{.window = "main", .chats = chats, .last = json::value(last),
                                                   .trio = trio, .order = order});
        ASSERT_TRUE(saved) << saved.error();
    };
    // The entry must already be in the index when this runs, so it is called only after the newer
    // save has brought m2 in.
    auto m2_gone = [&] { return sync.index().lock()->find("m/c/m2")->gone; };
    auto last = [&] { return std::string(read_store_file(fixture.data(), "settings")->at("last").as_string()); };

    save(newer, "second", 2);
    // Order 1 arrives after order 2. Its list lacks m2, which would normally read as a deletion,
    // so the save has to succeed without touching the chats, the journal or the settings.
    save(older, "first", 1);
    EXPECT_FALSE(m2_gone());
    EXPECT_EQ(first_messages(read_store_file(fixture.data(), "chats")->at(0)).as_array().size(), 2u);
    EXPECT_EQ(last(), "second");
    // A later save still deletes what the page deleted.
    save(older, "third", 3);
    EXPECT_TRUE(m2_gone());
    EXPECT_EQ(last(), "third");
}

TEST(ChatListSave, saves_sent_one_after_another_end_as_the_last_one_sent) {
    AppFixture fixture;
    // Each attempt adds a chat that grows by one message a save; the chats of earlier attempts stay whole.
    json::array done;
    // The overlap depends on timing, so the race is run ten times on the same store, with more
    // chats in the list on each attempt.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::vector<std::shared_ptr<testing::Answer>> answers;
        const std::string id = "c" + std::to_string(attempt);
        json::value growing;
        for (int n = 1; n <= 3; ++n) {
            json::array messages;
            for (int m = 0; m < n; ++m) messages.push_back(message("m" + std::to_string(m), "x"));
            growing = chat(id, std::move(messages));
            // Every save sends the finished chats again along with the growing one; a list without
            // them would ask for their removal.
            json::array list = done;
            list.push_back(growing);
            auto answer = std::make_shared<testing::Answer>();
            CommandCall call{.name = "save",
                             .args = json::object{{"chats", std::move(list)}, {"last", n}, {"trio", nullptr}},
                             .window = "main",
                             .responder = std::make_unique<testing::RecordingResponder>(answer)};
            ASSERT_TRUE(fixture.shell().call(call));
            answers.push_back(answer);
        }
        ASSERT_TRUE(fixture.shell().run_until([&] {
            return std::all_of(answers.begin(), answers.end(), [](auto& a) {
                std::lock_guard guard(a->lock);
                return a->done;
            });
        })) << "the saves did not all answer";
        // Kept in its last form, with three messages, which is why every stored chat is expected
        // to have three below.
        done.push_back(growing);
        const json::value stored = *read_store_file(fixture.data(), "chats");
        // The ids c0 to c9 are equally long, so equal text lengths mean equally many chats:
        // "c0,c1" is five characters after the second attempt.
        EXPECT_EQ(ids_of(stored).size(), ids_of(json::value(done)).size()) << attempt;
        for (const auto& c : stored.as_array()) EXPECT_EQ(first_messages(c).as_array().size(), 3u) << attempt;
        EXPECT_EQ(read_store_file(fixture.data(), "settings")->at("last"), json::value(3)) << attempt;
        auto journal = fixture.app().state<Sync>()->index().lock();
        for (const auto& [key, item] : journal->items()) EXPECT_FALSE(item.gone) << key << " was recorded as removed";
    }
}

TEST(ChatListLayout, only_an_object_of_at_most_twenty_thousand_bytes_from_main_is_kept) {
    AppFixture fixture;
    // Makes an object whose written form has exactly the wanted size. The empty form {"a":""}
    // takes 8 bytes, so sized(20) adds 12 letters, and x needs no escaping. A size below 8 would
    // wrap around in the subtraction.
    auto sized = [](std::size_t bytes) {
        const std::size_t overhead = write_json(json::object{{"a", ""}}).size();
        return json::value(json::object{{"a", std::string(bytes - overhead, 'x')}});
    };
    // Checks the helper itself first; if it were one byte off, the two cases at the limit would
    // prove nothing.
    ASSERT_EQ(write_json(sized(kMaxLayoutBytes)).size(), kMaxLayoutBytes);
    struct Case {
        json::value layout;
        const char* window;
        bool kept;
    };
    // The limit is tested from both sides, with one byte too many refused and the exact size kept.
    // The last case shows that a later layout replaces an earlier one.
    const Case cases[] = {
        {json::array{1}, "main", false},      {"text", "main", false},
        {nullptr, "main", false},             {sized(kMaxLayoutBytes + 1), "main", false},
        {json::object{{"w", 1}}, "chat-1", false}, {sized(kMaxLayoutBytes), "main", true},
        {json::object{{"w", 2}}, "main", true},
    };
    for (const auto& c : cases) {
        auto answer = fixture.call("keep_layout", json::object{{"layout", c.layout}}, c.window);
        // The refused cases come first and may leave no settings file, so settings is looked into
        // only where the layout is kept.
        auto settings = read_store_file(fixture.data(), "settings");
        if (c.kept) {
            EXPECT_FALSE(answer->error) << write_json(c.layout).substr(0, 40);
            EXPECT_EQ(settings->at("layout"), c.layout);
        } else {
            EXPECT_EQ(answer->error.value_or(""), "That arrangement cannot be kept") << write_json(c.layout).substr(0, 40);
        }
    }
    EXPECT_EQ(fixture.error_of("keep_layout"),
              "invalid args `layout` for command `keep_layout`: command keep_layout missing required key layout");
}

// Sets up a home folder with the projects p0 to p9, a .ssh folder and a store next to it. Members
// are built in the order they are declared, and m_dir must stay first because the other two take
// their paths from it.
class RecentFolders : public ::testing::Test {
protected:
    RecentFolders() : m_profile("USERPROFILE", (m_dir / "home").c_str()), m_store(m_dir / "data") {
        fs::create_directories(m_dir / "home" / ".ssh");
        fs::create_directories(m_dir / "data");
        for (int i = 0; i < 10; ++i) fs::create_directories(folder(i));
    }
    fs::path folder(int i) { return m_dir / "home" / ("p" + std::to_string(i)); }
    // The list stores resolved paths, so expected values are resolved too; canonical throws if the
    // folder does not exist.
    std::string real(int i) { return fs::canonical(folder(i)).string(); }
    // Reads the file again on each call, so the tests see what was saved and not a value held in
    // memory.
    json::value folders() { return read_store_file(m_store.folder(), "settings")->at("folders"); }

    TempDir m_dir;
    ScopedEnv m_profile;
    Store m_store;
};

TEST_F(RecentFolders, remembering_puts_the_canonical_folder_first_and_keeps_eight) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(remember_folder(m_store, folder(i)), real(i));
    EXPECT_EQ(folders(), (json::array{real(4), real(3), real(2), real(1), real(0)}));
    ASSERT_TRUE(remember_folder(m_store, folder(0)));  // at place 5: moves to place 1
    EXPECT_EQ(folders(), (json::array{real(0), real(4), real(3), real(2), real(1)}));
    // The list starts as 0, 4, 3, 2, 1. Adding 5 to 8 would make nine entries, 8, 7, 6, 5, 0, 4,
    // 3, 2, 1, so p1 falls off and p2 is last.
    for (int i = 5; i < 9; ++i) ASSERT_TRUE(remember_folder(m_store, folder(i)));
    EXPECT_EQ(folders().as_array().size(), kRecentFolders);
    EXPECT_EQ(folders().as_array().back(), json::value(real(2)));  // the oldest went

    // p3 is already in the list. Remembering it through a link must move that entry to the front,
    // not add a second one under the link's path.
    fs::create_directory_symlink(folder(3), m_dir / "home" / "link");
    ASSERT_EQ(remember_folder(m_store, m_dir / "home" / "link"), real(3));
    EXPECT_EQ(folders().as_array().front(), json::value(real(3)));
    // folders() returns a new value each time, so one copy is kept here; begin and end from two
    // calls would belong to different arrays.
    const json::value after_link = folders();
    EXPECT_EQ(std::count(after_link.as_array().begin(), after_link.as_array().end(), json::value(real(3))), 1);

    EXPECT_EQ(remember_folder(m_store, m_dir / "home" / ".ssh").error(),
              "That folder belongs to the system or holds app settings and sign-ins. Pick a project folder.");
    // A refused folder leaves the list as it was, with p3 still in front.
    EXPECT_EQ(folders().as_array().front(), json::value(real(3)));
}

TEST_F(RecentFolders, a_folders_value_that_is_not_a_list_of_texts_counts_as_empty) {
    // The number spoils the whole list, so "/x" is not carried over either, while the unrelated
    // member z must survive the rewrite of the settings.
    ASSERT_TRUE(save_store_file(m_store.folder(), "settings", json::object{{"folders", json::array{"/x", 1}}, {"z", 1}}));
    ASSERT_TRUE(remember_folder(m_store, folder(1)));
    EXPECT_EQ(folders(), (json::array{real(1)}));
    EXPECT_EQ(read_store_file(m_store.folder(), "settings")->at("z"), json::value(1));
}

TEST(FolderCommand, the_picker_gives_the_checked_folder_or_null) {
    TempDir dir;
    fs::create_directories(dir / "home" / "site");
    fs::create_directory_symlink(dir / "home" / "site", dir / "home" / "through-link");
    // Makes the test's home folder the account folder, so that choosing it further down is
    // refused.
    ScopedEnv profile("USERPROFILE", (dir / "home").c_str());
    {
        AppFixture test_run;  // a test run shows no picker
        // An answer is waiting, so the null below shows that the dialog was never asked, not that
        // nothing was chosen.
        test_run.shell().answer_next_dialog({dir / "home" / "site"});
        auto answer = test_run.call("folder");
        ASSERT_TRUE(answer->value);
        EXPECT_TRUE(answer->value->is_null());
    }
    AppFixture fixture(false);
    fixture.shell().answer_next_dialog({dir / "home" / "through-link"});
    auto picked = fixture.call("folder");
    ASSERT_TRUE(picked->value) << picked->error.value_or("");
    const std::string real = fs::canonical(dir / "home" / "site").string();
    EXPECT_EQ(picked->value->as_string(), real);
    // What is stored is the link's target, the same path the page was given.
    EXPECT_EQ(read_store_file(fixture.data(), "settings")->at("folders"), (json::array{real}));

    auto cancelled = fixture.call("folder");  // nothing chosen
    ASSERT_TRUE(cancelled->value);
    EXPECT_TRUE(cancelled->value->is_null());

    fixture.shell().answer_next_dialog({dir / "home"});
    EXPECT_EQ(fixture.error_of("folder"), "That folder holds your whole account. Pick a smaller folder inside it.");
    // Neither the cancelled dialog nor the refused folder changed the remembered list.
    EXPECT_EQ(read_store_file(fixture.data(), "settings")->at("folders"), (json::array{real}));
}

}  // namespace
}  // namespace qv
