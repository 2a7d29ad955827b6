/*
 * Runs sync rounds against a scripted HTTP server on the loopback interface, then checks three
 * things: which requests arrived, what the peer record says afterwards, and what reached the disk.
 * A test scripts answers per request path on the fake peer, starts a round with a copy of the
 * stored peer, and reads back the fresh record and the list of requests. The fake server and the
 * round share the `Sync` state through its locks, so a scripted answer may change that state while
 * a round is waiting for it. Answers have to be scripted before the round starts, since a path
 * without a script gets a 404. Later tests block files with folders, or copy the data folder after
 * each write, to see what a failed or interrupted round leaves behind.
 */
#include "sync/rounds.h"

#include "remote/own_namespaces.h"
#include "support/app_fixture.h"
#include "remote/tailscale.h"
#include "support/run_task.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "sync/transfer.h"
#include "sync/wire_items.h"
#include "sync/chat_items.h"
#include "sync_fixture.h"
#include "util/hash.h"
#include "util/http_server.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kPeerAddress = "100.100.0.2";
const std::string kOutToken(40, 'o');

// A fatal assertion needs a function that returns void, so a constructor such as that of `Rounds`
// cannot hold one itself. A failure leaves this helper and marks the test failed, but the caller
// goes on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(SyncRounds, peer_http_address_adds_the_device_servers_port_where_the_address_has_none) {
    struct Case {
        const char* address;
        const char* url;
    };
    // A colon counts as a port separator only if a usable port follows it. 65536 is one past the
    // largest port, so "studio:65536" is taken whole as a host, put in brackets and given 8797. A
    // bare IPv6 address is ambiguous, so in "fd7a::1:9000" the 9000 stays part of the address;
    // brackets are needed to give it a port. Repeated schemes, outer spaces and trailing slashes
    // are dropped.
    const Case cases[] = {
        {"studio", "http://studio:8797/sync/hello"},
        {"100.101.1.2:9000", "http://100.101.1.2:9000/sync/hello"},
        {"  http://http://studio//  ", "http://studio:8797/sync/hello"},
        {"studio:+80", "http://studio:+80/sync/hello"},
        {"studio:65536", "http://[studio:65536]:8797/sync/hello"},
        {"studio:", "http://[studio:]:8797/sync/hello"},
        {"fd7a::1", "http://[fd7a::1]:8797/sync/hello"},
        {"fd7a::1:9000", "http://[fd7a::1:9000]:8797/sync/hello"},
        {"[fd7a::1]:9000", "http://[fd7a::1]:9000/sync/hello"},
        {"[fd7a::1]", "http://[fd7a::1]:8797/sync/hello"},
        {" http://[fd7a::1]/ ", "http://[fd7a::1]:8797/sync/hello"},
        {"a::9000", "http://[a::9000]:8797/sync/hello"},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_http_address(c.address, "/sync/hello"), c.url) << c.address;
}

TEST(SyncRounds, the_sync_task_runs_rounds_only_while_the_device_server_serves) {
    testing::AppFixture fixture;
    auto sync = fixture.app().state<Sync>();
    ASSERT_TRUE(sync);
    // Turns the payloads of the "sync" events so far into JSON text, so that they can be counted
    // while waiting and compared as strings afterwards.
    auto sync_events = [&] {
        std::vector<std::string> seen;
        for (const auto& e : fixture.emitted("sync")) seen.push_back(write_json(e.payload));
        return seen;
    };
    // Not serving: a wake-up looks, and nothing runs.
    sync->wake().signal();
    // That nothing happens cannot be waited for, so the test allows a fixed 300 ms in which a
    // wrongly started round would announce itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(sync_events().empty());
    // Serving with no paired computers: a round still gathers and is announced.
    sync->serving = true;
    sync->wake().signal();
    // A round announces itself twice, at its start and at its end. The loop stops at the second
    // event, and the 20 seconds only bound a run in which none comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sync_events().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sync->serving = false;
    const auto seen = sync_events();
    // Fatal, because the two lines below index the first two events.
    ASSERT_GE(seen.size(), 2u) << "no round was announced";
    EXPECT_EQ(seen[0], R"({"running":true})");
    EXPECT_EQ(seen[1], R"({"running":false})");
    EXPECT_FALSE(sync->again);  // the round took the force flag
}

// A paired computer that answers as the script says and notes what it was asked.
class FakePeer {
public:
    // One request as it arrived: the path without its "/sync/" prefix, the Authorization header,
    // and the parsed body, which is null if the body was not JSON.
    struct Asked {
        std::string what;
        std::string authorization;
        json::value body;
    };
    using Answer = std::function<ServedResponse(const json::value& body)>;

    // The handler keeps `this`, so the object must stay where it is while the server runs. If the
    // server does not start, the test is marked failed and `m_server` stays null, which the other
    // methods check for.
    explicit FakePeer(Runtime& runtime, std::string address = kPeerAddress) : m_address(std::move(address)) {
        HttpServerOptions options;
        options.address = m_address;
        auto started = HttpServer::start(runtime, options, [this](ServedRequest request) -> asio::awaitable<ServedResponse> {
            co_return answer(std::move(request));
        });
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (started) m_server = *started;
    }
    // The handler uses the script and the request list, so the server is stopped before those
    // members are destroyed.
    ~FakePeer() {
        if (m_server) m_server->stop();
    }

    // The options name no port, so the port is read from the running server. Without a server it
    // is 0.
    std::string address() const { return m_address + ":" + std::to_string(m_server ? m_server->port() : 0); }
    // The next answers to `what`, in order; the last one stays.
    void script(const std::string& what, std::vector<Answer> answers) {
        // Replaces whatever was still queued for this path, including an answer that was staying.
        std::lock_guard guard(m_lock);
        m_script[what] = std::deque<Answer>(answers.begin(), answers.end());
    }
    std::vector<Asked> asked() {
        // Returns a copy taken under the lock, so a test can walk through it while requests still
        // arrive.
        std::lock_guard guard(m_lock);
        return m_asked;
    }

private:
    // Notes the request before looking for an answer, so requests that end in the 404 are in
    // `asked()` too. This is how a test can show that something was not asked for.
    ServedResponse answer(ServedRequest request) {
        const std::string target(request.target());
        // "/sync/" has six characters, so "/sync/hello" becomes "hello". Any other target is kept
        // whole and would stand out in the list.
        const std::string what = target.starts_with("/sync/") ? target.substr(6) : target;
        auto body = parse_json(request.body());
        Answer chosen;
        {
            std::lock_guard guard(m_lock);
            m_asked.push_back(Asked{what, std::string(request[http::field::authorization]),
                                    body ? *body : json::value()});
            // Looking up an unscripted path creates an empty queue, which leads to the 404 below.
            auto& queue = m_script[what];
            if (queue.empty()) return plain_response(http::status::not_found, R"({"error":"Not here"})");
            chosen = queue.front();
            // The last answer is never removed. With the script {A, B} the first request gets A,
            // and the second and third both get B.
            if (queue.size() > 1) queue.pop_front();
        }
        return chosen(m_asked.back().body);
    }

    std::string m_address;
    std::shared_ptr<HttpServer> m_server;
    std::mutex m_lock;
    std::map<std::string, std::deque<Answer>> m_script;
    std::vector<Asked> m_asked;
};

// Builds an answer that ignores the request body. Status and text are captured by value because
// the answer is called long after this function has returned.
FakePeer::Answer json_reply(unsigned status, std::string text) {
    return [status, text](const json::value&) {
        ServedResponse answer;
        answer.status = static_cast<http::status>(status);
        answer.headers.set(http::field::content_type, "application/json");
        answer.body = text;
        return answer;
    };
}

// Like `json_reply`, but with a free content type, or no such header if it is empty. A 302 also
// gets a Location, so a client that followed redirects would show up as a second request.
FakePeer::Answer other_reply(unsigned status, std::string content_type, std::string text) {
    return [status, content_type, text](const json::value&) {
        ServedResponse answer;
        answer.status = static_cast<http::status>(status);
        if (!content_type.empty()) answer.headers.set(http::field::content_type, content_type);
        if (status == 302) answer.headers.set(http::field::location, "/elsewhere");
        answer.body = text;
        return answer;
    };
}

const std::string kHello = R"({"id":"mac-id","name":"Studio","busy":[],"waiting":0})";

// A page with one change whose key and seq number both come from `next`: page(3, true) holds the
// item "f/3" with seq 3, names 3 as the next cursor and asks for more. On a last page "more" is
// left out instead of being false.
std::string page(std::uint64_t next, bool more) {
    return R"({"items":[{"k":"f/)" + std::to_string(next) + R"(","it":{"at":1,"dev":"mac-id","seq":)" +
           std::to_string(next) + R"(,"h":"x"}}],"next":)" + std::to_string(next) + (more ? R"(,"more":true})" : "}");
}

// Serves one file in pieces as the real server does.
FakePeer::Answer file_server(std::shared_ptr<const std::string> content) {
    return [content](const json::value& body) {
        const std::uint64_t from = body.at("from").to_number<std::uint64_t>();
        // An offset past the end is brought back to the size, because `substr` would throw there.
        // Asking exactly at the end gives an empty piece.
        const std::uint64_t start = std::min<std::uint64_t>(from, content->size());
        ServedResponse answer;
        answer.headers.set("x-size", std::to_string(content->size()));
        // A piece has at most 4 MiB, that is 4,194,304 bytes. Of a file of 10,000,000 bytes the
        // third piece starts at 8,388,608 and has 1,611,392. The x-size header gives the whole
        // length with each piece.
        answer.body = content->substr(start, 4 * 1024 * 1024);
        return answer;
    };
}

// This computer (100.100.0.1) and its paired computer's fake (100.100.0.2), in namespaces of the test's own.
class Rounds {
public:
    Rounds() {
        // `replace` succeeds when the address is already there, which matters because several
        // tests build a new `Rounds` per case within the same namespaces.
        run("ip link set lo up && ip addr replace 100.100.0.1/32 dev lo && ip addr replace 100.100.0.2/32 dev lo");
        // The check is shared by the whole process, so the destructor takes it out again. While it
        // is set, Tailscale counts as on whenever an address of it is found here.
        set_tailscale_check([] { return tailscale_ip().has_value(); });
        Cfg cfg;
        Peer mac;
        mac.id = "mac-id";
        mac.name = "Studio";
        mac.kind = "computer";
        // The record holds a hash of the incoming token but the plain outgoing one, since the
        // latter has to be sent as the bearer token. Another `inh` marks a record as paired anew.
        mac.inh = sha256_hex(std::string(40, 'i'));
        mac.out = kOutToken;
        mac.addr = fake.address();
        cfg.peers.push_back(mac);
        sync = testing::make_sync(data.path(), std::move(cfg));
    }
    ~Rounds() { set_tailscale_check(nullptr); }

    // Copies the record while the temporary lock is held, so what a test looks at does not change
    // under it.
    Peer peer() { return sync->cfg().lock()->peers.at(0); }
    // The round gets a copy of the record as it is now, cursor included, so changes made to the
    // settings before this call take effect. A task that yields no value reads as 0 here.
    std::size_t round() { return testing::run_task(runtime, sync_round(runtime, *sync, peer())).value_or(0); }

    // Members are destroyed in reverse order: the sync state first, then the fake, which stops its
    // server while the runtime still exists, and the folder last.
    TempDir data;
    Runtime runtime;
    FakePeer fake{runtime};
    std::shared_ptr<Sync> sync;
};

TEST(SyncRounds, peer_url_sends_only_to_tailscale_addresses) {
    QV_IN_OWN_NAMESPACES();
    Rounds rounds;
    struct Case {
        const char* address;
        std::string result;  // the url, or the failure text
    };
    // The port rule is the same as for `peer_http_address`, but here the host is looked up as
    // well. Loopback addresses are refused with their own sentence, a name that does not resolve
    // gets another, and text that cannot be a host, such as one with a space or none at all, gets
    // a third.
    const Case cases[] = {
        {"100.100.0.2:9000", "http://100.100.0.2:9000/p"},
        {"http://100.100.0.2/", "http://100.100.0.2:8797/p"},
        {"localhost", "localhost is not on Tailscale, so nothing was sent to it."},
        {"127.0.0.1:8797", "127.0.0.1 is not on Tailscale, so nothing was sent to it."},
        {"::1", "::1 is not on Tailscale, so nothing was sent to it."},
        {"no-such-computer.invalid", "no-such-computer.invalid was not found"},
        {"a b", "That is not an address"},
        {"", "That is not an address"},
    };
    for (const auto& c : cases) {
        auto url = testing::run_task(rounds.runtime, peer_url(rounds.runtime, c.address, "/p"));
        // There are two layers: the outer one says whether the task ended, the inner one holds the
        // url or the failure text.
        ASSERT_TRUE(url);
        EXPECT_EQ(url->has_value() ? **url : url->error(), c.result) << c.address;
    }
    // The same address passed above, so the refusal that follows can come only from the check
    // having been taken out.
    set_tailscale_check(nullptr);
    auto off = testing::run_task(rounds.runtime, peer_url(rounds.runtime, "100.100.0.2", "/p"));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->error(), "Tailscale is off on this computer.");
}

TEST(SyncRounds, a_hello_that_fails_leaves_its_sentence_and_marks_the_computer_unreachable) {
    QV_IN_OWN_NAMESPACES();
    struct Case {
        FakePeer::Answer answer;
        std::string err;
    };
    // 401 and 404 have fixed sentences that win over the text the server sent. For other statuses
    // the "error" of the body is used if it is a string. A number there, an HTML page or an empty
    // body leads to the sentence with the bare status, as in "Studio said no (500)".
    const Case cases[] = {
        {json_reply(401, R"({"error":"Not paired"})"), "Studio does not know this device any more. Pair them again."},
        {json_reply(404, R"({"error":"No such thing"})"), "Studio needs the newest Quorvane."},
        {json_reply(403, R"({"error":"Sync with Desk is turned off on Studio."})"), "Sync with Desk is turned off on Studio."},
        {json_reply(500, R"({"error":"The disk is full"})"), "The disk is full"},
        {json_reply(500, R"({"error":7})"), "Studio said no (500)"},
        {other_reply(500, "text/html", "<html><body>oops</body></html>"), "Studio said no (500)"},
        {other_reply(302, "", ""), "Studio said no (302)"},
        {other_reply(204, "", ""), "Studio said no (204)"},
    };
    for (const auto& c : cases) {
        Rounds rounds;
        // Starts from a reachable computer with a busy chat, so that the checks below show both
        // being cleared rather than never set.
        rounds.sync->cfg().lock()->peers[0].ok = true;
        rounds.sync->busy_there().lock()->emplace("chat-1", std::pair<std::string, std::string>("mac-id", "Studio"));
        rounds.fake.script("hello", {c.answer});
        EXPECT_EQ(rounds.round(), 0u);
        const Peer after = rounds.peer();
        EXPECT_EQ(after.err, c.err);
        EXPECT_FALSE(after.ok) << c.err;
        EXPECT_TRUE(rounds.sync->busy_there().lock()->empty()) << c.err;
        const auto asked = rounds.fake.asked();
        ASSERT_EQ(asked.size(), 1u) << c.err;  // a redirect is not followed, no page is asked
        EXPECT_EQ(asked[0].authorization, "Bearer " + kOutToken);
        EXPECT_EQ(write_json(asked[0].body), R"({"since":0})");
    }
    Rounds silent;
    silent.sync->cfg().lock()->peers[0].addr = "100.100.0.2:1";  // nothing listens there
    // A refused connection brings no status at all, so the sentence lists the likely reasons
    // instead of quoting an answer.
    silent.round();
    EXPECT_EQ(silent.peer().err, "Studio is not answering. It may be off or asleep, Tailscale may be off, or its "
                                 "Quorvane is closed or older than this one.");
}

TEST(SyncRounds, a_hello_names_the_computer_and_a_failing_second_page_keeps_the_first_pages_cursor) {
    QV_IN_OWN_NAMESPACES();
    Rounds rounds;
    // A cursor other than 0 shows that the hello and the first page both start from the stored
    // value.
    rounds.sync->cfg().lock()->peers[0].cursor = 4;
    const std::string long_name(80, 'N');
    // The name of 80 characters is cut to 60, the number 3 in the busy list is skipped because it
    // is no chat id, and the differing "id" does not replace the stored one. "waiting" becomes
    // `get`.
    rounds.fake.script("hello", {json_reply(200, R"({"id":"x","name":")" + long_name +
                                                     R"(","busy":["chat-9",3],"waiting":12})")});
    rounds.fake.script("changes", {json_reply(200, page(10, true)), json_reply(500, R"({"error":"Out of memory"})")});
    rounds.round();
    Peer after = rounds.peer();
    EXPECT_EQ(after.name, std::string(60, 'N'));
    EXPECT_EQ(after.get, 12u);
    EXPECT_TRUE(after.ok);
    // The cursor moves with each page taken in, so the failure of the second page loses nothing of
    // the first, and the next round starts at 10.
    EXPECT_EQ(after.cursor, 10u);
    EXPECT_EQ(after.err, "Out of memory");
    // `last` is set by a round that reached its end, so it stays 0 here although the computer
    // answered.
    EXPECT_EQ(after.last, 0);
    // The busy chat is shown under the name the computer had when the round began.
    using Busy = std::map<std::string, std::pair<std::string, std::string>>;
    EXPECT_EQ(*rounds.sync->busy_there().lock(), (Busy{{"chat-9", {"mac-id", "Studio"}}}));
    std::vector<std::string> bodies;
    for (const auto& asked : rounds.fake.asked()) bodies.push_back(asked.what + " " + write_json(asked.body));
    EXPECT_EQ(bodies, (std::vector<std::string>{R"(hello {"since":4})", R"(changes {"since":4,"limit":300})",
                                                R"(changes {"since":10,"limit":300})"}));
}

TEST(SyncRounds, pages_are_taken_until_more_is_not_true_and_the_round_ends_clean) {
    QV_IN_OWN_NAMESPACES();
    Rounds rounds;
    rounds.sync->cfg().lock()->peers[0].err = "earlier trouble";
    {
        // Files still missing are fetched at the round's end; removed ones and those without a place here are not.
        auto journal = rounds.sync->index().lock();
        for (const auto& [key, gone] : {std::pair{"x/s/pictures/away.png", false}, std::pair{"x/s/pictures/gone.png", true},
                                        std::pair{"x/s/unwanted.bin", false}}) {
            Item item;
            item.at = 1;
            item.dev = "mac-id";
            item.h = short_hash("abc");
            item.size = 3;
            // Marks content that is known from the journal but not yet here. The three entries
            // differ in `gone` and in whether their key has a place on this computer, and just the
            // first should be fetched.
            item.away = true;
            item.gone = gone;
            record_received(*journal, key, item);
        }
    }
    rounds.fake.script("file", {file_server(std::make_shared<std::string>("abc"))});
    rounds.fake.script("hello", {json_reply(200, "not json at all")});
    // Each page's `next` is the following request's `since`: 0 brings 3, 3 brings 6, 6 brings 9,
    // and the page without "more" ends the loop.
    rounds.fake.script("changes", {json_reply(200, page(3, true)), json_reply(200, page(6, true)),
                                   json_reply(200, page(9, false))});
    rounds.round();
    const Peer after = rounds.peer();
    EXPECT_TRUE(after.ok);  // an unreadable hello still counts as answered
    EXPECT_EQ(after.name, "Studio");
    EXPECT_EQ(after.cursor, 9u);
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(after.get, 0u);
    // Together with the emptied `err` this is the mark of a complete round.
    EXPECT_GT(after.last, 0);
    std::vector<std::string> sinces;
    for (const auto& asked : rounds.fake.asked())
        if (asked.what == "changes") sinces.push_back(write_json(asked.body.at("since")));
    EXPECT_EQ(sinces, (std::vector<std::string>{"0", "3", "6"}));
    std::vector<std::string> files;
    for (const auto& asked : rounds.fake.asked())
        if (asked.what == "file") files.emplace_back(asked.body.at("k").as_string());
    EXPECT_EQ(files, std::vector<std::string>{"x/s/pictures/away.png"});
    // The part of the key after "x/s/" is the path below the data folder.
    EXPECT_EQ(testing::read_text(rounds.data.path() / "pictures" / "away.png"), "abc");
}

TEST(SyncRounds, a_computer_paired_again_during_a_round_keeps_its_fresh_record) {
    QV_IN_OWN_NAMESPACES();
    Rounds rounds;
    auto sync = rounds.sync;
    rounds.fake.script("hello", {json_reply(200, kHello)});
    // The answer runs while the round waits for it, which places the new pairing exactly between
    // the request and the taking in of its page.
    rounds.fake.script("changes", {[sync](const json::value&) {
        // Paired again meanwhile: a new token, a cursor starting at 0.
        sync->cfg().lock()->peers[0].inh = sha256_hex(std::string(40, 'n'));
        // `json_reply` returns an answer function, so it is called at once. The body passed in
        // does not matter, as that function ignores it.
        return json_reply(200, page(20, false))(json::value());
    }});
    rounds.round();
    const Peer after = rounds.peer();
    // The page named 20 as the next cursor. Writing that into the new record would skip changes
    // the new pairing has yet to send, so the result of the old round is dropped.
    EXPECT_EQ(after.cursor, 0u);
    EXPECT_EQ(after.last, 0);
}

// The `since` of every changes request, in order.
std::vector<std::uint64_t> changes_sinces(FakePeer& fake) {
    // Covers the whole life of the fake, not one round. Tests with two rounds therefore remember
    // the length after the first and use it as the index of the second round's first request.
    std::vector<std::uint64_t> sinces;
    for (const auto& asked : fake.asked())
        if (asked.what == "changes") sinces.push_back(asked.body.at("since").to_number<std::uint64_t>());
    return sinces;
}

TEST(SyncRounds, a_page_whose_settings_cannot_be_written_ends_the_round_and_comes_again) {
    QV_IN_OWN_NAMESPACES();
    Rounds rounds;
    fs::create_directories(rounds.data.path() / "settings.json");  // a folder where the file should be
    rounds.fake.script("hello", {json_reply(200, kHello)});
    rounds.fake.script("changes", {json_reply(200, R"({"items":[{"k":"s/pemmo_model","it":{"at":5,"dev":"mac-id","seq":3,)"
                                                   R"("h":"t","v":"dark"}}],"next":3,"more":true})")});
    rounds.round();
    const Peer after = rounds.peer();
    // The cursor must not pass a page that was not stored, or its setting would never be sent
    // again. So the error is kept, and the cursor stays at 0.
    EXPECT_FALSE(after.err.empty());
    EXPECT_EQ(after.cursor, 0u);
    EXPECT_EQ(after.last, 0);
    // The page's next was asked for meanwhile; the next round begins with this page again.
    const std::size_t asked = changes_sinces(rounds.fake).size();
    EXPECT_EQ(changes_sinces(rounds.fake).front(), 0u);
    rounds.round();
    EXPECT_EQ(changes_sinces(rounds.fake).at(asked), 0u);
}

// The outcome of one file transfer together with the offsets and keys it asked for, in order.
struct Transfer {
    std::expected<void, std::string> result;
    std::vector<std::uint64_t> froms;
    std::vector<std::string> asked_keys;
};

// Runs one transfer outside a round. The requests are read from the fake's full list, so the
// offsets are those of this transfer only if the `Rounds` object has had no earlier one.
Transfer transfer(Rounds& rounds, const std::string& key, const Item& item, std::optional<std::string> data = {}) {
    auto done = testing::run_task(rounds.runtime,
                                  sync_files(rounds.runtime, *rounds.sync, rounds.peer(), key, item, std::move(data)));
    // A task that did not end becomes an ordinary failure, so callers have one result to check.
    Transfer seen{done ? *done : std::unexpected(std::string("did not end")), {}, {}};
    for (const auto& asked : rounds.fake.asked())
        if (asked.what == "file") {
            seen.froms.push_back(asked.body.at("from").to_number<std::uint64_t>());
            seen.asked_keys.emplace_back(asked.body.at("k").as_string());
        }
    return seen;
}

// Hash and size are taken from `content`, so a test makes a mismatch by building the item from one
// text and serving another.
Item file_item(const std::string& content) {
    Item item;
    item.at = 1;
    item.dev = "mac-id";
    item.h = short_hash(content);
    item.size = content.size();
    item.away = true;
    return item;
}

// What arrived: the placed file, or the partial file when the receiving step refused it.
std::string arrived(Rounds& rounds, const std::string& key, const Item& item, const fs::path& target) {
    // The name of the partial file depends on both key and item, so the same two values as in the
    // transfer must be passed.
    for (const fs::path& path : {target, partial_file(*rounds.sync, key, item)})
        if (fs::exists(path)) return testing::read_text(path);
    return "(nothing)";
}

TEST(SyncRounds, a_large_file_comes_in_pieces_and_resumes_where_its_partial_file_ends) {
    QV_IN_OWN_NAMESPACES();
    auto content = std::make_shared<std::string>(10'000'000, 'q');
    // Every 4097th byte gets the low byte of its own offset, for instance 1 at 4097 and 2 at 8194.
    // Without these marks the content would be uniform, and a piece written at the wrong place
    // would go unnoticed.
    for (std::size_t i = 0; i < content->size(); i += 4097) (*content)[i] = static_cast<char>(i);
    const std::string key = "x/s/pictures/big.png";
    const Item item = file_item(*content);
    const fs::path target = fs::path("pictures") / "big.png";
    struct Case {
        std::size_t already;  // bytes in the partial file at start
        std::vector<std::uint64_t> froms;
    };
    // The transfer continues at the length of the partial file. With 4,194,304 bytes present the
    // first piece is not asked for again. With all 10,000,000 present there is still one request,
    // at the very end, which brings an empty piece.
    const Case cases[] = {
        {0, {0, 4'194'304, 8'388'608}},
        {4'194'304, {4'194'304, 8'388'608}},
        {10'000'000, {10'000'000}},
    };
    for (const auto& c : cases) {
        Rounds rounds;
        rounds.fake.script("file", {file_server(content)});
        if (c.already > 0) {
            fs::create_directories(parts_folder(*rounds.sync));
            // The temporary stream is closed at the end of the statement, so the bytes are on disk
            // before the transfer measures the file.
            std::ofstream(partial_file(*rounds.sync, key, item), std::ios::binary) << content->substr(0, c.already);
        }
        const auto seen = transfer(rounds, key, item);
        EXPECT_EQ(seen.froms, c.froms) << c.already;
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both contents of 10
        // MB on a failure.
        EXPECT_TRUE(arrived(rounds, key, item, rounds.data.path() / target) == *content) << c.already;
    }
}

TEST(SyncRounds, transfers_ask_for_the_source_key_and_refuse_what_does_not_fit_the_item) {
    QV_IN_OWN_NAMESPACES();
    const std::string key = "x/s/pictures/a.png";
    {
        Rounds rounds;  // an item with `src` is asked for under it; its partial file is named after the key
        auto content = std::make_shared<std::string>("");
        Item item = file_item(*content);
        item.src = "x/s/pictures/first.png";
        rounds.fake.script("file", {file_server(content)});
        const auto seen = transfer(rounds, key, item);
        EXPECT_EQ(seen.asked_keys, std::vector<std::string>{"x/s/pictures/first.png"});
        // Even an empty file takes one request, since nothing arrived inline.
        EXPECT_EQ(seen.froms, std::vector<std::uint64_t>{0});
    }
    {
        Rounds rounds;  // bytes past the item's size
        auto content = std::make_shared<std::string>(5000, 'z');
        Item item = file_item(std::string(1000, 'z'));
        rounds.fake.script("file", {file_server(content)});
        const auto seen = transfer(rounds, key, item);
        ASSERT_FALSE(seen.result);
        // The surplus bytes must not stay behind, because a later transfer would take the partial
        // file's length as its starting point.
        EXPECT_FALSE(fs::exists(partial_file(*rounds.sync, key, item)));
    }
    {
        Rounds rounds;  // inline content that is not Base64: nothing is written, nothing asked
        const Item item = file_item("abc");
        const auto seen = transfer(rounds, key, item, std::string("not base64!"));
        EXPECT_FALSE(seen.result);
        EXPECT_TRUE(seen.froms.empty());
        EXPECT_FALSE(fs::exists(partial_file(*rounds.sync, key, item)));
    }
    {
        Rounds rounds;  // inline content needs no request
        const Item item = file_item("abc");
        // "YWJj" is Base64 for "abc", which fits the item's hash and size.
        const auto seen = transfer(rounds, key, item, std::string("YWJj"));
        EXPECT_TRUE(seen.froms.empty());
        EXPECT_EQ(arrived(rounds, key, item, rounds.data.path() / "pictures" / "a.png"), "abc");
    }
    {
        Rounds rounds;  // the parts folder cannot be made
        std::ofstream(rounds.data.path() / "sync") << "a file where the folder should be";
        const auto seen = transfer(rounds, key, file_item("abc"));
        ASSERT_FALSE(seen.result);
        EXPECT_FALSE(seen.result.error().empty());
        // The folder is made before the first request, so a failure on this side costs no traffic.
        EXPECT_TRUE(seen.froms.empty());
    }
}

TEST(SyncRounds, an_answer_longer_than_its_cap_is_refused) {
    QV_IN_OWN_NAMESPACES();
    Rounds rounds;
    // The item is built from the same oversized content, so its size and hash agree and the length
    // of the answer is what gets refused. The exact sentence is checked for that reason.
    rounds.fake.script("file", {other_reply(200, "", std::string(kFileAnswerBytes + 1, 'a'))});
    const auto seen = transfer(rounds, "x/s/pictures/a.png", file_item(std::string(kFileAnswerBytes + 1, 'a')));
    ASSERT_FALSE(seen.result);
    EXPECT_EQ(seen.result.error(), "Studio sent an answer longer than " + std::to_string(kFileAnswerBytes) + " bytes.");
}

TEST(SyncRounds, a_page_that_brings_nothing_or_leaves_the_cursor_ends_the_round) {
    QV_IN_OWN_NAMESPACES();
    struct Case {
        const char* name;
        std::string answer;  // every changes request gets it
        std::vector<std::uint64_t> sinces;
        std::uint64_t cursor;
    };
    // "more" alone does not keep a round going: a page must also bring items and move the cursor.
    // In the third case the request at 0 moves it to 5, the one at 5 is answered with 5 again, and
    // the round stops. Without "next" the cursor stays where it was, so one request is all.
    const Case cases[] = {
        {"no items, the cursor moved", R"({"items":[],"next":7,"more":true})", {0}, 7},
        {"items that are no list", R"({"items":"no","next":7,"more":true})", {0}, 7},
        {"items and a cursor that stays", page(5, true), {0, 5}, 5},
        {"items without a cursor", R"({"items":[{"k":"f/1","it":{"at":1,"dev":"mac-id","h":"x"}}],"more":true})", {0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rounds rounds;
        rounds.fake.script("hello", {json_reply(200, kHello)});
        // A single scripted answer stays, so the same page would come back for as long as the
        // round kept asking.
        rounds.fake.script("changes", {json_reply(200, c.answer)});
        rounds.round();
        EXPECT_EQ(changes_sinces(rounds.fake), c.sinces);
        const Peer after = rounds.peer();
        EXPECT_EQ(after.cursor, c.cursor);
        EXPECT_EQ(after.err, "");
        EXPECT_EQ(after.last, 0);  // not a whole round
        // The next round asks once from where this one stopped, and stops again.
        rounds.round();
        EXPECT_EQ(changes_sinces(rounds.fake).back(), c.cursor);
    }
}

TEST(SyncRounds, one_computers_endless_pages_are_cut_off_and_the_others_still_get_their_round) {
    QV_IN_OWN_NAMESPACES();
    // Shortens the time one computer's round may take to 300 ms, so the endless peer is cut off
    // quickly.
    testing::ScopedEnv limit("QUORVANE_SYNC_ROUND_MS", "300");
    Rounds rounds;
    // The address has to be on the interface before the second fake can listen on it.
    run("ip addr replace 100.100.0.3/32 dev lo");
    FakePeer other(rounds.runtime, "100.100.0.3");
    {
        // The second record is a copy of the first with its own id, name and address. The block
        // ends the lock before the rounds start.
        auto cfg = rounds.sync->cfg().lock();
        Peer second = cfg->peers.at(0);
        second.id = "other-id";
        second.name = "Other";
        second.addr = other.address();
        cfg->peers.push_back(second);
    }
    rounds.fake.script("hello", {json_reply(200, kHello)});
    // Every page brings one change and asks for more, for ever.
    rounds.fake.script("changes", {[](const json::value& body) {
        const std::uint64_t since = body.at("since").to_number<std::uint64_t>();
        return json_reply(200, page(since + 1, true))(body);
    }});
    other.script("hello", {json_reply(200, kHello)});
    other.script("changes", {json_reply(200, page(4, false))});

    // Wraps the call so that it yields a value, which lets the assertion below tell a finished run
    // from one that did not end.
    auto all = testing::run_task(rounds.runtime, [](Runtime& runtime, Sync& sync) -> asio::awaitable<bool> {
        co_await sync_all_computers(runtime, sync);
        co_return true;
    }(rounds.runtime, *rounds.sync));
    ASSERT_TRUE(all);
    const std::vector<std::uint64_t> first = changes_sinces(rounds.fake);
    ASSERT_FALSE(first.empty());
    const Peer cut = rounds.peer();
    // Pages may have been asked for ahead of the last one taken.
    EXPECT_NE(std::find(first.begin(), first.end(), cut.cursor - 1), first.end());
    EXPECT_EQ(cut.last, 0);
    // The second computer's round is whole, with one request and cursor 4, although the first
    // never came to an end.
    EXPECT_EQ(changes_sinces(other), std::vector<std::uint64_t>{0});
    EXPECT_EQ(rounds.sync->cfg().lock()->peers.at(1).cursor, 4u);
    // The next round goes on from the cursor.
    rounds.round();
    // `first.size()` is the index of the first request after the cut.
    EXPECT_EQ(changes_sinces(rounds.fake).at(first.size()), cut.cursor);
}

// A page of changes of chats `first` to `last`, each a chat and two
// messages with the seq numbers 3k-2 to 3k; `next` is the last of them.
std::string chat_page(int first, int last, bool more) {
    std::string items;
    for (int k = first; k <= last; ++k) {
        const std::string id = "C" + std::to_string(k);
        auto add = [&](std::string key, json::value value, std::uint64_t seq, std::optional<std::string> after) {
            WireItem wire;
            wire.k = std::move(key);
            wire.it.at = 10;
            wire.it.dev = "mac-id";
            wire.it.seq = seq;
            // The hash is taken before the value is moved into the item on the next line;
            // afterwards `value` no longer holds the content.
            wire.it.h = short_hash(write_json(value));
            wire.it.v = std::move(value);
            wire.it.after = std::move(after);
            wire.it.made = static_cast<std::int64_t>(seq);
            wire.it.by = "mac-id";
            if (!items.empty()) items += ",";
            append_wire_item_json(items, wire);
        };
        // For chat 2 the base is 6: the chat itself gets seq 4, message a gets 5 and message b
        // gets 6. The cursor after a page is thus three times the number of its last chat.
        const std::uint64_t base = 3 * static_cast<std::uint64_t>(k);
        add("c/" + id, json::object{{"id", id}, {"title", "Chat " + id}, {"fref", nullptr}, {"panes", json::array{json::object{{"id", "p"}}}}},
            base - 2, std::nullopt);
        add("m/" + id + "/a", json::object{{"id", "a"}, {"role", "user"}, {"text", "asked in " + id}}, base - 1, std::nullopt);
        // Names message a as its predecessor, which gives the two messages their order.
        add("m/" + id + "/b", json::object{{"id", "b"}, {"role", "assistant"}, {"text", "answered in " + id}}, base, "a");
    }
    return R"({"items":[)" + items + R"(],"next":)" + std::to_string(3 * last) + (more ? R"(,"more":true})" : "}");
}

// Four pages of one chat each, given by the asked `since`.
FakePeer::Answer four_chat_pages() {
    return [](const json::value& body) {
        // Works out the page from the cursor: 0 gives chat 1, 6 gives chat 3, and 12 gives 5, past
        // the end, where an empty page answers. As it keeps no state, the same script serves a
        // round that starts anew from any page boundary.
        const int from = static_cast<int>(body.at("since").to_number<std::uint64_t>() / 3) + 1;
        if (from > 4) return json_reply(200, R"({"items":[],"next":12})")(body);
        return json_reply(200, chat_page(from, from, from < 4))(body);
    };
}


TEST(SyncRounds, a_long_round_writes_the_chat_list_and_journal_once_and_the_cursor_after_them) {
    QV_IN_OWN_NAMESPACES();
    // A gap of ten minutes between writes is longer than the round, so nothing is written between
    // pages and one set of writes remains at the end.
    testing::ScopedEnv gap("QUORVANE_SYNC_WRITE_GAP_MS", "600000");
    Rounds rounds;
    rounds.fake.script("hello", {json_reply(200, kHello)});
    rounds.fake.script("changes", {four_chat_pages()});
    std::vector<std::string> writes;
    set_chat_list_write_hook_for_tests([&](std::string_view written) { writes.emplace_back(written); });
    rounds.round();
    // The hook refers to the local `writes`, so it is taken out before that goes away.
    set_chat_list_write_hook_for_tests({});
    EXPECT_EQ(changes_sinces(rounds.fake), (std::vector<std::uint64_t>{0, 3, 6, 9}));
    // The cursor comes last. If the program stops earlier, the old cursor makes the pages come
    // again, while a cursor written first would skip changes that never reached the disk.
    EXPECT_EQ(writes, (std::vector<std::string>{"mark", "chats", "journal", "cursor"}));
    EXPECT_EQ(testing::stored_chat_list(rounds.data.path()), "C4[a,b] C3[a,b] C2[a,b] C1[a,b]");
    EXPECT_EQ(rounds.peer().cursor, 12u);
}

TEST(SyncRounds, a_round_cut_after_any_write_leaves_whole_chats_and_goes_on_from_the_kept_cursor) {
    QV_IN_OWN_NAMESPACES();
    // Every page is written, so that a cut can fall between pages.
    testing::ScopedEnv gap("QUORVANE_SYNC_WRITE_GAP_MS", "0");
    Rounds rounds;
    rounds.fake.script("hello", {json_reply(200, kHello)});
    rounds.fake.script("changes", {four_chat_pages()});
    // The disk after each write is what a kill right after it leaves.
    testing::TempDir cuts;
    std::vector<std::pair<std::string, fs::path>> taken;
    // Copies the whole data folder inside the hook, while the round is held at that write. The
    // folders are numbered by the count of copies so far.
    set_chat_list_write_hook_for_tests([&](std::string_view written) {
        const fs::path copy = cuts.path() / std::to_string(taken.size());
        fs::copy(rounds.data.path(), copy, fs::copy_options::recursive);
        taken.emplace_back(written, copy);
    });
    rounds.round();
    set_chat_list_write_hook_for_tests({});
    // At least one full set of mark, chats, journal and cursor must have been seen, or the loop
    // below would prove little.
    ASSERT_GE(taken.size(), 4u);

    for (const auto& [after, data] : taken) {
        SCOPED_TRACE("cut after " + after + " in " + data.filename().string());
        // Loads the state from the copy as a fresh start of the program would, with nothing
        // carried over from memory.
        auto sync = load_sync_state(data, open_store(data), testing::reversing_token_lock());
        const Peer kept = sync->cfg().lock()->peers.at(0);
        {
            // The cursor names no page the journal lacks, and the list shows each chat once, whole.
            auto journal = sync->index().lock();
            // A kept cursor of 6 covers the chats 1 and 2, so the last message of each must be in
            // the journal.
            for (int k = 1; 3 * k <= static_cast<int>(kept.cursor); ++k)
                EXPECT_TRUE(journal->find("m/C" + std::to_string(k) + "/b")) << k;
        }
        const std::string listed = testing::stored_chat_list(data);
        for (int k = 1; k <= 4; ++k) {
            const std::string id = "C" + std::to_string(k);
            const auto at = listed.find(id + "[");
            // A chat missing from the list is allowed, as its page may not have been written
            // before the cut. One that is listed has to be complete.
            if (at == std::string::npos) continue;
            // The first and last place found are the same exactly when the chat is listed once.
            // The "[" closes the id, and "[a,b]" accounts for the five extra characters on the
            // next line.
            EXPECT_EQ(listed.find(id + "["), listed.rfind(id + "[")) << listed;
            EXPECT_EQ(listed.substr(at, id.size() + 5), id + "[a,b]") << listed;
        }
        // The next round, from what the disk kept.
        FakePeer::Answer pages = four_chat_pages();
        Runtime runtime;
        const std::size_t asked_before = changes_sinces(rounds.fake).size();
        {
            auto cfg = sync->cfg().lock();
            // Points the loaded state at the fake that is still running. The list of requests goes
            // on growing over the cuts, hence the index taken just before.
            cfg->peers.at(0).addr = rounds.fake.address();
        }
        const Peer peer = sync->cfg().lock()->peers.at(0);
        auto next = testing::run_task(runtime, sync_round(runtime, *sync, peer));
        ASSERT_TRUE(next);
        EXPECT_EQ(changes_sinces(rounds.fake).at(asked_before), kept.cursor);
        // Wherever the cut fell, repeating the pages after the kept cursor must give the same list
        // as an undisturbed round, without doubled chats or messages.
        EXPECT_EQ(testing::stored_chat_list(data), "C4[a,b] C3[a,b] C2[a,b] C1[a,b]");
    }
}

TEST(SyncRounds, a_store_that_cannot_be_written_is_logged_and_the_next_round_does_not_go_back) {
    QV_IN_OWN_NAMESPACES();
    struct Case {
        const char* name;
        const char* folder_in_place;  // a folder where the file should be, or
        const char* file_in_place;    // a file where the folder should be
    };
    // A folder cannot be opened as a file for writing, and a file cannot hold entries, so each
    // case makes a different write fail without relying on permissions.
    const Case cases[] = {
        {"the sync folder is a file", nullptr, "sync"},
        {"devices.json is a folder", "sync/devices.json", nullptr},
        {"index.json is a folder", "sync/index.json", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rounds rounds;
        if (c.folder_in_place) fs::create_directories(rounds.data.path() / c.folder_in_place);
        if (c.file_in_place) std::ofstream(rounds.data.path() / c.file_in_place) << "in the way";
        rounds.fake.script("hello", {json_reply(200, kHello)});
        rounds.fake.script("changes", {four_chat_pages()});
        ::testing::internal::CaptureStderr();
        rounds.round();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("could not be saved"), std::string::npos) << said;
        // The failed write does not stop the round: the cursor in memory still moves, and the four
        // pages are asked for once each.
        EXPECT_EQ(changes_sinces(rounds.fake), (std::vector<std::uint64_t>{0, 3, 6, 9}));
        rounds.round();
        // The second round starts at 12 from memory, although the disk may hold an older cursor or
        // none. It gets the empty page and ends there.
        EXPECT_EQ(changes_sinces(rounds.fake).back(), 12u);
    }
}

}  // namespace
}  // namespace qv
