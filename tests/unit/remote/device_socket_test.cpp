// The device socket against real WebSocket clients (the npm package ws,
// driven by tests/peers/ws_devices.mjs) on a device server on 127.0.0.1.
#include "remote/device_socket.h"

#include "remote/device_server.h"
#include "remote/router.h"

#include "support/app_fixture.h"
#include "support/node_process.h"
#include "support/parsed.h"
#include "sync/sync.h"
#include "util/hash.h"
#include "util/runtime.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An upper bound, not a delay: waits that use it end as soon as their condition or event arrives,
// so only a failing test spends the whole 20 s.
constexpr auto kWaitLimit = 20s;
// Each device's token repeats a different letter, so the hashes stored for them differ too. The
// wrong token in the admission test repeats 'f' and so matches none of them.
const std::string kPhoneToken(64, 'a');
const std::string kTabletToken(64, 'b');
const std::string kSleepingToken(64, 'c');

// The sibling of the fakes folder: with QUORVANE_FAKES as /t/fakes this gives /t/peers. The macro
// must not end in a slash, or parent_path() would strip only that slash and the result would be
// /t/fakes/peers.
fs::path peers_folder() { return fs::path(QUORVANE_FAKES).parent_path() / "peers"; }

// Polls ready on the calling thread every 5 ms, for state that server threads change at a moment
// the test cannot observe. ready runs many times, so it must have no side effects, and it must not
// block, because the deadline is looked at only between calls.
template <class F>
bool eventually(F ready) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (!ready()) {
        // Checked only after ready has said no, so a condition that already holds succeeds without
        // any sleep.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A paired browser as the device list keeps it: the peer holds only the SHA-256 of the token,
// while the test presents the token itself. With remote_on false the token still matches a peer,
// but the upgrade must be refused as if it were unknown.
Peer browser(std::string id, const std::string& token, bool remote_on) {
    Peer peer;
    peer.id = std::move(id);
    peer.name = peer.id;
    peer.kind = std::string(kBrowserKind);
    peer.may.remote = remote_on;
    peer.inh = sha256_hex(token);
    return peer;
}

// The backend with paired browsers, its device server on a loopback port and
// a node process holding the devices' sockets.
class SocketRig {
public:
    // Peers and tailnet domain are in place before the server starts, so the first connection
    // already meets the full configuration. A failed start throws, which fails the test before any
    // socket is tried.
    SocketRig() {
        m_remote = m_app.app().state<RemoteState>();
        {
            // The braces end cfg's life here, before the next lock is taken and before the server
            // starts.
            auto cfg = m_remote->sync->cfg().lock();
            cfg->peers.push_back(browser("phone", kPhoneToken, true));
            cfg->peers.push_back(browser("tablet", kTabletToken, true));
            cfg->peers.push_back(browser("sleeping", kSleepingToken, false));
        }
        {
            std::lock_guard lock(m_remote->tailnet_domain_lock);
            m_remote->tailnet_domain = "tail77.ts.net";
        }
        // No port is named here. url(), own_origin() and raw_get() ask the running server for it,
        // so they work only after this has succeeded.
        auto started = HttpServer::start(m_app.app().runtime(), HttpServerOptions{.check_head = remote_check_head},
                                         remote_router(m_remote));
        if (!started) throw std::runtime_error(started.error());
        m_server = *started;
        // Both pipes are needed: order() writes commands to the node's input and next() reads
        // events from its output.
        m_node = testing::start_node(
            {.folder = peers_folder(), .arguments = {"ws_devices.mjs"}, .with_input = true, .with_output = true});
        if (m_node.pid == 0) throw std::runtime_error("node did not start");
    }
    // The clients end before the server stops. The command runner is set without naming a rig, so
    // it would stay for later tests; emptying it keeps them from calling into a Gates that no
    // longer exists.
    ~SocketRig() {
        testing::end_node(m_node);
        m_server->stop();
        set_socket_command_runner_for_tests({});
    }

    RemoteState& remote() { return *m_remote; }
    testing::AppFixture& app() { return m_app; }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_server->port()) + "/ws"; }
    // Has to agree with the host and port in url(): the cookie is accepted only from this origin,
    // and the same address with port 5173 gets a 403.
    std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(m_server->port()); }

    // Sends one order as one line of JSON; the newline marks its end for the node process. A short
    // write counts as a failure, since half a line would garble the next order. ASSERT_EQ returns
    // from this helper only, so the calling test carries on after a failure.
    void order(const json::value& line) {
        const std::string text = write_json(line) + "\n";
        ASSERT_EQ(::write(m_node.input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Only asks for the socket and does not wait. The outcome comes later as an "open" or
    // "refused" event under the same name, to be fetched with next().
    void open(std::string_view name, json::object headers, json::array protocols = {}) {
        order(json::object{{"op", "open"}, {"name", name}, {"url", url()}, {"headers", std::move(headers)},
                           {"protocols", std::move(protocols)}});
    }
    // Opens a socket with the cookie from its own page and waits until it is open.
    void open_own(std::string_view name, const std::string& token) {
        open(name, {{"Origin", own_origin()}, {"Cookie", "quorvane_device=" + token}});
        // Takes the "open" event out of the queue, so the first thing a test reads afterwards is
        // what the server sent.
        auto opened = next(name);
        ASSERT_TRUE(opened && opened->at("event") == "open") << (opened ? write_json(*opened) : "nothing");
    }
    // Passes the text on untouched, which is how a test gets a frame such as "{not json" to the
    // server; send() can only produce valid JSON.
    void send_text(std::string_view name, std::string_view text) {
        order(json::object{{"op", "send"}, {"name", name}, {"text", text}});
    }
    void send(std::string_view name, const json::value& frame) { send_text(name, write_json(frame)); }

    // The next event of that socket, or none within the limit.
    std::optional<json::object> next(std::string_view name, std::chrono::milliseconds limit = kWaitLimit) {
        // One deadline for the whole call: events that arrive for other sockets do not prolong the
        // wait.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Looks at stored events before reading the pipe, because an earlier call waiting for
            // another socket may already have read this one's. Asking for "tablet" while "phone"
            // events arrive stores those for later.
            auto& waiting = m_events[std::string(name)];
            if (!waiting.empty()) {
                json::object event = std::move(waiting.front());
                waiting.erase(waiting.begin());
                return event;
            }
            // Rounds down to whole milliseconds, so less than one millisecond left counts as
            // expired.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{m_node.output, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check above
            // decides whether to give up.
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            const ssize_t got = ::read(m_node.output, buffer, sizeof buffer);
            // Zero means the node process closed its output. No further event can come, so the
            // call ends at once without using up the limit.
            if (got <= 0) return std::nullopt;
            // One read may hold several lines or stop in the middle of one. Whole lines are taken
            // out below, and an unfinished tail stays in m_pending until a later read completes
            // it.
            m_pending.append(buffer, static_cast<std::size_t>(got));
            for (auto end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
                json::object event = testing::parsed(m_pending.substr(0, end)).as_object();
                m_pending.erase(0, end + 1);
                // The name is copied into the map's key before the event is moved into the queue.
                // Events keep their arrival order per socket, but the order between different
                // sockets is lost.
                m_events[std::string(event.at("name").as_string())].push_back(std::move(event));
            }
        }
    }
    // The next message's frame, or null when the next event is something else.
    json::value next_frame(std::string_view name) {
        auto event = next(name);
        if (!event || event->at("event") != "message") return json::value(nullptr);
        return testing::parsed(std::string(event->at("text").as_string()));
    }

    // A GET /ws sent by hand, for openings no WebSocket client would send.
    http::response<http::string_body> raw_get(const std::vector<std::pair<std::string, std::string>>& headers) {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_server->port()));
        timeval limit{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        http::request<http::string_body> request(http::verb::get, "/ws", 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(m_server->port()));
        for (const auto& [name, value] : headers) request.set(name, value);
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        boost::system::error_code error;
        // A failed read leaves the response as it was constructed, with status 200. No case
        // expects 200, so the failure shows up as a wrong status.
        http::read(socket, buffer, response, error);
        return response;
    }

    // The server changes this map as connections come and go, so it is read under its lock. The
    // count can be out of date on return, hence eventually() around most waits for a closing.
    std::size_t sockets() {
        std::lock_guard guard(m_remote->device_sockets_lock);
        return m_remote->device_sockets.size();
    }
    // A device may hold several connections at once, each with its own number. Voice ownership
    // goes by that number, not by the device's id.
    std::vector<std::uint64_t> connections_of(std::string_view device) {
        std::vector<std::uint64_t> found;
        std::lock_guard guard(m_remote->device_sockets_lock);
        for (const auto& [number, socket] : m_remote->device_sockets)
            if (socket.device_id == device) found.push_back(number);
        return found;
    }

private:
    testing::AppFixture m_app;
    std::shared_ptr<RemoteState> m_remote;
    std::shared_ptr<HttpServer> m_server;
    testing::NodeProcess m_node;
    // The start of a line whose newline has not been read yet.
    std::string m_pending;
    // Events read but not yet asked for, by the socket name given to open(). Two sockets opened
    // under one name would share a queue.
    std::map<std::string, std::vector<json::object>> m_events;
};

// Commands that wait until the test lets them go: {"cmd": "hold", "args": {"gate": name}}.
class Gates {
public:
    // The runner keeps a pointer to this object, so the Gates must stay alive while commands can
    // still reach it. The answer to a held command is the gate's name, which tells the test which
    // one finished.
    SocketCommandRunner runner() {
        return [this](std::shared_ptr<RemoteState>, std::uint64_t, std::string cmd,
                      json::value args) -> asio::awaitable<std::expected<json::value, std::string>> {
            // Also shows what bypasses the runner: a "sync" sent while it is installed is still
            // answered with ok, not with this error.
            if (cmd != "hold") co_return std::unexpected("not held: " + cmd);
            const std::string name(args.at("gate").as_string());
            // Takes its copy before waiting, so m_lock is not held while the command is suspended.
            // Otherwise release() could never get in to open the gate.
            CancelToken gate = token(name);
            co_await gate.wait();
            co_return json::value(json::string(name));
        };
    }
    // Cancels a copy, which works because copies of a CancelToken share one state. If the command
    // has not arrived yet, this creates the gate it will find.
    void release(const std::string& name) { token(name).cancel(); }

private:
    // Creates the gate on first use, whichever side comes first. The lock is needed because the
    // test thread and the commands on the server's side both look gates up.
    CancelToken token(const std::string& name) {
        std::lock_guard guard(m_lock);
        return m_gates[name];
    }
    std::mutex m_lock;
    std::map<std::string, CancelToken> m_gates;
};

// Linux only. From a line such as "VmRSS:   1234 kB" the first six characters are dropped, stoll
// skips the spaces and stops at " kB", and 1234 * 1024 gives 1263616 bytes. Returns -1 when the
// file or the line is missing.
std::int64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// The cookie counts only from the server's own origin. Pages elsewhere in the tailnet must offer
// the token as a second subprotocol after "quorvane", and the server then picks "quorvane", never
// echoing the token. An origin that is not accepted gets 403; a missing, wrong or disabled token
// gets 401.
TEST(DeviceSocket, the_upgrade_admits_a_device_only_from_its_own_page_or_with_its_token_offered) {
    SocketRig rig;
    const std::string cookie = "quorvane_device=" + kPhoneToken;
    struct Case {
        std::string_view what;
        std::optional<std::string> origin;
        std::optional<std::string> cookie;
        json::array protocols;
        int status;           // 101 when admitted
        std::string_view answer;  // the refusal's body, or the chosen subprotocol
    };
    const Case cases[] = {
        {"the cookie from its own page", rig.own_origin(), cookie, {}, 101, ""},
        {"the cookie offering quorvane", rig.own_origin(), cookie, {"quorvane"}, 101, "quorvane"},
        {"the token from another computer's page", "https://desk.tail77.ts.net:8443", std::nullopt,
         {"quorvane", kPhoneToken}, 101, "quorvane"},
        {"the token from the address of another computer", "http://100.101.102.103:8797", std::nullopt,
         {"quorvane", kPhoneToken}, 101, "quorvane"},
        {"the cookie from another port of this machine", "http://127.0.0.1:5173", cookie, {}, 403,
         "Not from this page"},
        {"the cookie from another computer's page", "https://desk.tail77.ts.net:8443", cookie, {"quorvane"}, 403,
         "Not from this page"},
        {"the token from a page outside the tailnet", "https://pages.example.com", std::nullopt,
         {"quorvane", kPhoneToken}, 403, "Not from this page"},
        {"no Origin", std::nullopt, cookie, {}, 403, "Not from this page"},
        {"no token", rig.own_origin(), std::nullopt, {"quorvane"}, 401, "Pair this device first"},
        {"a wrong token", rig.own_origin(), "quorvane_device=" + std::string(64, 'f'), {}, 401,
         "Pair this device first"},
        {"remote control off", rig.own_origin(), "quorvane_device=" + kSleepingToken, {}, 401,
         "Pair this device first"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A name of its own for each case, so events do not mix. Admitted sockets are left open,
        // which the count at the end relies on.
        const std::string name = "case" + std::to_string(n++);
        json::object headers;
        if (c.origin) headers["Origin"] = *c.origin;
        if (c.cookie) headers["Cookie"] = *c.cookie;
        rig.open(name, headers, c.protocols);
        auto event = rig.next(name);
        ASSERT_TRUE(event) << c.what;
        if (c.status == 101) {
            EXPECT_EQ(event->at("event"), "open") << c.what << ": " << write_json(*event);
            EXPECT_EQ(std::string_view(event->at("protocol").as_string()), c.answer) << c.what;
        } else {
            EXPECT_EQ(event->at("event"), "refused") << c.what << ": " << write_json(*event);
            // Other events carry no status or body to compare, so the remaining checks are skipped
            // and the next case still runs.
            if (event->at("event") != "refused") continue;
            EXPECT_EQ(event->at("status").to_number<int>(), c.status) << c.what;
            EXPECT_EQ(std::string_view(event->at("body").as_string()), c.answer) << c.what;
        }
    }

    // Every connection marked the phone seen and saved the device list.
    Peer phone;
    for (const Peer& peer : rig.remote().sync->cfg().lock()->peers)
        if (peer.id == "phone") phone = peer;
    // The list in memory must carry the time, and the file must hold that same value, so a change
    // that is made but not saved fails the search below.
    EXPECT_GT(phone.seen, 0);
    std::ifstream saved(rig.app().data() / "sync" / "devices.json");
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_NE(text.str().find("\"seen\": " + std::to_string(phone.seen)), std::string::npos) << text.str();
    // Four cases admit the phone, two by cookie and two by offered token. The refused ones must
    // not have left a connection behind.
    EXPECT_EQ(rig.connections_of("phone").size(), 4u);
}

TEST(DeviceSocket, an_opening_that_is_not_a_valid_handshake_gets_the_websocket_layers_refusal_before_any_check) {
    SocketRig rig;
    // Leaves out Sec-WebSocket-Version, so each case can add its own.
    const std::vector<std::pair<std::string, std::string>> valid = {
        {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    struct Case {
        std::string_view what;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
        auto all = valid;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const Case cases[] = {
        {"a plain GET", {}, 400},
        {"no key", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}, 400},
        {"an old version", with({{"Sec-WebSocket-Version", "8"}}), 426},
        // A valid opening without a token only then meets the checks.
        {"a valid opening", with({{"Sec-WebSocket-Version", "13"}}), 401},
    };
    // The last case sends neither Origin nor token and gets 401, whereas a cookie without Origin
    // gets 403 in the test above: a missing token is answered before a missing Origin.
    for (const auto& c : cases) {
        auto answer = rig.raw_get(c.headers);
        EXPECT_EQ(answer.result_int(), c.status) << c.what << ": " << answer.body();
        // Only this body is the device check's own; the other refusals are compared by status
        // alone.
        if (c.status == 401) { EXPECT_EQ(answer.body(), "Pair this device first"); }
    }
    EXPECT_EQ(rig.sockets(), 0u);
}

TEST(DeviceSocket, commands_are_answered_with_their_ids_and_frames_that_are_not_json_get_nothing) {
    SocketRig rig;
    rig.open_own("phone", kPhoneToken);
    const std::string unknown = "Quorvane on the computer does not know that. Update Quorvane on the computer.";
    rig.send("phone", json::object{{"id", 7}, {"cmd", "no_such_command"}});
    // Compares the written text, so the order of the members counts as well: "id" comes before
    // "err".
    EXPECT_EQ(write_json(rig.next_frame("phone")), write_json(json::object{{"id", 7}, {"err", unknown}}));
    // Silence cannot be awaited directly. The next command is sent without an id, and its answer
    // being the next frame proves that this text got none.
    rig.send_text("phone", "{not json");
    rig.send("phone", json::object{{"cmd", "no_such_command"}, {"args", json::object{{"x", 1}}}});
    EXPECT_EQ(write_json(rig.next_frame("phone")), write_json(json::object{{"id", nullptr}, {"err", unknown}}));
    // JSON but not an object: a command with the empty name and no id.
    rig.send("phone", json::value(json::array{1, 2}));
    EXPECT_EQ(write_json(rig.next_frame("phone")), write_json(json::object{{"id", nullptr}, {"err", unknown}}));
    // An id may be any JSON and comes back unchanged, and a cmd that is not a string is treated
    // like an unknown command.
    rig.send("phone", json::object{{"id", json::array{"a", 1}}, {"cmd", 5}});
    EXPECT_EQ(write_json(rig.next_frame("phone")),
              write_json(json::object{{"id", json::array{"a", 1}}, {"err", unknown}}));
    // "sync" is the connection's own: answered at once.
    rig.send("phone", json::object{{"id", "s"}, {"cmd", "sync"}, {"args", json::object{{"delta", json::object()}}}});
    EXPECT_EQ(write_json(rig.next_frame("phone")), R"({"id":"s","ok":null})");
}

TEST(DeviceSocket, slow_commands_answer_as_they_finish_while_a_later_sync_is_applied_first) {
    SocketRig rig;
    Gates gates;
    // Set before any command is sent, so both "hold" commands reach the gates.
    set_socket_command_runner_for_tests(gates.runner());
    rig.open_own("phone", kPhoneToken);
    rig.send("phone", json::object{{"id", 1}, {"cmd", "hold"}, {"args", json::object{{"gate", "first"}}}});
    rig.send("phone", json::object{{"id", 2}, {"cmd", "hold"}, {"args", json::object{{"gate", "second"}}}});
    rig.send("phone", json::object{{"id", 3}, {"cmd", "sync"}, {"args", json::object{{"delta", json::object()}}}});
    EXPECT_EQ(write_json(rig.next_frame("phone")), R"({"id":3,"ok":null})");
    // Released in the reverse of the order sent: the answers must follow the finishing order, with
    // the ids telling them apart.
    gates.release("second");
    EXPECT_EQ(write_json(rig.next_frame("phone")), R"({"id":2,"ok":"second"})");
    gates.release("first");
    EXPECT_EQ(write_json(rig.next_frame("phone")), R"({"id":1,"ok":"first"})");

    // A command that finishes after its device left makes no frame.
    const auto dropped = dropped_socket_answers_for_tests();
    rig.send("phone", json::object{{"id", 4}, {"cmd", "hold"}, {"args", json::object{{"gate", "late"}}}});
    rig.order(json::object{{"op", "close"}, {"name", "phone"}});
    auto closed = rig.next("phone");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at("event"), "close") << write_json(*closed);
    // The server must have forgotten the socket before the gate opens, or the command might still
    // find its device connected and not count as dropped.
    ASSERT_TRUE(eventually([&] { return rig.sockets() == 0; }));
    gates.release("late");
    EXPECT_TRUE(eventually([&] { return dropped_socket_answers_for_tests() == dropped + 1; }));
}

TEST(DeviceSocket, answers_news_reach_every_device_and_bye_ends_only_the_devices_named) {
    SocketRig rig;
    rig.open_own("phone", kPhoneToken);
    rig.open_own("tablet", kTabletToken);
    ASSERT_EQ(rig.sockets(), 2u);

    const json::value news = json::object{{"pane", "p1"}, {"news", json::object{{"text", "Hel"}}}};
    // One call reaches both devices, wrapped as an event named "reply", and the app itself, which
    // the check on emitted() confirms.
    relay_news(rig.app().app(), news);
    const std::string reply = write_json(json::object{{"ev", "reply"}, {"data", news}});
    EXPECT_EQ(write_json(rig.next_frame("phone")), reply);
    EXPECT_EQ(write_json(rig.next_frame("tablet")), reply);
    EXPECT_FALSE(rig.app().emitted("reply").empty());

    bye_device(rig.remote(), "phone", "removed");
    // Checked without waiting: bye_device takes the connection out before it returns, though its
    // last frame and the close are still on their way to the client.
    EXPECT_EQ(rig.connections_of("phone").size(), 0u);
    EXPECT_EQ(write_json(rig.next_frame("phone")), R"({"ev":"bye","data":"removed"})");
    auto closed = rig.next("phone");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at("event"), "close");
    // 1000 is WebSocket's normal closure, so the device sees an orderly end after the reason in
    // the "bye" frame.
    EXPECT_EQ(closed->at("code").to_number<int>(), 1000);

    // The tablet's next frame is this one, which also shows that the phone's bye was not sent to
    // it.
    push_socket_event(rig.remote(), "sync", json::object{{"order", json::array{"c1"}}});
    EXPECT_EQ(write_json(rig.next_frame("tablet")), R"({"ev":"sync","data":{"order":["c1"]}})");
    (void)end_remote_sessions(rig.remote());
    EXPECT_EQ(rig.sockets(), 0u);
    EXPECT_EQ(write_json(rig.next_frame("tablet")), R"({"ev":"bye","data":"off"})");
    closed = rig.next("tablet");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->at("event"), "close");
}

TEST(DeviceSocket, a_device_that_owns_voice_typing_gives_it_back_when_its_socket_closes) {
    SocketRig rig;
    rig.open_own("phone", kPhoneToken);
    rig.open_own("tablet", kTabletToken);
    const auto phone = rig.connections_of("phone");
    ASSERT_EQ(phone.size(), 1u);
    auto remote = rig.app().app().state<RemoteState>();
    auto owner = set_voice_owner(remote, true, phone[0]);
    // Only the phone is read here. The tablet's queue is checked at the end, where a stray voice
    // line would turn up first.
    voice_to_devices(owner, json::object{{"ready", true}});
    EXPECT_EQ(write_json(rig.next_frame("phone")), R"({"ev":"voice","data":{"ready":true}})");

    rig.order(json::object{{"op", "close"}, {"name", "phone"}});
    ASSERT_TRUE(eventually([&] { return rig.connections_of("phone").empty(); }));
    // A second wait, because ownership may be given back a moment after the connection leaves the
    // map.
    EXPECT_TRUE(eventually([&] { return !voice_owned_by(*remote, phone[0]); }));
    // The lines go to this computer again, not to the other device.
    voice_to_devices(owner, json::object{{"ready", true}});
    // Used as a marker: had the voice line gone to the tablet, it would arrive ahead of this
    // answer and the comparison would fail.
    rig.send("tablet", json::object{{"id", 1}, {"cmd", "sync"}, {"args", json::object{{"delta", json::object()}}}});
    EXPECT_EQ(write_json(rig.next_frame("tablet")), R"({"id":1,"ok":null})");
}

TEST(DeviceSocket, a_device_that_stops_reading_is_cut_off_before_its_frames_grow_this_computers_memory) {
    SocketRig rig;
    rig.open_own("phone", kPhoneToken);
    rig.open_own("tablet", kTabletToken);
    // The client stays connected but stops reading, so once the network buffers are full the
    // server's frames pile up in its own queue.
    rig.order(json::object{{"op", "pause"}, {"name", "phone"}});
    // Past the tablet's reach too, so only the sleeping phone's queue grows.
    rig.order(json::object{{"op", "close"}, {"name", "tablet"}});
    ASSERT_TRUE(eventually([&] { return rig.connections_of("tablet").empty(); }));

    // One MiB per push, so the loop below counts in MiB: shifting the limit right by 20 turns
    // bytes into MiB. A limit of 8 MiB, for example, would mean 48 pushes.
    const json::value big = json::string(std::string(1 << 20, 'x'));
    // Taken after the big string exists, so that string is not counted as growth.
    const auto before = resident_bytes();
    // Six times the bound: a queue without one would keep all of it.
    for (int i = 0; i < 6 * static_cast<int>(kSocketQueueLimit >> 20); ++i) push_socket_event(rig.remote(), "reply", big);
    // The tablet has already left, so zero sockets means that the phone was cut off by the server;
    // the test never closes it.
    EXPECT_TRUE(eventually([&] { return rig.sockets() == 0; }));
    // Twice the limit leaves room for copies and buffers, yet stays far below the six times that
    // an unbounded queue would hold.
    EXPECT_LT(resident_bytes() - before, static_cast<std::int64_t>(2 * kSocketQueueLimit)) << "the queue was not bounded";
}

}  // namespace
}  // namespace qv
