// Pairing with another computer by the address the user typed, and asking
// it for a ticket, against the fake tailscale and a scripted device server
// of that computer. Each test runs again in namespaces of its own: the fake
// stands at /usr/local/bin/tailscale, and the Tailscale addresses of both
// computers are on that network's loopback.
#include "remote/computer_pairing.h"
#include "remote/device_server.h"
#include "remote/tickets.h"

#include "remote/own_namespaces.h"

#include "platform/headless/headless_shell.h"
#include "support/parsed.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "sync/rounds.h"
#include "sync/sync_fixture.h"
#include "util/hash.h"
#include "util/http_server.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sys/mount.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

// The real path is used, not one under a temporary folder, which is why PairingNet mounts an empty
// folder over /usr/local/bin before copying the fake there.
const fs::path kInstalled = "/usr/local/bin/tailscale";
constexpr std::string_view kNotOnTailnet =
    "That is not a computer on your Tailscale network, so the code was not sent. Use the name or the address "
    "Tailscale shows for it.";
// 64 characters, as long as the tokens this computer makes. The tests look for it again as the
// stored peer's out value and as the Bearer value sent to /ticket.
const std::string kTheirToken(64, 'b');

// What the other computer's device server answers next, and what it was sent.
struct Script {
    // Guards the fields below, which the server's handler and the test body both use. Let go of it
    // before calling answer or pairing again: both lock it, and a std::mutex cannot be taken twice
    // by one thread.
    std::mutex lock;
    int status = 200;
    std::string body;
    // One entry is added to each of the three vectors per request, so the same index in all of
    // them means the same request.
    std::vector<std::string> paths;
    std::vector<json::value> bodies;
    std::vector<std::string> authorizations;
};

// The DNS names are passed with their trailing dot, while the tests type them without it.
json::value peer_entry(std::string host, std::string dns, json::array ips) {
    return json::object{{"HostName", std::move(host)}, {"DNSName", std::move(dns)}, {"TailscaleIPs", std::move(ips)}};
}

// The user's tailnet as the fake reports it.
json::array tailnet_peers() {
    return json::array{
        peer_entry("studio", "studio.tail1234.ts.net.", json::array{"100.101.102.103", "fd7a:115c:a1e0::3"}),
        // Two shared machines with the same short name and host name.
        peer_entry("box", "box.tail1234.ts.net.", json::array{"100.101.102.104"}),
        peer_entry("box", "box.other.ts.net.", json::array{"100.101.102.106"}),
        peer_entry("Mini", "desk-f.tail1234.ts.net.", json::array{"100.101.102.104"}),
        peer_entry("late", "late.tail1234.ts.net.", json::array{"fd7a:115c:a1e0::5", "100.101.102.105"}),
        peer_entry("sixer", "sixer.tail1234.ts.net.", json::array{"fd7a:115c:a1e0::6"}),
    };
}

// Sets up both computers in one process: this one as the app state under test, the other as HTTP
// servers that answer from the Script. QV_IN_OWN_NAMESPACES has to come first in a test, because
// the constructor mounts over /usr/local/bin and adds network addresses, which must not reach the
// real system.
class PairingNet {
public:
    // The checks here are EXPECT because the fatal ASSERT macros return from the function and
    // cannot be used in a constructor.
    PairingNet() {
        // A new network namespace starts with its loopback down, and nothing could connect until
        // it is up.
        EXPECT_EQ(std::system("ip link set lo up"), 0);
        for (const char* ip : {"100.100.7.7", "100.101.102.103", "100.101.102.104", "100.101.102.105"})
            EXPECT_EQ(std::system(("ip addr add " + std::string(ip) + "/32 dev lo").c_str()), 0);
        // The mount hides what the folder held, so the copy below meets no installed tailscale and
        // overwrites none.
        EXPECT_EQ(::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        ::setenv("HOME", m_home.path().c_str(), 1);
        fs::create_directories(fake_folder());
        fs::copy_file(fs::path(QUORVANE_FAKES) / "tailscale", kInstalled);
        // Sets the mode to 0755 whatever the fake has in the source tree, since a copy that is not
        // executable could not be run.
        fs::permissions(kInstalled, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                        fs::perms::group_exec | fs::perms::others_exec);
        scenario(json::object{{"peers", tailnet_peers()}});
        // This check is set for the whole process, so the destructor has to clear it again.
        set_tailscale_check([] { return true; });
        WindowOptions main;
        main.label = "main";
        EXPECT_TRUE(m_shell.create_window(main));
        m_remote = make_remote_state(m_app, testing::make_sync(m_data.path()));
        *sync().serve_addr().lock() = asio::ip::tcp::endpoint(asio::ip::make_address("100.100.7.7"), 8797);
        // Port 8797 is the one stored when the user types none, and 9000 is there for addresses
        // with a typed port. Both servers share one Script, so the stored addr, not the script,
        // tells which port was chosen.
        for (std::uint16_t port : {std::uint16_t(8797), std::uint16_t(9000)}) {
            HttpServerOptions options{.address = "0.0.0.0", .port = port};
            auto started = HttpServer::start(m_runtime, options, scripted_handler());
            EXPECT_TRUE(started) << (started ? "" : started.error());
            // The pointer is kept only after a successful start, since the destructor calls stop
            // on each entry.
            if (started) m_servers.push_back(*started);
        }
    }
    ~PairingNet() {
        // The servers run on m_runtime, so they are stopped before it is.
        for (auto& server : m_servers) server->stop();
        set_tailscale_check(nullptr);
        m_runtime.stop();
    }

    void scenario(const json::object& scenario) const {
        // The file is written anew each time, so an earlier scenario leaves nothing behind. The
        // stream is a temporary that closes at the end of the statement, so the text is on disk
        // before the next pairing runs the fake.
        std::ofstream(fake_folder() / "scenario.json") << write_json(scenario);
    }
    // The answer is not used up by a request: it stays until the next call replaces it.
    void answer(int status, std::string body) {
        std::lock_guard guard(m_script->lock);
        m_script->status = status;
        m_script->body = std::move(body);
    }
    void answer_computer(std::string_view id, std::string_view name) {
        answer(200, write_json(json::object{{"id", id}, {"name", name}, {"token", kTheirToken}, {"os", "linux"}}));
    }
    std::expected<std::string, std::string> pair(std::string address, std::string code = "123456") {
        return *testing::run_task(m_runtime, pair_with_computer(m_runtime, *m_remote, std::move(address), std::move(code)));
    }
    std::expected<void, std::string> open(std::string id) {
        return *testing::run_task(m_runtime, remote_open(m_remote, std::move(id)));
    }
    // remote_open outside a test run, the shell's main loop turning while it waits for the browser.
    std::expected<void, std::string> open_outside_a_test_run(std::string id) {
        testing::ScopedEnv hidden("QUORVANE_HIDDEN", nullptr);
        // The last argument is false here and true for m_app; it is what makes this a real run,
        // together with the variable unset above.
        AppContext real_run(m_shell, m_runtime, false);
        // The new state shares the Sync of m_remote, so computers paired through pair are known to
        // it too.
        auto remote = make_remote_state(real_run, m_remote->sync);
        auto opening = testing::start_task(m_runtime, remote_open(remote, std::move(id)));
        // The task must not be waited for by blocking: this thread has to keep turning the shell's
        // loop, or the browser step would not get its turn. A wait of zero seconds only asks
        // whether the result is there.
        const bool ended = m_shell.run_until([&] {
            return opening.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }, testing::kTaskLimit);
        // Calling get on a task that has not ended would hang the test, so running out of time
        // becomes an error.
        if (!ended) return std::unexpected(std::string("remote_open did not end in time"));
        return opening.get();
    }
    Script& script() { return *m_script; }
    Sync& sync() { return *m_remote->sync; }
    RemoteState& remote() { return *m_remote; }
    std::shared_ptr<Sync> shared_sync() { return m_remote->sync; }
    // Returns a copy made under the config lock, so a test can look through it without holding the
    // lock, and has to call again to see later changes.
    std::vector<Peer> peers() { return sync().cfg().lock()->peers; }
    HeadlessShell& shell() { return m_shell; }
    AppContext& app() { return m_app; }
    const fs::path& data() const { return m_data.path(); }

private:
    fs::path fake_folder() const { return m_home.path() / ".tailscale-fake"; }

    HttpHandler scripted_handler() {
        // The Script is captured as a shared pointer, so it lives as long as the handler does.
        // There is no co_await in the body, so the lock is not held across a suspension.
        return [script = m_script](ServedRequest request) -> asio::awaitable<ServedResponse> {
            std::lock_guard guard(script->lock);
            script->paths.emplace_back(request.target());
            auto body = parse_json(request.body());
            // A body that is not JSON is recorded as null instead of being skipped, which keeps
            // the vectors in step.
            script->bodies.push_back(body ? *body : json::value());
            const auto authorization = request.find(http::field::authorization);
            // A request without the header is recorded as an empty string.
            script->authorizations.emplace_back(authorization == request.end() ? "" : authorization->value());
            ServedResponse answer = plain_response(static_cast<http::status>(script->status), script->body);
            co_return answer;
        };
    }

    testing::TempDir m_home, m_data;
    HeadlessShell m_shell;
    Runtime m_runtime;
    // Holds on to the shell and the runtime, so it is declared after them: members are built in
    // this order and destroyed in reverse.
    AppContext m_app{m_shell, m_runtime, true};
    std::shared_ptr<RemoteState> m_remote;
    std::shared_ptr<Script> m_script = std::make_shared<Script>();
    std::vector<std::shared_ptr<HttpServer>> m_servers;
};

TEST(ComputerPairing, the_typed_address_chooses_one_tailscale_peer_and_its_first_ipv4_address) {
    QV_IN_OWN_NAMESPACES();
    PairingNet net;
    struct Case {
        const char* typed;
        const char* stored;  // the peer's addr, or empty when pairing fails
    };
    const Case cases[] = {
        {"studio", "100.101.102.103:8797"},
        {"  Studio.tail1234.ts.net.  ", "100.101.102.103:8797"},
        {"http://studio/", "100.101.102.103:8797"},
        {"studio:9000", "100.101.102.103:9000"},
        {"http://studio:9000//", "100.101.102.103:9000"},
        // The short name of two peers, and their host name too.
        {"box", ""},
        // No DNS name fits: the host name, letter case aside.
        {"mini", "100.101.102.104:8797"},
        // A typed Tailscale address: the request goes to that peer's first IPv4 address.
        {"100.101.102.105", "100.101.102.105:8797"},
        {"fd7a:115c:a1e0::3", "100.101.102.103:8797"},
        {"[fd7a:115c:a1e0::3]", "100.101.102.103:8797"},
        {"[fd7a:115c:a1e0::3]:9000", "100.101.102.103:9000"},
        // IPv6 only.
        {"sixer", ""},
        {"fd7a:115c:a1e0::6", ""},
        {"elsewhere", ""},
        {"100.101.102.107", ""},
        {"user@studio", ""},
    };
    for (const auto& c : cases) {
        net.answer_computer("other-id", "Studio");
        auto paired = net.pair(c.typed);
        if (*c.stored == '\0') {
            EXPECT_EQ(paired, std::unexpected(std::string(kNotOnTailnet))) << c.typed;
            continue;
        }
        ASSERT_TRUE(paired) << c.typed << ": " << paired.error();
        EXPECT_EQ(*paired, "Studio");
        const auto peers = net.peers();
        // Each answer carries the same id, so pairing again replaces the record and the count
        // stays at one.
        ASSERT_EQ(peers.size(), 1u) << c.typed;
        EXPECT_EQ(peers[0].addr, c.stored) << c.typed;
    }
    // A refused address sent nothing anywhere.
    std::lock_guard guard(net.script().lock);
    // 10 of the 16 cases name a stored address, and each of those sends one request.
    EXPECT_EQ(net.script().paths.size(), 10u);
}

TEST(ComputerPairing, the_request_carries_this_computer_and_the_answer_is_stored_as_a_syncing_computer) {
    QV_IN_OWN_NAMESPACES();
    PairingNet net;
    // 80 letters go in and the first 60 are kept, both in the result of pair and in the stored
    // record.
    const std::string long_name(80, 'n');
    net.answer_computer("other-id", long_name);
    // The name answered is the one stored.
    ASSERT_EQ(net.pair("studio", "123456"), std::string(60, 'n'));
    {
        // The inner scope gives the lock back before answer_computer is called further down, which
        // would otherwise wait for it forever.
        std::lock_guard guard(net.script().lock);
        ASSERT_EQ(net.script().paths, std::vector<std::string>{"/pair"});
        // There is no shared token yet, so the typed code is what vouches for this request.
        EXPECT_EQ(net.script().authorizations[0], "");
        const json::value& sent = net.script().bodies[0];
        EXPECT_EQ(write_json(sent.at("code")), R"("123456")");
        const json::object& computer = sent.at("computer").as_object();
        std::vector<std::string> keys;
        for (const auto& member : computer) keys.emplace_back(member.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "token", "port", "os"}));
        EXPECT_EQ(computer.at("id"), "00000000-0000-4000-8000-000000000001");
        EXPECT_EQ(computer.at("name"), "Desk");
        EXPECT_EQ(computer.at("port"), 8797);
        EXPECT_EQ(computer.at("os"), "linux");
        const std::string token(computer.at("token").as_string());
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        const Peer peer = net.peers().at(0);
        // The two directions are stored differently: inh is the SHA-256 of the token this computer
        // handed out, enough to check a caller, while out is the other side's token as it came,
        // since it has to be sent.
        EXPECT_EQ(peer.inh, sha256_hex(token));
        EXPECT_EQ(peer.out, kTheirToken);
    }
    const Peer peer = net.peers().at(0);
    EXPECT_EQ(peer.id, "other-id");
    EXPECT_EQ(peer.name, std::string(60, 'n'));
    EXPECT_EQ(peer.kind, "");
    EXPECT_EQ(peer.os, "linux");
    // A newly paired computer may sync, but it gets neither remote control nor work until those
    // are turned on.
    EXPECT_EQ(write_json(may_json(peer.may)), R"({"remote":false,"sync":true,"work":false})");
    EXPECT_EQ(peer.seen, 0);
    EXPECT_GT(peer.added, 0);
    EXPECT_EQ(peer.cursor, 0u);
    // It is in devices.json, and the sync task was woken.
    std::ifstream file(net.data() / "sync" / "devices.json");
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("other-id"), std::string::npos);

    // The name is cleaned as the other side cleans what this one sends.
    net.answer_computer("other-id", " \x07Stu\x01" "dio\n ");
    // The literal above is split after \x01 because a hex escape takes as many hex digits as
    // follow, and the d of "dio" is one.
    EXPECT_EQ(net.pair("studio"), "Studio");
    EXPECT_EQ(net.peers().at(0).name, "Studio");
}

TEST(ComputerPairing, refusals_and_odd_answers_store_nothing) {
    QV_IN_OWN_NAMESPACES();
    PairingNet net;
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // An error text sent as a string is shown as it is; a refusal without one gets the general
    // sentence. In a 200 answer the id must have something left after cleaning and differ from
    // this computer's own, the name must be a string, and the token must be long enough: 31
    // characters are refused where 64 pass.
    const std::vector<Case> cases = {
        {403, R"({"error":"That code is wrong."})", "That code is wrong."},
        {500, "<html><body>Internal error</body></html>", "That device said no"},
        {404, R"({"error":5})", "That device said no"},
        {200, R"({"id":"other-id","name":"Studio"})", "That device answered something odd"},
        {200, R"({"id":"other-id","name":7,"token":"t"})", "That device answered something odd"},
        {200, R"(["id","name","token"])", "That device answered something odd"},
        {200, "not json", "That device answered something odd"},
        // What the other side would refuse of this one is refused of it too.
        {200, R"({"id":"","name":"Studio","token":")" + kTheirToken + R"("})", "That device answered something odd"},
        {200, R"({"id":"\u0001 ","name":"Studio","token":")" + kTheirToken + R"("})", "That device answered something odd"},
        {200, R"({"id":"00000000-0000-4000-8000-000000000001","name":"Studio","token":")" + kTheirToken + R"("})",
         "That device answered something odd"},
        {200, R"({"id":"other-id","name":"Studio","token":")" + std::string(31, 'b') + R"("})",
         "That device answered something odd"},
        {200, R"({"id":"other-id","name":"Studio","token":""})", "That device answered something odd"},
    };
    for (const auto& c : cases) {
        net.answer(c.status, c.body);
        EXPECT_EQ(net.pair("studio"), std::unexpected(c.error)) << c.body;
    }
    // No server on that port.
    EXPECT_EQ(net.pair("studio:9001"),
              std::unexpected(std::string(
                  "That device is not answering. Check the address, and that Quorvane is open on it.")));
    EXPECT_TRUE(net.peers().empty());
    // The file must not appear at all, not even with an empty list.
    EXPECT_FALSE(fs::exists(net.data() / "sync" / "devices.json"));
}

TEST(ComputerPairing, pairing_twice_keeps_one_record_the_newest_at_the_end) {
    QV_IN_OWN_NAMESPACES();
    PairingNet net;
    net.answer_computer("other-id", "Studio");
    ASSERT_TRUE(net.pair("studio"));
    net.answer_computer("mini-id", "Mini");
    ASSERT_TRUE(net.pair("mini"));
    {
        auto cfg = net.sync().cfg().lock();
        // Index 0 is other-id, the first one paired. The 40 stands for sync progress that the
        // second pairing has to set back to 0.
        cfg->peers[0].cursor = 40;
    }
    // Sockets of the older record end; those of other devices stay.
    CancelToken studio_socket, mini_socket;
    {
        std::lock_guard guard(net.remote().device_sockets_lock);
        // The token is kept in the test as well, so that is_cancelled shows whether pairing ended
        // this socket.
        net.remote().device_sockets[1] = DeviceSocket{"other-id", [](std::string) { return true; }, studio_socket};
        net.remote().device_sockets[2] = DeviceSocket{"mini-id", [](std::string) { return true; }, mini_socket};
    }
    net.answer_computer("other-id", "Studio again");
    ASSERT_EQ(net.pair("studio:9000"), "Studio again");
    EXPECT_TRUE(studio_socket.is_cancelled());
    EXPECT_FALSE(mini_socket.is_cancelled());
    const auto peers = net.peers();
    ASSERT_EQ(peers.size(), 2u);
    // The list was other-id, mini-id. Pairing other-id again removes its old record and adds the
    // new one at the end, so mini-id moves to the front.
    EXPECT_EQ(peers[0].id, "mini-id");
    EXPECT_EQ(peers[1].id, "other-id");
    EXPECT_EQ(peers[1].name, "Studio again");
    EXPECT_EQ(peers[1].addr, "100.101.102.103:9000");
    EXPECT_EQ(peers[1].cursor, 0u);
    std::lock_guard guard(net.script().lock);
    // The stored hash has to belong to the token in the latest request, or the other computer
    // could not use the one it was just given.
    EXPECT_EQ(peers[1].inh, sha256_hex(std::string(net.script().bodies.back().at("computer").at("token").as_string())));
}

TEST(ComputerPairing, an_answer_naming_a_paired_browser_takes_nothing_over) {
    QV_IN_OWN_NAMESPACES();
    PairingNet net;
    {
        // The browser is put straight into the config, without pairing, and the scope ends the
        // lock before pair runs.
        auto cfg = net.sync().cfg().lock();
        Peer browser;
        browser.id = "phone-id";
        browser.name = "Phone";
        browser.kind = std::string(kBrowserKind);
        cfg->peers.push_back(browser);
    }
    CancelToken phone_socket;
    {
        std::lock_guard guard(net.remote().device_sockets_lock);
        net.remote().device_sockets[1] = DeviceSocket{"phone-id", [](std::string) { return true; }, phone_socket};
    }
    net.answer_computer("phone-id", "Studio");
    // The id is taken by a record of another kind, so the answer is refused instead of replacing
    // it as it would for a computer. The phone keeps its name, its kind and its open socket.
    EXPECT_EQ(net.pair("studio"), std::unexpected(std::string("That device answered something odd")));
    const auto peers = net.peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].kind, kBrowserKind);
    EXPECT_EQ(peers[0].name, "Phone");
    EXPECT_FALSE(phone_socket.is_cancelled());
}

TEST(ComputerPairing, tailscale_off_missing_or_unreadable_says_why_before_sending) {
    QV_IN_OWN_NAMESPACES();
    PairingNet net;
    net.answer_computer("other-id", "Studio");
    // Makes the fake's status command fail. What it wrote to stderr ends up in the message,
    // without its line break.
    net.scenario(json::object{{"fail", json::object{{"status", json::object{{"stderr", "not logged in\n"}, {"code", 1}}}}}});
    EXPECT_EQ(net.pair("studio"),
              std::unexpected(std::string("Tailscale did not say which computers are yours (not logged in)")));
    // A Peer map that is not an object gives no peers.
    net.scenario(json::object{{"Peer", json::array{tailnet_peers()[0]}}});
    EXPECT_EQ(net.pair("studio"), std::unexpected(std::string(kNotOnTailnet)));
    // The second entry is a number, not an object. It is passed over, and studio is still found
    // beside it.
    net.scenario(json::object{{"Peer", json::object{{"nodekey:1", tailnet_peers()[0]}, {"nodekey:2", 5}}}});
    EXPECT_TRUE(net.pair("studio"));

    fs::remove(kInstalled);
    EXPECT_EQ(net.pair("studio"),
              std::unexpected(std::string("The Tailscale command was not found on this computer, so Quorvane cannot "
                                          "check that address. Show the code here and type it on the other computer "
                                          "instead.")));
    *net.sync().serve_addr().lock() = std::nullopt;
    // The command is still removed at this point, yet the message is about Tailscale being off, so
    // the serve address is looked at before the command.
    EXPECT_EQ(net.pair("studio"), std::unexpected(std::string("Tailscale is off on this device, so it cannot pair yet.")));
    std::lock_guard guard(net.script().lock);
    // The one request is from the pairing that succeeded; the other attempts ended before anything
    // was sent.
    EXPECT_EQ(net.script().paths.size(), 1u);
}

TEST(ComputerPairing, remote_open_asks_the_computer_for_a_ticket_and_opens_its_pair_page_outside_a_test_run) {
    QV_IN_OWN_NAMESPACES();
    PairingNet net;
    net.answer_computer("other-id", "Studio");
    ASSERT_TRUE(net.pair("studio"));
    {
        // A paired browser is added beside the computer, for the check at the end that remote_open
        // does not accept it.
        auto cfg = net.sync().cfg().lock();
        Peer browser;
        browser.id = "phone-id";
        browser.kind = std::string(kBrowserKind);
        cfg->peers.push_back(browser);
    }
    const std::string ticket(64, 'c');
    net.answer(200, write_json(json::object{{"ticket", ticket}}));
    // A test run asks for the ticket and opens nothing.
    ASSERT_TRUE(net.open("other-id"));
    {
        std::lock_guard guard(net.script().lock);
        EXPECT_EQ(net.script().paths.back(), "/ticket");
        EXPECT_EQ(net.script().authorizations.back(), "Bearer " + kTheirToken);
        EXPECT_EQ(write_json(net.script().bodies.back()), "{}");
    }
    // The condition is never true, so the loop turns for the full 50 ms. An opening that was
    // queued by mistake would show up by then, which makes the empty list mean something.
    net.shell().run_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(net.shell().opened_in_browser().empty());

    auto opened = net.open_outside_a_test_run("other-id");
    ASSERT_TRUE(opened) << opened.error();
    // The host and port come from the peer's stored addr. The ticket sits behind the #, a part of
    // the address that browsers do not send to the server.
    EXPECT_EQ(net.shell().opened_in_browser(),
              std::vector<std::string>{"http://100.101.102.103:8797/pair#ticket=" + ticket});

    // A browser that cannot be started: the opener's own words, and nothing shows.
    const std::string opener_said = "Failed to execute child process \u201cfirefox\u201d (No such file or directory)";
    net.shell().fail_next_browser(opener_said);
    EXPECT_EQ(net.open_outside_a_test_run("other-id"), std::unexpected(opener_said));
    // The count is still 1, from the opening before.
    EXPECT_EQ(net.shell().opened_in_browser().size(), 1u);

    // An odd ticket cannot leave the fragment.
    net.answer(200, write_json(json::object{{"ticket", "a b/#@evil.example"}}));
    opened = net.open_outside_a_test_run("other-id");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(net.shell().opened_in_browser().size(), 2u);
    // The space, slash, # and @ become %20, %2F, %23 and %40, so the text cannot change the host
    // or path of the address.
    EXPECT_EQ(net.shell().opened_in_browser()[1], "http://100.101.102.103:8797/pair#ticket=a%20b%2F%23%40evil.example");

    net.answer(403, R"({"error":"Remote control is off for this computer on Studio. Turn it on there: Devices, Desk."})");
    // The other computer's refusal is passed on word for word, as in pairing.
    EXPECT_EQ(net.open("other-id"),
              std::unexpected(std::string("Remote control is off for this computer on Studio. Turn it on there: "
                                          "Devices, Desk.")));
    // An answer without a ticket opens nothing.
    for (const char* body : {"{not json", "{}", R"({"ticket":""})", R"({"ticket":5})", R"(["ticket"])"}) {
        net.answer(200, body);
        // Covers broken JSON, a missing ticket, an empty one, one that is not a string, and an
        // answer that is not an object.
        EXPECT_EQ(net.open_outside_a_test_run("other-id"), std::unexpected(std::string("That device answered something odd")))
            << body;
    }
    net.shell().run_until([] { return false; }, std::chrono::milliseconds(50));
    // The loop was turned once more first, so a late opening from the refused answers would raise
    // the count above 2.
    EXPECT_EQ(net.shell().opened_in_browser().size(), 2u);
    // One id belongs to a browser and the other to nobody, and both get the same message: only
    // paired computers can be opened.
    for (const char* id : {"phone-id", "nobody"})
        EXPECT_EQ(net.open(id), std::unexpected(std::string("That computer is not paired any more"))) << id;
}

}  // namespace
}  // namespace qv
