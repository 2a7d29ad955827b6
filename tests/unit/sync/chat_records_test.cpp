/*
 * Puts chat, message and folder items into a journal as if a paired computer had recorded them,
 * and checks the chat that chat_from_items builds back from them. The tests write through the
 * fixture's `put` and `message` and read through `rebuilt` and `order`, all on one journal. What
 * an earlier step stored stays in force within a test, and a second `put` on a key stands for a
 * newer state of that item. The later tests call the conversions directly: picture paths, the
 * stored record and message forms, comparison by written text, and the splitting of chats with
 * several panes.
 */
#include "sync/chat_records.h"

#include "core/store.h"
#include "sync/sync.h"
#include "sync_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class SyncChatRecords : public ::testing::Test {
protected:
    SyncChatRecords() : m_sync(testing::make_sync(m_data.path())) {}

    // An item as a paired computer recorded it.
    void put(const std::string& key, std::optional<json::value> v, std::optional<std::string> after = std::nullopt,
             std::int64_t made = 0, std::string by = "dev-a") {
        Item item;
        item.dev = "dev-a";
        item.v = std::move(v);
        // Taken from the value just stored, so the two cannot disagree: an item without a value is
        // a removal.
        item.gone = !item.v;
        item.after = std::move(after);
        item.made = made;
        item.by = std::move(by);
        auto journal = m_sync->index().lock();
        record_received(*journal, key, std::move(item));
    }
    void message(const std::string& id, std::optional<std::string> after, std::int64_t made, bool gone = false,
                 std::string by = "dev-a") {
        // The key ties the message to chat C. A removed message has no value but still carries
        // `after` and `made`, which keep its place in the tree for the messages that follow it.
        put("m/C/" + id, gone ? std::nullopt : std::optional<json::value>(json::object{{"id", id}}), std::move(after),
            made, std::move(by));
    }
    std::optional<json::value> rebuilt(const std::string& id = "C") {
        auto journal = m_sync->index().lock();
        return chat_from_items(*m_sync, *journal, id);
    }
    std::string order() {
        auto chat = rebuilt();
        if (!chat) return "<none>";
        std::string ids;
        for (const auto& m : chat->at("panes").at(0).at("messages").as_array())
            ids += (ids.empty() ? "" : ",") + std::string(m.at("id").as_string());
        return ids;
    }

    // Declared before m_sync because members are built in this order and the constructor takes the
    // folder's path to make m_sync.
    TempDir m_data;
    std::shared_ptr<Sync> m_sync;
};

TEST_F(SyncChatRecords, messages_follow_their_after_links_depth_first) {
    EXPECT_EQ(order(), "<none>");  // no chat item
    put("c/C", json::object{{"id", "C"}, {"panes", json::array{json::object{{"id", "p"}}}}, {"fref", nullptr}});
    message("m1", std::nullopt, 10);
    message("m2", "m1", 20);
    message("m3", "m1", 30);
    EXPECT_EQ(order(), "m1,m2,m3");
    message("m4", "m2", 40);
    // m4 was made last (40) yet comes before m3 (30): it follows m2, and all that hangs below m2
    // is listed before m2's next sibling.
    EXPECT_EQ(order(), "m1,m2,m4,m3");
    message("m0", "nowhere", 5);  // a lost parent: among the first messages, by `made`
    EXPECT_EQ(order(), "m0,m1,m2,m4,m3");
    // Both m5 and m3 follow m1 and were made at 30. "dev-0" sorts before "dev-a", so m5 goes first
    // although it was recorded later.
    message("m5", "m1", 30, false, "dev-0");  // equal `made`: `by` decides
    EXPECT_EQ(order(), "m0,m1,m2,m4,m5,m3");
    // Each of the two names the other as its parent and both are in the journal, so neither counts
    // as a lost parent that would bring it in among the first messages.
    message("x", "y", 1);
    message("y", "x", 1);  // a loop is never reached
    EXPECT_EQ(order(), "m0,m1,m2,m4,m5,m3");
    message("m2", "m1", 20, true);  // removed: left out, its children still walked
    EXPECT_EQ(order(), "m0,m1,m4,m5,m3");

    // The messages are still in the journal, but removing the chat's own item is enough for no
    // chat to be rebuilt.
    put("c/C", std::nullopt);
    EXPECT_EQ(order(), "<none>");
}

TEST_F(SyncChatRecords, panes_are_made_good_when_rebuilt) {
    struct Case {
        const char* what;
        json::value panes;
        std::size_t messages_in_first;
    };
    // One message serves all the cases: whatever panes the record holds, it must turn up in the
    // single pane that comes out.
    message("m1", std::nullopt, 1);
    const Case cases[] = {
        {"null", nullptr, 1},
        {"empty", json::array(), 1},
        {"two", json::array{json::object{{"id", "first"}, {"x", 1}}, json::object{{"id", "second"}}}, 1},
    };
    for (const auto& c : cases) {
        put("c/C", json::object{{"id", "C"}, {"panes", c.panes}, {"fref", nullptr}});
        auto chat = rebuilt();
        ASSERT_TRUE(chat) << c.what;
        const auto& panes = chat->at("panes").as_array();
        ASSERT_EQ(panes.size(), 1u) << c.what;
        EXPECT_EQ(panes[0].at("messages").as_array().size(), c.messages_in_first) << c.what;
        // The array check comes first because `as_array` throws on the null case. With two panes
        // the first is kept with its members, here x = 1, and the second is dropped.
        if (c.panes.is_array() && !c.panes.as_array().empty()) {
            EXPECT_EQ(panes[0].at("id").as_string(), "first") << c.what;
            EXPECT_EQ(panes[0].at("x").as_int64(), 1) << c.what;
        } else {
            // With no pane to keep, one is made up: its id is new on each run, so only the 36
            // characters of a UUID's text are checked, and its pick is the default one.
            EXPECT_EQ(panes[0].at("id").as_string().size(), 36u) << c.what;
            EXPECT_EQ(panes[0].at("pick"), default_pick()) << c.what;
        }
    }
}

TEST_F(SyncChatRecords, a_folder_elsewhere_comes_back_as_folder_away) {
    // The case for a folder of this device needs the id and name that this m_sync really has,
    // since the device id decides whether the path is usable here.
    const auto [me, name] = this_device(*m_sync);
    struct Case {
        const char* what;
        json::value fref;
        std::string folder;       // expected `folder`, or empty
        std::string folder_away;  // expected `folderAway`, or empty
    };
    // Gives the synced folder "known" a name but no place on this device, so its case can show
    // "site" where the unheard-of "other" shows null.
    put("f/known", json::object{{"name", "site"}, {"git", nullptr}, {"full", false}});
    {
        // The inner block lets go of the cfg lock before the cases rebuild chats from the same
        // m_sync.
        auto cfg = m_sync->cfg().lock();
        cfg->places["here"] = Place{.path = "/srv/code", .on = true, .full = true};
    }
    // A folder comes out either as a local path or as `folderAway`, not as both. "here" is placed
    // at /srv/code, so rel "app/web" gives /srv/code/app/web, while "../x" would climb out of the
    // place and is dropped, leaving /srv/code.
    const Case cases[] = {
        {"a synced folder placed here", json::object{{"fid", "here"}, {"rel", "app/web"}}, "/srv/code/app/web", ""},
        {"a rel that is not safe", json::object{{"fid", "here"}, {"rel", "../x"}}, "/srv/code", ""},
        {"a synced folder not placed here", json::object{{"fid", "known"}, {"rel", "a"}}, "",
         R"({"fid":"known","rel":"a","name":"site"})"},
        {"a synced folder this device never heard of", json::object{{"fid", "other"}, {"rel", ""}}, "",
         R"({"fid":"other","rel":"","name":null})"},
        {"a folder of this device", json::object{{"name", "n"}, {"dev", me}, {"dn", name}, {"path", "/home/a/n"}},
         "/home/a/n", ""},
        {"a folder of another device", json::object{{"name", "n"}, {"dev", "them"}, {"dn", "T"}, {"path", "/x/n"}},
         "", R"({"name":"n","dev":"them","dn":"T","path":"/x/n"})"},
    };
    for (const auto& c : cases) {
        // The record holds a `folder` of its own, "stale", which must not come through: the result
        // follows from `fref` alone, and `fref` itself is left out of the chat.
        put("c/C", json::object{{"id", "C"}, {"folder", "stale"}, {"panes", json::array{json::object{}}},
                                {"fref", c.fref}});
        auto chat = rebuilt();
        ASSERT_TRUE(chat) << c.what;
        const auto& object = chat->as_object();
        EXPECT_FALSE(object.contains("fref")) << c.what;
        EXPECT_EQ(object.contains("folder") ? std::string(object.at("folder").as_string()) : "", c.folder) << c.what;
        // Compared as written text, so the order of the members in `folderAway` counts too.
        EXPECT_EQ(object.contains("folderAway") ? write_json(object.at("folderAway")) : "", c.folder_away) << c.what;
    }
}

TEST_F(SyncChatRecords, pictures_travel_by_name_only_from_the_pictures_folder) {
    const fs::path pictures = m_data.path() / "pictures";
    const std::string here = (pictures / "a.png").string();
    struct Case {
        std::string path;
        PictureDirection direction;
        std::string result;
    };
    // Only a file directly inside the pictures folder turns into a name; one in a subfolder, one
    // elsewhere, or the bare folder with a trailing slash stays as it is. Inward, a name with a
    // slash, "..", or nothing after the prefix is not turned into a path, so no name can lead out
    // of the folder.
    const Case cases[] = {
        {here, PictureDirection::Outward, "quorvane-pic:a.png"},
        {(pictures / "sub" / "a.png").string(), PictureDirection::Outward, (pictures / "sub" / "a.png").string()},
        {"/elsewhere/a.png", PictureDirection::Outward, "/elsewhere/a.png"},
        {pictures.string() + "/", PictureDirection::Outward, pictures.string() + "/"},
        {"quorvane-pic:a.png", PictureDirection::Inward, here},
        {"quorvane-pic:sub/a.png", PictureDirection::Inward, "quorvane-pic:sub/a.png"},
        {"quorvane-pic:..", PictureDirection::Inward, "quorvane-pic:.."},
        {"quorvane-pic:", PictureDirection::Inward, "quorvane-pic:"},
        {here, PictureDirection::Inward, here},
    };
    for (const auto& c : cases) {
        // The same text sits under `path` and under `name`, to show that the member's key decides
        // what is rewritten and not the look of the string.
        json::value value = json::array{
            json::object{{"files", json::array{json::object{{"path", c.path}, {"name", c.path}}}}},
            json::object{{"path", json::object{{"path", c.path}}}}};
        rewrite_picture_paths(*m_sync, value, c.direction);
        EXPECT_EQ(value.at(0).at("files").at(0).at("path").as_string(), c.result) << c.path;
        EXPECT_EQ(value.at(0).at("files").at(0).at("name").as_string(), c.path) << c.path;
        EXPECT_EQ(value.at(1).at("path").at("path").as_string(), c.result) << c.path;  // a member object is walked
    }
}

TEST_F(SyncChatRecords, the_record_and_message_form_are_the_stored_shape) {
    // The expected order can be traced: removing `folder` moves `extra` into second place,
    // removing `loading` moves `more` into its place, and removing `more` then moves `panes`
    // there. `fref` is added last.
    json::object page{{"id", "C"},          {"folder", "/f"}, {"title", "T"}, {"loading", true},
                      {"panes", json::array{json::object{{"id", "p"}, {"messages", json::array{1}}, {"x", 2}}}},
                      {"more", 1},          {"extra", "kept"}};
    // Removed members give their place to the last one, as a stored record's removal does.
    EXPECT_EQ(write_json(chat_record(page, "F")),
              R"({"id":"C","extra":"kept","title":"T","panes":[{"id":"p","x":2}],"fref":"F"})");
    // A chat without panes gets a null `panes`, added after `fref`.
    EXPECT_EQ(write_json(chat_record(json::object{{"id", "C"}}, nullptr)), R"({"id":"C","fref":null,"panes":null})");

    const fs::path pictures = m_data.path() / "pictures";
    json::value message = json::object{{"role", "user"},
                                       {"files", json::array{json::object{{"path", (pictures / "p.png").string()}}}},
                                       {"path", (pictures / "q.png").string()}};
    json::value form = message_form(message, "m9", pictures);
    EXPECT_EQ(write_json(form),
              R"({"role":"user","files":[{"path":"quorvane-pic:p.png"}],"path":"quorvane-pic:q.png","id":"m9"})");
    // The page's message has no id and full picture paths, yet it matches: the comparison allows
    // for the id and the path change that message_form would apply.
    EXPECT_TRUE(message_form_matches(form, message, "m9", pictures));
    EXPECT_FALSE(message_form_matches(form, message, "m8", pictures));
    json::value with_id = message;
    // The id handed in replaces the message's own, so "old" does not stand in the way of a match.
    with_id.as_object()["id"] = "old";
    EXPECT_TRUE(message_form_matches(message_form(with_id, "m9", pictures), with_id, "m9", pictures));
    json::value moved = message;
    moved.as_object()["files"].as_array()[0].as_object()["path"] = "/else/p.png";
    EXPECT_FALSE(message_form_matches(form, moved, "m9", pictures));
}

TEST_F(SyncChatRecords, values_compare_as_the_text_they_are_written_as) {
    struct Case {
        json::value a;
        json::value b;
        bool same;
    };
    // The written text decides, not the number's type or bits: 5 and unsigned 5 are both written
    // "5", while -1 and 18446744073709551615 share their 64 bits but not their text. Members in
    // another order make another text.
    const Case cases[] = {
        {5, std::uint64_t(5), true},
        {-1, std::uint64_t(18446744073709551615ull), false},
        {1, 1.0, false},
        {0.0, -0.0, false},
        {0.1 + 0.2, 0.30000000000000004, true},
        {std::numeric_limits<double>::infinity(), nullptr, true},
        {json::object{{"a", 1}, {"b", 2}}, json::object{{"b", 2}, {"a", 1}}, false},
        {json::object{{"a", 1}, {"b", 2}}, json::object{{"a", 1}, {"b", 2}}, true},
        {json::array{1, "x"}, json::array{1, "x"}, true},
        {json::array{1, "x"}, json::array{1, "y"}, false},
        {"x", json::array{"x"}, false},
        {true, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_json_text(c.a, c.b), c.same) << write_json(c.a) << " " << write_json(c.b);
        // Ties the table to write_json itself, so an expected value that does not agree with the
        // written text fails as well.
        EXPECT_EQ(same_json_text(c.a, c.b), write_json(c.a) == write_json(c.b)) << write_json(c.a);
    }
}

TEST_F(SyncChatRecords, chats_with_several_panes_become_one_chat_per_pane) {
    // Gives the model "gpt-x" a display name for the titles below. "opus" has no entry, so its
    // title shows the model id instead.
    ASSERT_TRUE(save_store_file(m_data.path(), "models",
                                json::array{json::object{{"id", "codex"},
                                                         {"models", json::array{json::object{{"id", "gpt-x"},
                                                                                             {"name", "GPT"}}}}}}));
    Store store(m_data.path());
    auto pane = [](json::value pick, bool messages) {
        json::object p{{"pick", std::move(pick)}};
        if (messages) p["messages"] = json::array{json::object{{"text", "m"}}};
        return json::value(std::move(p));
    };
    json::value claude_pick = json::object{{"kind", "claude"}, {"model", "opus"}};
    json::value codex_pick = json::object{{"kind", "codex"}, {"model", "gpt-x"}};
    // Five chats become seven. In "mixed" the first pane has no messages and is dropped, and the
    // two left make two chats; the lone pane of "nomsg" is kept although it has none.
    json::array list{
        json::object{{"id", "plan"}, {"title", "Plan"}, {"panes", json::array{pane(claude_pick, true), pane(codex_pick, true)}}},
        json::object{{"id", "one"}, {"panes", json::array{pane(claude_pick, true)}}},
        json::object{{"id", "bare"}},
        json::object{{"id", "nomsg"}, {"panes", json::array{pane(claude_pick, false)}}},
        json::object{{"id", "mixed"}, {"panes", json::array{pane(json::object{{"kind", "auto"}}, false),
                                                              pane(json::object{{"kind", "gemini"}}, true),
                                                              pane(json::object{{"kind", "auto"}}, true)}}},
    };
    SplitChats split = split_multi_pane_chats(list, store);
    EXPECT_TRUE(split.changed);
    std::vector<std::string> shown;
    for (const auto& c : split.chats) {
        const auto& o = c.as_object();
        std::string id(o.at("id").as_string());
        // The first chat of a split keeps the old id and the others get a new one on each run, so
        // a 36-character id is shown as a fixed word.
        if (id.size() == 36) id = "<new>";
        shown.push_back(id + "|" + (o.contains("title") ? std::string(o.at("title").as_string()) : "-") + "|" +
                        (o.at("panes").is_array() ? std::to_string(o.at("panes").as_array().size()) : "null"));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"plan|Plan (opus)|1", "<new>|Plan (GPT)|1", "one|-|1", "bare|-|null",
                                               "nomsg|-|1", "mixed|New chat (AI)|1", "<new>|New chat (Auto)|1"}));
    // Index 4 is "nomsg", because the split of "plan" moved it one place down. Its pane came
    // without `messages` and now has an empty list.
    EXPECT_TRUE(split.chats[4].at("panes").at(0).at("messages").as_array().empty());
    EXPECT_EQ(split.chats[0].at("panes").at(0).at("pick"), claude_pick);

    // A chat that already has one pane with messages needs nothing done, and input that is not an
    // array gives no chats.
    SplitChats unchanged = split_multi_pane_chats(json::array{list[1]}, store);
    EXPECT_FALSE(unchanged.changed);
    EXPECT_TRUE(split_multi_pane_chats(json::object{}, store).chats.empty());
}

}  // namespace
}  // namespace qv
