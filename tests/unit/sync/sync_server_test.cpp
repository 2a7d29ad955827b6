/*
 * Checks how a device answers the sync requests of a paired computer, calling the route directly
 * instead of going through a network connection. SyncServer holds a sync state with two paired
 * peers; its ask methods pass a request name, headers and a body to sync_route, run it to its end
 * and hand back the response. A test first fills the journal, the busy set or the peer list and
 * then compares status, body or page. Whoever fills the journal must give up its lock before
 * asking, because the answers are read from that same journal. The last two tests call
 * emit_sync_busy and json_answer without a server.
 */
#include "sync/sync_server.h"

#include "support/run_task.h"
#include "sync/sync.h"
#include "sync_fixture.h"
#include "util/hash.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

using testing::TempDir;

const std::string kToken(40, 't');
const std::string kBrowserToken(40, 'b');

Peer computer(std::string id, std::string name, std::string token, bool may_sync = true) {
    Peer peer;
    peer.id = std::move(id);
    peer.name = std::move(name);
    peer.kind = "computer";
    // The peer record holds the hex SHA-256 digest, so a request's token has to be hashed before
    // it can be compared.
    peer.inh = sha256_hex(token);
    peer.may.sync = may_sync;
    return peer;
}

// An answering device whose first peer is Studio, a computer, and whose second is Phone, a
// browser. Tests rely on that order when they read peers[0].
class SyncServer {
public:
    explicit SyncServer(bool may_sync = true) {
        Cfg cfg;
        cfg.peers.push_back(computer("mac-id", "Studio", kToken, may_sync));
        Peer browser = computer("phone-id", "Phone", kBrowserToken);
        // The helper makes a computer that may sync. Changing just the kind gives a peer with a
        // known token and sync allowed, so its 401 can come from nothing but being a browser.
        browser.kind = "browser";
        cfg.peers.push_back(browser);
        // make_sync fills in the id and name left blank here, which is where "Desk" and the id in
        // the expected answers come from.
        sync = testing::make_sync(data.path(), std::move(cfg));
    }

    ServedResponse ask_as(std::string what, std::optional<std::string> authorization, std::string body = "{}") {
        RequestHeaders headers;
        // Without a value the header is left out altogether, which is a different request from one
        // with a wrong value.
        if (authorization) headers.set(http::field::authorization, *authorization);
        auto answer = testing::run_task(runtime, sync_route(runtime, *sync, std::move(what), std::move(headers),
                                                            std::move(body)));
        return answer ? std::move(*answer) : ServedResponse{};
    }
    ServedResponse ask(std::string what, std::string body = "{}") {
        return ask_as(std::move(what), "Bearer " + kToken, std::move(body));
    }
    // EXPECT_EQ does not end the test: after a wrong status the body is still parsed, and text
    // that is not JSON comes back as a null value.
    json::value ask_json(std::string what, std::string body = "{}") {
        auto answer = ask(std::move(what), std::move(body));
        EXPECT_EQ(answer.status, http::status::ok) << answer.body;
        auto value = parse_json(answer.body);
        return value ? *value : json::value();
    }

    // Items whose final numbers are 3 (s/c), 7 (s/d), 9 (s/b) and 12 (s/a).
    void fill_journal() {
        auto journal = sync->index().lock();
        // Each recording takes the next number and moves its key there, so twelve recordings leave
        // four items. For example s/b is recorded as 2, 5 and 9 and is found at 9 alone.
        for (const char* key : {"s/a", "s/b", "s/c", "s/a", "s/b", "s/a", "s/d", "s/a", "s/b", "s/a", "s/a", "s/a"}) {
            Item item;
            item.at = 1;
            item.dev = "other";
            item.h = key;
            item.v = json::value(key);
            record_received(*journal, key, item);
        }
    }

    // Declared before the sync state so that it is destroyed after it: the folder has to outlive
    // the store built over it.
    TempDir data;
    Runtime runtime;
    std::shared_ptr<Sync> sync;
};

TEST(SyncRounds, requests_without_a_paired_computers_token_are_not_paired) {
    SyncServer server;
    struct Case {
        std::optional<std::string> authorization;
        unsigned status;
    };
    // The match is exact in the case of the scheme, the single space and the token down to its
    // last byte. The last row is the one that meets all of it.
    const Case cases[] = {
        {std::nullopt, 401},
        {"bearer " + kToken, 401},         // the word in lower case
        {"Bearer  " + kToken, 401},        // two spaces: the token starts with one
        {"Bearer " + kBrowserToken, 401},  // a paired browser
        {"Bearer " + std::string(40, 'x'), 401},
        {"Bearer " + kToken + "\x01", 401},
        {"Bearer " + kToken, 200},
    };
    for (const auto& c : cases) {
        const auto answer = server.ask_as("hello", c.authorization);
        EXPECT_EQ(static_cast<unsigned>(answer.status), c.status) << c.authorization.value_or("(none)");
        if (c.status == 401) {
            // A missing header, an unknown token and a browser's token share one body, so the
            // caller is not told which of them it was.
            EXPECT_EQ(answer.body, R"({"error":"Not paired"})");
        }
        EXPECT_EQ(answer.headers[http::field::content_type], "application/json");
    }
}

TEST(SyncRounds, a_computer_with_sync_off_is_told_so_whatever_it_asks_and_unknown_requests_are_no_such_thing) {
    SyncServer off(false);
    // "status" is not a known request, yet it gets 403 here and 404 below: permission is checked
    // before the name is looked up.
    for (const char* what : {"hello", "changes", "file", "poke", "status"}) {
        const auto answer = off.ask(what);
        EXPECT_EQ(answer.status, http::status::forbidden) << what;
        EXPECT_EQ(answer.body, R"({"error":"Sync with Studio is turned off on Desk."})") << what;
    }
    SyncServer on;
    // Names are matched by case, so "Hello" is not "hello", and an empty name counts as unknown.
    for (const char* what : {"status", "Hello", ""}) {
        const auto answer = on.ask(what);
        EXPECT_EQ(answer.status, http::status::not_found) << what;
        EXPECT_EQ(answer.body, R"({"error":"No such thing"})") << what;
    }
    EXPECT_EQ(on.ask("poke").body, "{}");
}

TEST(SyncRounds, hello_tells_who_answers_what_is_busy_and_how_much_waits_for_the_caller) {
    SyncServer server;
    server.fill_journal();
    server.sync->busy_here().lock()->insert("chat-1");
    {
        // The inner block releases the journal before the requests below, which have to count its
        // items.
        auto journal = server.sync->index().lock();
        Item own;
        own.at = 1;
        own.dev = "mac-id";  // made by the caller itself: not waiting for it
        record_received(*journal, "s/mine", own);
    }
    struct Case {
        std::string body;
        std::uint64_t waiting;
    };
    // Waiting counts the items numbered above `since` that the caller did not make. With numbers
    // 3, 7, 9 and 12, a `since` of 5 leaves three; s/mine comes after them as 13 and is never
    // counted. A body that is not an object, or a `since` that is negative, fractional or text,
    // counts from 0 and gives four.
    const Case cases[] = {
        {"{}", 4}, {"not json", 4}, {"[1]", 4}, {R"({"since":5})", 3}, {R"({"since":9})", 1},
        {R"({"since":12})", 0}, {R"({"since":-1})", 4}, {R"({"since":2.5})", 4}, {R"({"since":"9"})", 4},
    };
    for (const auto& c : cases) {
        const auto said = server.ask_json("hello", c.body);
        EXPECT_EQ(write_json(said), R"({"id":"00000000-0000-4000-8000-000000000001","name":"Desk","busy":["chat-1"],)"
                                    R"("waiting":)" + std::to_string(c.waiting) + "}")
            << c.body;
    }
}

TEST(SyncRounds, changes_pages_the_journal_in_order_of_its_numbers) {
    SyncServer server;
    server.fill_journal();
    struct Case {
        std::string body;
        std::vector<std::string> keys;
        std::uint64_t next;
        bool more;
    };
    // A limit of 0 is raised to one item, while a negative, fractional or text limit is ignored
    // like a missing one. The first row skips 3, takes 7 and 9, and reports more because 12 is
    // left.
    const Case cases[] = {
        {R"({"since":5,"limit":2})", {"s/d", "s/b"}, 9, true},
        {R"({"since":9,"limit":2})", {"s/a"}, 12, false},
        {R"({"since":12,"limit":2})", {}, 12, false},
        {R"({"since":40})", {}, 40, false},
        {R"({"limit":0})", {"s/c"}, 3, true},
        {R"({"limit":-1})", {"s/c", "s/d", "s/b", "s/a"}, 12, false},
        {R"({"limit":2.5})", {"s/c", "s/d", "s/b", "s/a"}, 12, false},
        {R"({"limit":"2"})", {"s/c", "s/d", "s/b", "s/a"}, 12, false},
        {"garbage", {"s/c", "s/d", "s/b", "s/a"}, 12, false},
    };
    for (const auto& c : cases) {
        const auto said = server.ask_json("changes", c.body);
        std::vector<std::string> keys;
        for (const auto& wire : said.at("items").as_array()) keys.emplace_back(wire.at("k").as_string());
        EXPECT_EQ(keys, c.keys) << c.body;
        // `next` is the number of the last item sent. An empty page repeats the caller's own
        // `since`, even 40, which lies past the end of the journal.
        EXPECT_EQ(said.at("next").to_number<std::uint64_t>(), c.next) << c.body;
        EXPECT_EQ(said.at("more").as_bool(), c.more) << c.body;
    }
    // The caller's `sent` follows what it asked from.
    server.ask("changes", R"({"since":7})");
    // The page asked for from 7 ends at 12, but what is stored is the 7.
    EXPECT_EQ(server.sync->cfg().lock()->peers[0].sent, 7u);
}

TEST(SyncRounds, a_page_holds_at_most_a_thousand_items) {
    SyncServer server;
    {
        auto journal = server.sync->index().lock();
        // Distinct keys get the numbers 1 to 1001, one more than a page holds, so the page ends at
        // 1000 with a single item left over.
        for (int i = 0; i < 1001; ++i) {
            Item item;
            item.at = 1;
            item.dev = "other";
            record_received(*journal, "s/k" + std::to_string(i), item);
        }
    }
    const auto said = server.ask_json("changes", R"({"limit":5000})");
    EXPECT_EQ(said.at("items").as_array().size(), 1000u);
    EXPECT_EQ(said.at("next").to_number<std::uint64_t>(), 1000u);
    EXPECT_TRUE(said.at("more").as_bool());
}

TEST(SyncRounds, a_hello_changes_the_busy_map_only_when_it_differs) {
    TempDir data;
    auto sync = testing::make_sync(data.path());
    Peer mac = computer("mac-id", "Studio", kToken);
    sync->busy_there().lock()->emplace("chat-elsewhere", std::pair<std::string, std::string>("pc-id", "Tower"));
    // The number 5 is no chat id and is skipped; the strings on both sides of it are still taken.
    json::array busy{"chat-1", 5, "chat-2"};
    emit_sync_busy(*sync, mac, &busy);
    using Map = std::map<std::string, std::pair<std::string, std::string>>;
    const Map both{{"chat-1", {"mac-id", "Studio"}}, {"chat-2", {"mac-id", "Studio"}}, {"chat-elsewhere", {"pc-id", "Tower"}}};
    EXPECT_EQ(*sync->busy_there().lock(), both);
    // A new list replaces this computer's earlier entries, so chat-1 goes. What another computer
    // reported stays, which makes two entries.
    json::array fewer{"chat-2"};
    emit_sync_busy(*sync, mac, &fewer);
    EXPECT_EQ(sync->busy_there().lock()->size(), 2u);
    emit_sync_busy(*sync, mac, nullptr);  // the hello failed
    EXPECT_EQ(*sync->busy_there().lock(), (Map{{"chat-elsewhere", {"pc-id", "Tower"}}}));
}

TEST(SyncRounds, json_answers_keep_their_status_only_in_range) {
    // 99 and 1000 lie just outside the three-digit statuses and become 200, while 999 is kept
    // although it is no standard status.
    for (const auto& [given, sent] : std::vector<std::pair<unsigned, unsigned>>{{403, 403}, {99, 200}, {1000, 200}, {999, 999}}) {
        const auto answer = json_answer(given, json::object{{"a", 1}});
        EXPECT_EQ(static_cast<unsigned>(answer.status), sent);
        EXPECT_EQ(answer.body, R"({"a":1})");
    }
}

}  // namespace
}  // namespace qv
