// The chat-list save that passes over the chats the page sent unchanged,
// run beside the save that compared every chat and message, on the same
// saves: the journal, chats.json and the `synced` payloads must not differ.
#include "sync/chat_items.h"

#include "old_chat_list_road.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "sync/chat_records.h"
#include "sync/journal_file.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "sync_fixture.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOther = "22222222-2222-4222-8222-222222222222";

// A chat of one pane; messages are "id=text" or "=text" for one without an id.
json::object chat(std::string id, std::vector<std::string> messages, std::string title = "T") {
    json::array list;
    for (const auto& m : messages) {
        auto equals = m.find('=');
        json::object message{{"role", "user"}, {"text", m.substr(equals + 1)}};
        if (equals > 0) message["id"] = m.substr(0, equals);
        list.push_back(std::move(message));
    }
    return json::object{{"id", std::move(id)},
                        {"title", std::move(title)},
                        {"panes", json::array{json::object{{"id", "p"}, {"messages", std::move(list)}}}}};
}

json::object with(json::object chat, std::string_view key, json::value value) {
    chat[key] = std::move(value);
    return chat;
}

// Every item in key order, with the clock's readings left out: `at`, and
// the millisecond part of `made`, which differ between two runs of one save.
std::string journal_text(const Index& journal) {
    std::string out = "seq " + std::to_string(journal.seq()) + "\n";
    for (const auto& [key, stored] : journal.items()) {
        Item item = stored;
        item.at = 0;
        item.made %= 1000;
        out += key + " ";
        append_item_json(out, item);
        out += "\n";
    }
    for (const auto& key : journal.unsaved()) out += "unsaved " + key + "\n";
    return out;
}

class ChatListRoads : public ::testing::Test {
protected:
    ChatListRoads() : m_old(testing::make_sync(m_old_data.path())) {
        for (Sync* sync : both()) {
            auto cfg = sync->cfg().lock();
            cfg->id = "00000000-0000-4000-8000-000000000001";
            cfg->name = "Desk";
        }
    }

    Sync& now() { return *m_fixture.app().state<Sync>(); }
    std::vector<Sync*> both() { return {&now(), m_old.get()}; }

    // One save given to both roads, each in a millisecond of its own, so
    // that the creation stamps of the two runs keep the same order.
    void save(const json::value& chats) {
        wait_for_next_millisecond();
        auto saved = sync_chat_list(now(), chats);
        auto old_saved = m_road.save(*m_old, chats);
        ASSERT_EQ(saved.has_value(), old_saved.has_value());
        if (!saved) {
            EXPECT_EQ(saved.error(), old_saved.error());
            expect_same_state();
            return;
        }
        if (*old_saved) m_old_synced.push_back(write_json(**old_saved));
        expect_same_state();
    }

    // An item recorded by a paired computer, in both journals.
    void receive(const std::string& key, std::optional<json::value> v, std::int64_t made = 0) {
        for (Sync* sync : both()) {
            Item item;
            item.at = 1;
            item.dev = std::string(kOther);
            item.by = std::string(kOther);
            item.v = v;
            item.h = v ? short_hash(write_json(*v)) : "";
            item.gone = !v;
            item.made = made;
            auto journal = sync->index().lock();
            record_received(*journal, key, std::move(item));
        }
    }

    // The key given to the page as a load does it.
    void give_page(const std::string& key) {
        for (Sync* sync : both()) sync->known_keys().lock()->insert(key);
    }

    void change_cfg(const std::function<void(Cfg&)>& change) {
        for (Sync* sync : both()) change(*sync->cfg().lock());
    }

    void expect_same_state() {
        auto chats_json = [](Sync& sync) {
            auto bytes = read_file_string(sync.store().folder() / "chats.json");
            return bytes && *bytes ? **bytes : std::string("<none>");
        };
        EXPECT_EQ(chats_json(now()), chats_json(*m_old));
        EXPECT_EQ(journal_text(*now().index().lock()), journal_text(*m_old->index().lock()));
        std::vector<std::string> synced;
        for (const auto& e : m_fixture.emitted("synced")) synced.push_back(write_json(e.payload));
        EXPECT_EQ(synced, m_old_synced);
    }

    void expect_same_files() {
        EXPECT_EQ(journal_text(load_index(now().data_dir())), journal_text(load_index(m_old->data_dir())));
        auto mark = [](Sync& sync) { return read_file_string(sync.data_dir() / "sync" / "chats-seq.json").value(); };
        EXPECT_EQ(mark(now()), mark(*m_old));
    }

    static void wait_for_next_millisecond() {
        const std::int64_t start = unix_millis_now();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (unix_millis_now() <= start)
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the clock did not move on";
    }

    testing::AppFixture m_fixture;
    testing::TempDir m_old_data;
    std::shared_ptr<Sync> m_old;
    testing::OldChatListRoad m_road;
    std::vector<std::string> m_old_synced;
};

// Each step is saved twice or more, so that a chat passed over after its
// first save shows whatever it then fails to record.
TEST_F(ChatListRoads, both_roads_record_and_write_the_same_for_the_same_saves) {
    const json::object a = chat("A", {"m1=one", "m2=two"});
    const json::object b = chat("B", {"n1=kept"});
    const json::object c = with(chat("C", {"k1=folder"}), "folder", "/work/p/q");
    struct Step {
        std::string label;
        std::function<void()> before;
        json::array chats;
    };
    const std::vector<Step> steps = {
        {"first save", {}, {a, b, c}},
        {"a message changes", {}, {chat("A", {"m1=one", "m2=changed"}), b, c}},
        {"a chat is deleted", {}, {chat("A", {"m1=one", "m2=changed"}), c}},
        {"the deletion is undone", {}, {chat("A", {"m1=one", "m2=changed"}), b, c}},
        {"a message is deleted", {}, {chat("A", {"m1=one"}), b, c}},
        {"a message arrives from elsewhere", [&] { receive("m/A/x1", json::object{{"id", "x1"}, {"text", "far"}}, 5); },
         {chat("A", {"m1=one"}), b, c}},
        {"the page is given it and leaves it out", [&] { give_page("m/A/x1"); }, {chat("A", {"m1=one"}), b, c}},
        {"a chat arrives from elsewhere",
         [&] { receive("c/Z", chat_record(chat("Z", {}), nullptr)); },
         {chat("A", {"m1=one"}), b, c}},
        {"the page sends it back", {}, {chat("Z", {}), chat("A", {"m1=one"}), b, c}},
        {"messages without ids", {}, {chat("D", {"=hello", "=hello", "=other"}), b, c}},
        {"one id for two messages", {}, {chat("E", {"e1=first", "e1=second"}), b, c}},
        {"one id for two chats", {}, {chat("A", {"m1=one"}, "First"), b, chat("A", {"m1=one"}, "Second"), c}},
        {"a chat id holds a slash", {}, {chat("a", {"q1=top"}), chat("a/b", {"r1=below"}), b}},
        {"the chat below it changes", {}, {chat("a", {"q1=top"}), chat("a/b", {"r1=changed"}), b}},
        {"the chat below it goes", {}, {chat("a", {"q1=top"}), b}},
        {"the device is renamed", [&] { change_cfg([](Cfg& cfg) { cfg.name = "Laptop"; }); }, {a, b, c}},
        {"a synced folder holds the chat's folder",
         [&] { change_cfg([](Cfg& cfg) { cfg.places["f1"] = Place{.path = "/work/p", .on = true}; }); },
         {a, b, c}},
        {"the chat record changes elsewhere",
         [&] { receive("c/B", chat_record(chat("B", {}, "Theirs"), nullptr)); },
         {a, b, c}},
        {"another computer's copy with a status of its own",
         [&] { receive("m/A/m1", json::object{{"id", "m1"}, {"text", "theirs"}, {"status", "done"}}); },
         {chat("A", {"m1=mine", "m2=two"}), b, c}},
        {"a chat is removed elsewhere while the page still sends it", [&] { receive("c/B", std::nullopt); },
         {a, b, c}},
        {"a chat is removed elsewhere and the page sends a new one in its place",
         [&] { receive("c/C", std::nullopt); },
         {a, b, chat("N", {"o1=new"})}},
        {"what is not a chat", {}, {json::value(7), json::object{{"title", "no id"}}, b, json::value(nullptr)}},
        {"everything is deleted", {}, {}},
        {"everything comes back", {}, {a, b, c}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        if (step.before) step.before();
        for (int round = 0; round < 3; ++round) {
            save(step.chats);
            if (HasFatalFailure()) return;
        }
    }
    expect_same_files();
}

TEST_F(ChatListRoads, both_roads_fail_alike_and_a_failed_save_is_made_good_alike) {
    save(json::object{{"chats", json::array()}});
    const json::array list{chat("A", {"m1=one"}), chat("B", {"n1=two"})};
    save(list);
    for (Sync* sync : both()) {
        fs::remove(sync->store().folder() / "chats.json");
        fs::create_directories(sync->store().folder() / "chats.json" / "blocker");
    }
    const json::array changed{chat("A", {"m1=changed"}), chat("B", {"n1=two"})};
    save(changed);
    save(changed);
    for (Sync* sync : both()) fs::remove_all(sync->store().folder() / "chats.json");
    save(changed);
    save(changed);
    expect_same_files();
}

// Every kind of value the JSON reader makes, as chat members and message
// members: chats whose values differ in any way, 1 from 1.0 or 5 from 5u
// included, are saved as changed by both roads or by neither.
TEST_F(ChatListRoads, values_of_every_kind_are_told_apart_alike) {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(fs::path(QUORVANE_FUZZ_CORPUS) / "json"))
        inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    std::vector<json::value> values;
    for (const auto& input : inputs)
        if (auto value = parse_json(testing::read_text(input))) values.push_back(std::move(*value));
    values.push_back(json::value(1));
    values.push_back(json::value(1.0));
    values.push_back(json::value(5u));
    values.push_back(json::value(-0.0));
    values.push_back(json::value(0.0));
    ASSERT_GT(values.size(), 100u);
    auto list_shifted_by = [&](std::size_t shift) {
        json::array list;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const json::value& value = values[(i + shift) % values.size()];
            json::object one = chat("j" + std::to_string(i), {"x=text"});
            one["extra"] = value;
            one["panes"].as_array()[0].as_object()["messages"].as_array()[0].as_object()["data"] = value;
            list.push_back(std::move(one));
        }
        return list;
    };
    for (std::size_t shift : {0, 0, 1, 1, 0}) {
        save(list_shifted_by(shift));
        if (HasFatalFailure()) return;
    }
    expect_same_files();
}

// Texts of every length up to a few hash steps, each changed in one byte
// at a different place from one save to the next (first, last, between):
// both roads save each change.
TEST_F(ChatListRoads, texts_that_differ_in_one_byte_are_told_apart_alike) {
    constexpr std::size_t kLongest = 72;
    auto list_with_change_at = [&](std::size_t round) {
        json::array list;
        for (std::size_t length = 0; length <= kLongest; ++length) {
            std::string text(length, 'x');
            if (round > 0 && length > 0) text[(round * 7 + length) % length] = static_cast<char>('a' + round);
            list.push_back(chat("t" + std::to_string(length), {"x=" + text}, text));
        }
        return list;
    };
    for (std::size_t round : {0, 0, 1, 1, 2, 3, 0}) {
        save(list_with_change_at(round));
        if (HasFatalFailure()) return;
    }
    expect_same_files();
}

}  // namespace
}  // namespace qv
