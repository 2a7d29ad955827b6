// Tickets asked for and redeemed through curl against the device server's
// router on a loopback port, and the Devices page's changes to paired
// devices: a permission switched off, a device removed, a save that fails.
#include "remote/computer_pairing.h"
#include "remote/device_server.h"
#include "remote/pairing.h"
#include "remote/router.h"
#include "remote/tickets.h"

#include "platform/headless/headless_shell.h"
#include "support/parsed.h"
#include "support/temp_dir.h"
#include "sync/sync_fixture.h"
#include "util/hash.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <future>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// The one text expected for each refused redemption below: a ticket already used, one never
// issued, one past its time limit, and one whose computer has lost remote control.
constexpr std::string_view kRanOut = "That link ran out. Press Open again in Quorvane.";
// Requests send these plain tokens, while the peers built from them hold just the SHA-256 hex in
// `inh`. A test that changes a token must change both sides.
const std::string kStudioToken(64, 'a');
const std::string kPhoneToken(64, 'p');

// What curl brought back. A request that got no HTTP answer has status 0, because curl then prints
// 000 for the code.
struct CurlAnswer {
    int status = 0;
    std::string headers;
    std::string body;

    // Works only on a JSON object with a string `error`; check the status first where an answer
    // could be something else.
    std::string error() const { return std::string(testing::parsed(body).at("error").as_string()); }
    // The token of the device cookie, or empty.
    std::string cookie() const {
        const auto at = headers.find("quorvane_device=");
        if (at == std::string::npos) return {};
        // "quorvane_device=" is 16 characters long. The value ends at the next ';'; without one,
        // substr clamps the count and returns the rest of the headers.
        const auto start = at + 16;
        return headers.substr(start, headers.find(';', start) - start);
    }
};

Peer computer(std::string id, std::string name, std::string_view token) {
    Peer peer;
    peer.id = std::move(id);
    peer.name = std::move(name);
    peer.may = May{.remote = true, .sync = true, .work = true};
    peer.addr = "100.101.102.103:8797";
    peer.inh = sha256_hex(token);
    return peer;
}

// Unlike a computer, a browser has a kind set, no address, and neither sync nor work. The
// permission test relies on both being off here.
Peer browser(std::string id, std::string_view token) {
    Peer peer;
    peer.id = std::move(id);
    peer.name = "Phone";
    peer.kind = std::string(kBrowserKind);
    peer.may = May{.remote = true, .sync = false, .work = false};
    peer.inh = sha256_hex(token);
    return peer;
}

// This computer ("Desk") with a paired computer "Studio" and a phone, its
// device server's router on a loopback port.
class TicketServer {
public:
    // The main window comes first, because a later test looks for the event sent when a device is
    // removed. A failed start throws, since a gtest ASSERT cannot return from a constructor.
    TicketServer() {
        WindowOptions main;
        main.label = "main";
        EXPECT_TRUE(m_shell.create_window(main));
        Cfg cfg;
        // The order matters: the permission test reads the saved file by index, with Studio as
        // peers[0] and the phone as peers[1].
        cfg.peers = {computer("studio-id", "Studio", kStudioToken), browser("phone-id", kPhoneToken)};
        m_remote = make_remote_state(m_app, testing::make_sync(m_dir.path(), cfg));
        auto started = HttpServer::start(m_runtime, HttpServerOptions{.check_head = remote_check_head},
                                         remote_router(m_remote));
        if (!started) throw std::runtime_error(started.error());
        m_server = *started;
    }
    // Stops the server while the state, runtime and shell it works with still exist; the members
    // are destroyed only after this body.
    ~TicketServer() { m_server->stop(); }

    // Runs one request through the shell and waits for it. Each call writes the same head.txt and
    // body.txt, so two calls must not overlap. Paths, headers and body are put inside single
    // quotes, so none may contain one.
    CurlAnswer curl(std::string_view method, std::string_view path, std::vector<std::string> headers,
                    std::string_view body = {}) {
        const fs::path head = m_dir.path() / "head.txt";
        const fs::path out = m_dir.path() / "body.txt";
        // -D and -o send headers and body to files, which leaves the status code from -w alone on
        // stdout for the pipe. --max-time ends a request that hangs after 10 seconds.
        std::string command = "curl -s --max-time 10 -X " + std::string(method) + " -D '" + head.string() +
                              "' -o '" + out.string() + "' -w '%{http_code}'";
        for (const auto& header : headers) command += " -H '" + header + "'";
        // An empty body sends neither data nor a content type, as for the GET of ping().
        if (!body.empty()) command += " -H 'Content-Type: application/json' --data '" + std::string(body) + "'";
        command += " http://127.0.0.1:" + std::to_string(m_server->port()) + std::string(path);
        std::array<char, 64> status{};
        FILE* pipe = ::popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        const std::size_t n = pipe ? std::fread(status.data(), 1, status.size() - 1, pipe) : 0;
        // pclose waits for curl to exit, so both files are complete before they are read below.
        if (pipe) ::pclose(pipe);
        CurlAnswer answer;
        answer.status = std::atoi(std::string(status.data(), n).c_str());
        answer.headers = testing::read_text(head);
        answer.body = testing::read_text(out);
        return answer;
    }
    // Takes the whole header value, scheme included, so that a test can send malformed ones. An
    // empty string sends no Authorization header at all.
    CurlAnswer ask_ticket(std::string authorization) {
        std::vector<std::string> headers;
        if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
        return curl("POST", "/ticket", headers, "{}");
    }
    std::string ticket() {
        auto answer = ask_ticket("Bearer " + kStudioToken);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return std::string(testing::parsed(answer.body).at("ticket").as_string());
    }
    // Sends neither cookie nor Authorization header: the ticket in the body is the only proof the
    // server gets.
    CurlAnswer redeem(std::string_view ticket) {
        return curl("POST", "/pair", {}, write_json(json::object{{"ticket", ticket}}));
    }
    // Tells whether a device cookie still grants access: the tests expect 200 while its hash is
    // among a computer's `web` entries and 401 once it has gone.
    int ping(std::string_view cookie) { return curl("GET", "/ping", {"Cookie: quorvane_device=" + std::string(cookie)}).status; }

    RemoteState& remote() { return *m_remote; }
    Sync& sync() { return *m_remote->sync; }
    // Returns a copy made under the configuration lock, so no lock is held when the test sends its
    // next request. An unknown id gives a default Peer, whose fields then fail the comparison
    // instead of crashing.
    Peer peer(std::string_view id) {
        auto cfg = sync().cfg().lock();
        for (const Peer& peer : cfg->peers)
            if (peer.id == id) return peer;
        return Peer{};
    }
    std::vector<Peer> peers() { return sync().cfg().lock()->peers; }
    const fs::path& data() const { return m_dir.path(); }
    HeadlessShell& shell() { return m_shell; }

private:
    // The declaration order is needed: m_app is built from m_shell and m_runtime. Destruction runs
    // backwards, so the server and state references go before the runtime, and the folder they
    // write to goes last.
    testing::TempDir m_dir;
    HeadlessShell m_shell;
    Runtime m_runtime;
    AppContext m_app{m_shell, m_runtime, true};
    std::shared_ptr<RemoteState> m_remote;
    std::shared_ptr<HttpServer> m_server;
};

// An open device socket of `device` that keeps the frames it is sent.
struct OpenSocket {
    std::vector<std::string> frames;
    CancelToken token;
};
// Registers a socket without any network, as if `device` were connected. The callback keeps a raw
// pointer to the heap object, so the returned owner may be moved but must live as long as frames
// can be sent to it.
std::unique_ptr<OpenSocket> open_socket(RemoteState& remote, std::string device) {
    auto socket = std::make_unique<OpenSocket>();
    OpenSocket* kept = socket.get();
    std::lock_guard guard(remote.device_sockets_lock);
    // Each entry takes its own connection number, so one device can have several sockets, as
    // Studio does below. The number is taken and the entry added under the same lock.
    remote.device_sockets[remote.next_connection++] = DeviceSocket{std::move(device), [kept](std::string frame) {
        kept->frames.push_back(std::move(frame));
        return true;
    }, kept->token};
    return socket;
}

TEST(Tickets, only_a_paired_computer_with_remote_control_gets_a_ticket) {
    TicketServer server;
    // In order: no header, a lower-case scheme, two spaces, a paired phone, an unknown token, a
    // wrong scheme. They get the same answer, so a refusal does not tell which part was wrong.
    for (const std::string& authorization :
         {std::string(), "bearer " + kStudioToken, "Bearer  " + kStudioToken, "Bearer " + kPhoneToken,
          "Bearer " + std::string(64, 'f'), "Token " + kStudioToken}) {
        auto answer = server.ask_ticket(authorization);
        EXPECT_EQ(answer.status, 401) << authorization;
        EXPECT_EQ(answer.body, R"({"error":"Not paired"})") << authorization;
    }
    // Refused requests must leave no ticket stored.
    EXPECT_EQ(ticket_count(server.remote()), 0u);

    // With the right token but the permission off, the answer becomes 403 and names the place to
    // change it, where an unknown caller just gets 401.
    ASSERT_TRUE(remote_may(server.remote(), "studio-id", "remote", false));
    auto refused = server.ask_ticket("Bearer " + kStudioToken);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.error(), "Remote control is off for this computer on Desk. Turn it on there: Devices, Studio.");
    // Without this header a browser does not let a page of another origin read the answer.
    EXPECT_EQ(refused.headers.find("Access-Control-Allow-Origin"), std::string::npos);

    ASSERT_TRUE(remote_may(server.remote(), "studio-id", "remote", true));
    const std::string ticket = server.ticket();
    EXPECT_EQ(ticket.size(), 64u);
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(server.ticket(), ticket);
}

TEST(Tickets, a_ticket_works_once_and_its_browser_counts_as_the_computer) {
    TicketServer server;
    const std::string ticket = server.ticket();
    auto answer = server.redeem(ticket);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":true})");
    const std::string cookie = answer.cookie();
    ASSERT_EQ(cookie.size(), 64u);
    // The configuration keeps the hash of the cookie and never the cookie itself; the next line
    // checks that the hash has reached the disk too.
    EXPECT_EQ(server.peer("studio-id").web, std::vector<std::string>{sha256_hex(cookie)});
    EXPECT_NE(testing::read_text(server.data() / "sync" / "devices.json").find(sha256_hex(cookie)), std::string::npos);
    EXPECT_EQ(server.ping(cookie), 200);

    auto again = server.redeem(ticket);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.error(), kRanOut);
    // A refused redemption must not hand out a cookie, even for a ticket that was good a moment
    // ago.
    EXPECT_EQ(again.cookie(), "");
    EXPECT_EQ(server.redeem(std::string(64, '0')).error(), kRanOut);

    // A ticket of a computer whose remote control was turned off meanwhile.
    const std::string late = server.ticket();
    // The ticket was issued while remote control was on, so the refusal below shows that switching
    // it off also reaches tickets already handed out.
    ASSERT_TRUE(remote_may(server.remote(), "studio-id", "remote", false));
    EXPECT_EQ(server.redeem(late).error(), kRanOut);
    // Its ticket browsers lost their access, and turning it on does not bring them back.
    EXPECT_TRUE(server.peer("studio-id").web.empty());
    ASSERT_TRUE(remote_may(server.remote(), "studio-id", "remote", true));
    EXPECT_TRUE(server.peer("studio-id").web.empty());
    EXPECT_EQ(server.ping(cookie), 401);
}

TEST(Tickets, the_time_limit_ends_a_ticket_and_each_issue_sweeps_the_ended_ones) {
    TicketServer server;
    std::string ended;
    {
        // With a limit of 0 ms a ticket has ended as soon as it is issued, so the test needs no
        // sleep. The inner scope restores the normal limit before the fresh ticket.
        ScopedEnv shortened("QUORVANE_TICKET_MS", "0");
        ended = server.ticket();
        (void)server.ticket();
        // The second issue swept the first ticket and stored its own, so one is left. The fresh
        // issue below sweeps that one in turn, and the count is 1 again.
        EXPECT_EQ(ticket_count(server.remote()), 1u);
    }
    const std::string fresh = server.ticket();
    EXPECT_EQ(ticket_count(server.remote()), 1u);
    EXPECT_EQ(server.redeem(ended).error(), kRanOut);
    EXPECT_EQ(server.redeem(fresh).status, 200);
}

TEST(Tickets, a_computer_keeps_its_five_newest_ticket_browsers) {
    TicketServer server;
    std::vector<std::string> cookies;
    // Six full rounds of issue and redemption, one more than a computer may keep. The cookies are
    // collected oldest first.
    for (int i = 0; i < 6; ++i) cookies.push_back(server.redeem(server.ticket()).cookie());
    const auto web = server.peer("studio-id").web;
    ASSERT_EQ(web.size(), 5u);
    // `web` runs newest first: the front is cookies[5] and the back cookies[1]. The sixth
    // redemption pushed out cookies[0], which therefore pings 401.
    EXPECT_EQ(web.front(), sha256_hex(cookies.back()));
    EXPECT_EQ(web.back(), sha256_hex(cookies[1]));
    EXPECT_EQ(server.ping(cookies[0]), 401);
    EXPECT_EQ(server.ping(cookies[1]), 200);
}

TEST(PairedDevices, a_permission_changes_only_where_the_device_can_have_it) {
    TicketServer server;
    struct Case {
        const char* id;
        const char* what;
        bool on;
        const char* error;  // empty: it changes
        const char* may;    // the device's permissions afterwards
    };
    // The rows run in order on one server, so each `may` includes the changes before it: Studio
    // loses sync, then work, and gets sync back in the last row while work stays off. The refused
    // rows show the permissions unchanged.
    const Case cases[] = {
        {"nobody", "sync", false, "That device is not paired any more", nullptr},
        {"phone-id", "sync", true, "Only a computer with Quorvane can do that", R"({"remote":true,"sync":false,"work":false})"},
        {"phone-id", "work", true, "Only a computer with Quorvane can do that", R"({"remote":true,"sync":false,"work":false})"},
        {"studio-id", "files", true, "Only a computer with Quorvane can do that", R"({"remote":true,"sync":true,"work":true})"},
        {"studio-id", "sync", false, "", R"({"remote":true,"sync":false,"work":true})"},
        {"studio-id", "work", false, "", R"({"remote":true,"sync":false,"work":false})"},
        {"phone-id", "remote", false, "", R"({"remote":false,"sync":false,"work":false})"},
        {"studio-id", "sync", true, "", R"({"remote":true,"sync":true,"work":false})"},
    };
    for (const auto& c : cases) {
        auto changed = remote_may(server.remote(), c.id, c.what, c.on);
        // An empty text means success is expected. changed.error() in the else branch is evaluated
        // only when the check fails, as gtest skips the streamed message otherwise; calling it on
        // a success would be undefined.
        if (*c.error) EXPECT_EQ(changed, std::unexpected(std::string(c.error))) << c.id << " " << c.what;
        else EXPECT_TRUE(changed) << c.id << " " << c.what << ": " << changed.error();
        if (c.may) { EXPECT_EQ(write_json(may_json(server.peer(c.id).may)), c.may) << c.id << " " << c.what; }
    }
    // Every change is in devices.json.
    auto read = read_devices_json(testing::read_text(server.data() / "sync" / "devices.json"), TokenLock{});
    ASSERT_TRUE(read);
    // These are the values after the last row: the phone's remote control is off and Studio's sync
    // is on again.
    EXPECT_FALSE(read->cfg.peers[1].may.remote);
    EXPECT_TRUE(read->cfg.peers[0].may.sync);
}

TEST(PairedDevices, remote_control_off_and_removal_end_the_devices_sockets) {
    TicketServer server;
    auto phone = open_socket(server.remote(), "phone-id");
    auto studio_one = open_socket(server.remote(), "studio-id");
    auto studio_two = open_socket(server.remote(), "studio-id");

    ASSERT_TRUE(remote_may(server.remote(), "phone-id", "remote", false));
    // The socket gets a farewell with the reason "off" and is cancelled; removal below sends
    // "removed" instead. Studio's sockets must not notice the phone's change.
    EXPECT_EQ(phone->frames, std::vector<std::string>{R"({"ev":"bye","data":"off"})"});
    EXPECT_TRUE(phone->token.is_cancelled());
    EXPECT_FALSE(studio_one->token.is_cancelled());
    // Turning it on again ends nothing.
    ASSERT_TRUE(remote_may(server.remote(), "studio-id", "remote", true));
    EXPECT_TRUE(studio_one->frames.empty());

    // One busy chat is held by Studio and one by another device. Forgetting Studio must release
    // chat-1 and leave chat-2 alone.
    server.sync().busy_there().lock()->insert({"chat-1", {"studio-id", "Studio"}});
    server.sync().busy_there().lock()->insert({"chat-2", {"other-id", "Other"}});
    const json::value record = remote_forget(server.remote(), "studio-id");
    // Both sockets of the device must end, not just the first one found.
    for (const auto* socket : {studio_one.get(), studio_two.get()}) {
        EXPECT_EQ(socket->frames, std::vector<std::string>{R"({"ev":"bye","data":"removed"})"});
        EXPECT_TRUE(socket->token.is_cancelled());
    }
    ASSERT_EQ(server.peers().size(), 1u);
    EXPECT_EQ(server.peers()[0].id, "phone-id");
    EXPECT_EQ(server.sync().busy_there().lock()->count("chat-1"), 0u);
    EXPECT_EQ(server.sync().busy_there().lock()->count("chat-2"), 1u);
    EXPECT_EQ(record.at("problem"), nullptr);
    EXPECT_EQ(record.at("devices").as_array().size(), 1u);
    EXPECT_EQ(testing::read_text(server.data() / "sync" / "devices.json").find("studio-id"), std::string::npos);
    // The main window hears the serving state.
    bool state_sent = false;
    for (const auto& emitted : server.shell().emitted())
        state_sent = state_sent || (emitted.event == "remote" && emitted.payload.at("what") == "state");
    EXPECT_TRUE(state_sent);

    // Forgetting what is not paired still answers the record.
    EXPECT_TRUE(remote_forget(server.remote(), "nobody").at("devices").is_array());
}

TEST(PairedDevices, a_devices_file_that_cannot_be_written_is_reported_and_the_change_holds) {
    TicketServer server;
    // A file where the sync folder should be: no one can write beneath it, root included.
    fs::remove_all(server.data() / "sync");
    // The temporary stream closes at the end of this statement, so the file already blocks the
    // folder when the next call tries to save.
    std::ofstream(server.data() / "sync") << "in the way";

    auto changed = remote_may(server.remote(), "studio-id", "sync", false);
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().starts_with("Could not save: ")) << changed.error();
    // The error reports just the failed save: the permission is already off in memory and stays
    // off, so a full disk cannot keep a device's access alive.
    EXPECT_FALSE(server.peer("studio-id").may.sync);

    auto off = remote_may(server.remote(), "studio-id", "remote", false);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().starts_with("Could not save: ")) << off.error();
    EXPECT_FALSE(server.peer("studio-id").may.remote);

    // Removal reports a failed save in the record's `problem` and still drops the phone, which
    // leaves Studio as the one peer.
    const json::value record = remote_forget(server.remote(), "phone-id");
    ASSERT_TRUE(record.at("problem").is_string());
    EXPECT_TRUE(std::string(record.at("problem").as_string()).starts_with("Could not save: "));
    EXPECT_EQ(server.peers().size(), 1u);
}

TEST(PairedDevices, sync_pair_checks_the_address_and_code_before_anything_else) {
    ScopedEnv hidden("QUORVANE_HIDDEN", "1");
    TicketServer server;
    // The fixture owns the state, so this pointer gets a deleter that does nothing. It must not be
    // used after `server` has gone.
    auto remote = std::shared_ptr<RemoteState>(&server.remote(), [](RemoteState*) {});
    Runtime runtime;
    struct Case {
        const char* addr;
        const char* code;
        bool passes;
    };
    // Spaces around and inside the code are ignored, including the no-break and the ideographic
    // space. What remains must be exactly six ASCII digits: five, seven, a letter or Arabic-Indic
    // digits fail, as does a blank address.
    const Case cases[] = {
        {"  studio ", "12 34 56", true}, {"studio", "\u00a0123456\u3000", true}, {"", "123456", false},
        {"  \t", "123456", false},     {"studio", "12345", false},          {"studio", "12345a", false},
        {"studio", "1234567", false},  {"studio", "\u0661\u0662\u0663\u0664\u0665\u0666", false},
    };
    for (const auto& c : cases) {
        std::promise<std::expected<std::string, std::string>> done;
        auto future = done.get_future();
        // The lambda captures nothing and takes its values as parameters, because a coroutine
        // keeps its parameters but not the closure, which is destroyed at the end of this
        // statement. The promise is a reference into this turn of the loop.
        runtime.spawn("pairing", [](std::shared_ptr<RemoteState> remote, std::string addr, std::string code,
                                    std::promise<std::expected<std::string, std::string>>& done)
                                     -> asio::awaitable<void> {
            done.set_value(co_await sync_pair(remote, addr, code));
        }(remote, c.addr, c.code, done));
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // A test run has no device server, so a passing check ends there.
        EXPECT_EQ(future.get(), std::unexpected(std::string(c.passes ? kTestRunNoNetworkText
                                                                     : kTypeAddressAndCodeText)))
            << c.addr << "/" << c.code;
    }
}

}  // namespace
}  // namespace qv
