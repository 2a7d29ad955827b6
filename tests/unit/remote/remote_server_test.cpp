// The device server and Tailscale publishing, each test run again in mount
// and network namespaces of its own: the fake tailscale stands at
// /usr/local/bin/tailscale on a tmpfs there, and the server's fixed port and
// the Tailscale address exist only in that network.
#include "remote/device_server.h"
#include "remote/tailscale.h"

#include "remote/own_namespaces.h"

#include "core/app_context.h"
#include "core/store.h"
#include "platform/headless/headless_shell.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "sync/sync.h"
#include "util/runtime.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/mount.h>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const fs::path kFake = fs::path(QUORVANE_FAKES) / "tailscale";
const fs::path kInstalled = "/usr/local/bin/tailscale";

asio::awaitable<bool> finished(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

// Runs a task without a result to its end; false when it did not end in time.
bool run_to_end(Runtime& runtime, asio::awaitable<void> task, std::chrono::milliseconds limit = testing::kTaskLimit) {
    return testing::run_task(runtime, finished(std::move(task)), limit).value_or(false);
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

template <class F>
bool eventually(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The namespace's own network (loopback up) and /usr/local/bin, a home for the fake.
struct Namespaces {
    Namespaces() {
        run("ip link set lo up");
        EXPECT_EQ(::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        ::setenv("HOME", home.path().c_str(), 1);
        fs::create_directories(fake_folder());
    }
    void install_fake() const {
        fs::copy_file(kFake, kInstalled, fs::copy_options::overwrite_existing);
        fs::permissions(kInstalled, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }
    fs::path fake_folder() const { return home.path() / ".tailscale-fake"; }
    // A fresh scenario; the fake's log and serve setting start over.
    void scenario(const json::value& value) const {
        fs::remove(fake_folder() / "argv.log");
        fs::remove(fake_folder() / "serve.json");
        std::ofstream(fake_folder() / "scenario.json") << write_json(value);
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        std::ifstream log(fake_folder() / "argv.log");
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines;
    }
    testing::TempDir home;
};

json::value box_scenario(std::string_view dns_name) {
    return json::object{{"self", json::object{{"HostName", "box"},
                                              {"DNSName", dns_name},
                                              {"TailscaleIPs", json::array{"100.100.7.7", "fd7a:115c:a1e0::7"}}}},
                        {"peers", json::array{json::object{{"HostName", "phone"},
                                                           {"DNSName", "phone.tail1234.ts.net."},
                                                           {"TailscaleIPs", json::array{"100.100.9.9"}}}}}};
}

const std::string kStatus = R"(["status","--json"])";
const std::string kServeStatus = R"(["serve","status","--json"])";
const std::string kServe = R"(["serve","--bg","--https=8443","http://127.0.0.1:8797"])";
const std::string kOff = R"(["serve","--https=8443","off"])";

std::shared_ptr<RemoteState> serving_on(std::string_view address) {
    auto remote = std::make_shared<RemoteState>();
    ServingRecord record;
    record.addr = tcp::endpoint(asio::ip::make_address(address), device_server_port);
    record.http = "http://" + std::string(address) + ":8797";
    remote->serving = record;
    return remote;
}

TEST(RemoteRouter, publishing_https_over_the_fake_tailscale) {
    QV_IN_OWN_NAMESPACES();
    Namespaces spaces;
    spaces.install_fake();
    const std::string port_note = "Port 8443 is already used by another Tailscale serve setting, so there is no https address.";
    auto serve_note = [](std::string_view error) {
        return "Tailscale did not give an https address (" + std::string(error) +
               "). Turn on HTTPS certificates in the Tailscale admin page, then turn the switch on the Devices page "
               "off and on.";
    };
    struct Case {
        std::string name;
        json::object changes;  // over the box scenario
        std::string dns_name;
        std::optional<std::string> https;
        std::string note;
        std::vector<std::string> commands;
        std::string domain;
    };
    const Case cases[] = {
        {"one trailing dot", {}, "box.tail1234.ts.net.", "https://box.tail1234.ts.net:8443", "",
         {kStatus, kServeStatus, kServe}, "tail1234.ts.net"},
        {"several trailing dots", {}, "box.tail1234.ts.net...", "https://box.tail1234.ts.net:8443", "",
         {kStatus, kServeStatus, kServe}, "tail1234.ts.net"},
        {"our own target already served", {{"serve", json::object{{"8443", "http://127.0.0.1:8797"}}}},
         "box.tail1234.ts.net.", "https://box.tail1234.ts.net:8443", "", {kStatus, kServeStatus, kServe},
         "tail1234.ts.net"},
        {"another target on the port", {{"serve", json::object{{"8443", "http://127.0.0.1:3000"}}}},
         "box.tail1234.ts.net.", std::nullopt, port_note, {kStatus, kServeStatus}, "tail1234.ts.net"},
        {"serve status fails", {{"fail", json::object{{"serve status", json::object{{"stderr", "no"}, {"code", 1}}}}}},
         "box.tail1234.ts.net.", "https://box.tail1234.ts.net:8443", "", {kStatus, kServeStatus, kServe},
         "tail1234.ts.net"},
        {"serve fails with nothing on stderr", {{"fail", json::object{{"serve", json::object{{"stderr", ""}, {"code", 1}}}}}},
         "box.tail1234.ts.net.", std::nullopt, serve_note(""), {kStatus, kServeStatus, kServe}, "tail1234.ts.net"},
        {"serve fails with a reason",
         {{"fail", json::object{{"serve", json::object{{"stderr", "  serve config denied\n"}, {"code", 1}}}}}},
         "box.tail1234.ts.net.", std::nullopt, serve_note("serve config denied"), {kStatus, kServeStatus, kServe},
         "tail1234.ts.net"},
        {"status fails", {{"fail", json::object{{"status", json::object{{"stderr", "logged out"}, {"code", 1}}}}}},
         "box.tail1234.ts.net.", std::nullopt, std::string(kNoTailscaleNameNote), {kStatus}, ""},
        {"no name", {}, "", std::nullopt, std::string(kNoTailscaleNameNote), {kStatus}, ""},
        {"a name of one label", {}, "box", "https://box:8443", "", {kStatus, kServeStatus, kServe}, ""},
    };
    Runtime runtime;
    for (const auto& c : cases) {
        json::object scenario = box_scenario(c.dns_name).as_object();
        for (const auto& [key, value] : c.changes) scenario[key] = value;
        spaces.scenario(scenario);
        auto remote = serving_on("100.100.7.7");
        ASSERT_TRUE(run_to_end(runtime, tailscale_https_address(remote), 30s)) << c.name;
        EXPECT_EQ(remote->serving->https, c.https) << c.name;
        EXPECT_EQ(remote->serving->note, c.note) << c.name;
        EXPECT_EQ(spaces.commands(), c.commands) << c.name;
        EXPECT_EQ(remote->tailnet_domain, c.domain) << c.name;
    }

    // A serve status that hangs is given up at its limit and the serve
    // command runs; a server that moved meanwhile keeps its own record.
    json::object hanging = box_scenario("box.tail1234.ts.net.").as_object();
    hanging["hang"] = json::array{"serve status"};
    spaces.scenario(hanging);
    fs::remove(spaces.fake_folder() / "hung.pid");
    auto moving = serving_on("100.100.7.7");
    auto publishing = testing::start_task(runtime, finished(tailscale_https_address(moving)));
    ASSERT_TRUE(eventually([&] { return fs::exists(spaces.fake_folder() / "hung.pid"); }));
    {
        std::lock_guard guard(moving->serving_lock);
        moving->serving = serving_on("100.100.8.8")->serving;
    }
    ASSERT_TRUE(testing::wait_for(publishing, 30s));
    EXPECT_EQ(spaces.commands(), (std::vector{kStatus, kServeStatus, kServe}));
    EXPECT_EQ(moving->serving->https, std::nullopt);
    EXPECT_EQ(moving->serving->note, "");

    // Nothing runs for a record that has its address, or serves on loopback.
    spaces.scenario(box_scenario("box.tail1234.ts.net."));
    auto published = serving_on("100.100.7.7");
    published->serving->https = "https://box.tail1234.ts.net:8443";
    ASSERT_TRUE(run_to_end(runtime, tailscale_https_address(published)));
    ASSERT_TRUE(run_to_end(runtime, tailscale_https_address(serving_on("127.0.0.1"))));
    EXPECT_TRUE(spaces.commands().empty());

    // Removing the setting only when it points at this program.
    for (const auto& [target, removed] : {std::pair{"http://127.0.0.1:8797", true}, {"http://127.0.0.1:3000", false}}) {
        json::object scenario = box_scenario("box.tail1234.ts.net.").as_object();
        scenario["serve"] = json::object{{"8443", target}};
        spaces.scenario(scenario);
        ASSERT_TRUE(run_to_end(runtime, remove_own_serve_setting()));
        const std::vector<std::string> expected =
            removed ? std::vector<std::string>{kServeStatus, kOff} : std::vector<std::string>{kServeStatus};
        EXPECT_EQ(spaces.commands(), expected) << target;
    }

    // Quitting removes our own setting, except in a test run.
    for (const bool test_run : {false, true}) {
        json::object scenario = box_scenario("box.tail1234.ts.net.").as_object();
        scenario["serve"] = json::object{{"8443", "http://127.0.0.1:8797"}};
        spaces.scenario(scenario);
        HeadlessShell shell;
        Runtime quitting;
        AppContext app(shell, quitting, test_run);
        app.states().put(serving_on("100.100.7.7"));
        end_remote_access_at_exit(app);
        EXPECT_FALSE(app.state<RemoteState>()->serving);
        const std::vector<std::string> expected =
            test_run ? std::vector<std::string>{} : std::vector<std::string>{kServeStatus, kOff};
        EXPECT_EQ(spaces.commands(), expected) << "test run: " << test_run;
    }

    fs::remove(kInstalled);
    EXPECT_FALSE(find_tailscale_cli());
    auto missing = serving_on("100.100.7.7");
    ASSERT_TRUE(run_to_end(runtime, tailscale_https_address(missing)));
    EXPECT_EQ(missing->serving->note, kNoTailscaleCommandNote);
}

TEST(RemoteRouter, a_tailscale_command_that_hangs_is_killed_at_its_limit) {
    QV_IN_OWN_NAMESPACES();
    Namespaces spaces;
    spaces.install_fake();
    spaces.scenario(json::object{{"hang", json::array{"status"}}});
    Runtime runtime;
    auto result = testing::run_task(runtime, run_tailscale(kInstalled, {"status", "--json"}, 1));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::unexpected(std::string(kTailscaleSlowText)));
    std::ifstream pid_file(spaces.fake_folder() / "hung.pid");
    pid_t pid = 0;
    ASSERT_TRUE(pid_file >> pid);
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the hung command still runs";
}

// A program's backend on the headless shell with a main window, its Sync
// with the switch on, and the remote record with a keeper of a short minute.
struct KeptServer {
    KeptServer() {
        set_keeper_pause_for_tests(20ms);
        WindowOptions main;
        main.label = "main";
        EXPECT_TRUE(shell.create_window(main));
        sync = load_sync_state(data.path(), open_store(data.path()), TokenLock{});
        sync->cfg().lock()->on = true;
        remote = make_remote_state(app, sync);
    }
    ~KeptServer() {
        runtime.stop();
        if (remote) (void)end_remote_sessions(*remote);
        set_keeper_pause_for_tests(60s);
    }
    void keep() { runtime.spawn("keeper", remote_server_keeper(remote)); }
    std::vector<json::value> remote_events() const {
        std::vector<json::value> events;
        for (const auto& emitted : shell.emitted())
            if (emitted.event == "remote") {
                EXPECT_EQ(emitted.target, "main");
                events.push_back(emitted.payload);
            }
        return events;
    }
    std::optional<std::string> problem() {
        std::lock_guard guard(remote->problem_lock);
        return remote->problem;
    }
    bool serving() {
        std::lock_guard guard(remote->serving_lock);
        return remote->serving.has_value();
    }
    // Passes of the keeper go by.
    static void let_passes_go_by() { std::this_thread::sleep_for(300ms); }

    testing::TempDir data;
    HeadlessShell shell;
    Runtime runtime;
    AppContext app{shell, runtime, false};
    std::shared_ptr<Sync> sync;
    std::shared_ptr<RemoteState> remote;
};

const json::value kServingFalse = json::object{{"what", "state"}, {"serving", false}};
const json::value kServingTrue = json::object{{"what", "state"}, {"serving", true}};

bool answers(std::string_view address) {
    asio::io_context context;
    tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(asio::ip::make_address(address), device_server_port), error);
    return !error;
}

TEST(RemoteRouter, the_keeper_starts_once_tailscale_is_up_and_restarts_on_a_new_address) {
    QV_IN_OWN_NAMESPACES();
    Namespaces spaces;
    spaces.install_fake();
    spaces.scenario(box_scenario("box.tail1234.ts.net."));
    KeptServer kept;
    kept.keep();

    // Tailscale off: the problem, reported once however often the keeper tries.
    ASSERT_TRUE(eventually([&] { return kept.problem() == std::string(kTailscaleOffText); }));
    KeptServer::let_passes_go_by();
    EXPECT_EQ(kept.remote_events(), std::vector{kServingFalse});

    run("ip addr add 100.100.7.7/32 dev lo");
    ASSERT_TRUE(eventually([&] { return kept.serving(); }));
    EXPECT_TRUE(eventually([&] { return kept.remote_events().size() == 2; }));
    EXPECT_EQ(kept.remote_events(), (std::vector{kServingFalse, kServingTrue}));
    EXPECT_EQ(kept.problem(), std::nullopt);
    EXPECT_TRUE(kept.sync->serving.load());
    EXPECT_EQ(*kept.sync->serve_addr().lock(), tcp::endpoint(asio::ip::make_address("100.100.7.7"), 8797));
    EXPECT_EQ(kept.remote->serving->http, "http://100.100.7.7:8797");
    EXPECT_EQ(kept.remote->serving->https, std::nullopt);
    EXPECT_TRUE(answers("127.0.0.1"));
    EXPECT_TRUE(answers("100.100.7.7"));
    // No paired device may use remote access: Tailscale is not asked to publish.
    EXPECT_TRUE(spaces.commands().empty());

    // Ensuring while serving changes nothing and says nothing.
    auto ensured = testing::run_task(kept.runtime, ensure_remote_server(kept.remote));
    ASSERT_TRUE(ensured && *ensured);
    EXPECT_EQ(kept.remote_events().size(), 2u);

    // A connected device and an open code, then the address moves.
    std::vector<std::string> frames;
    std::mutex frames_lock;
    CancelToken connection;
    {
        std::lock_guard guard(kept.remote->device_sockets_lock);
        kept.remote->device_sockets[kept.remote->next_connection++] = DeviceSocket{
            "phone", [&](std::string frame) {
                std::lock_guard held(frames_lock);
                frames.push_back(std::move(frame));
                return true;
            },
            connection};
    }
    {
        std::lock_guard guard(kept.remote->pairing_lock);
        kept.remote->pairing.code = PairingSlot::Code{"123456", std::chrono::steady_clock::now() + 600s};
    }
    run("ip addr add 100.100.8.8/32 dev lo && ip addr del 100.100.7.7/32 dev lo");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(kept.remote->serving_lock);
        return kept.remote->serving && kept.remote->serving->addr.address() == asio::ip::make_address("100.100.8.8");
    }));
    EXPECT_TRUE(connection.is_cancelled());
    {
        std::lock_guard held(frames_lock);
        EXPECT_EQ(frames, std::vector<std::string>{R"({"ev":"bye","data":"off"})"});
    }
    EXPECT_TRUE(kept.remote->device_sockets.empty());
    EXPECT_FALSE(kept.remote->pairing.code);
    EXPECT_TRUE(answers("100.100.8.8"));

    // Stopping closes the listeners and clears the serving mark.
    auto taken = end_remote_sessions(*kept.remote);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->stop_token.is_cancelled());
    EXPECT_FALSE(kept.sync->serving.load());
    EXPECT_EQ(*kept.sync->serve_addr().lock(), std::nullopt);
}

TEST(RemoteRouter, a_taken_port_is_the_problem_and_nothing_listens) {
    QV_IN_OWN_NAMESPACES();
    Namespaces spaces;
    run("ip addr add 100.100.7.7/32 dev lo");
    asio::io_context context;
    tcp::acceptor other(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), device_server_port));
    KeptServer kept;
    kept.keep();
    const std::string text = "Quorvane could not use port 8797 on 127.0.0.1: Address already in use";
    ASSERT_TRUE(eventually([&] { return kept.problem() == text; }));
    KeptServer::let_passes_go_by();
    EXPECT_EQ(kept.remote_events(), std::vector{kServingFalse});
    EXPECT_FALSE(kept.serving());
    EXPECT_FALSE(answers("100.100.7.7"));
}

TEST(RemoteRouter, a_test_run_has_no_network_and_a_switched_off_keeper_starts_nothing) {
    QV_IN_OWN_NAMESPACES();
    Namespaces spaces;
    run("ip addr add 100.100.7.7/32 dev lo");
    {
        KeptServer kept;
        ::setenv("QUORVANE_HIDDEN", "", 1);
        auto started = testing::run_task(kept.runtime, start_remote_server(kept.remote));
        ::unsetenv("QUORVANE_HIDDEN");
        ASSERT_TRUE(started);
        EXPECT_EQ(*started, std::unexpected(std::string(kTestRunNoNetworkText)));
        auto ensured = testing::run_task(kept.runtime, ensure_remote_server(kept.remote));
        ASSERT_TRUE(ensured && *ensured);
        EXPECT_EQ(kept.remote_events(), std::vector{kServingTrue});
        EXPECT_TRUE(kept.sync->cfg().lock()->on);
    }
    KeptServer off;
    set_remote_on(*off.remote, false);
    off.keep();
    KeptServer::let_passes_go_by();
    EXPECT_FALSE(off.serving());
    EXPECT_TRUE(off.remote_events().empty());
    EXPECT_FALSE(answers("127.0.0.1"));
}

TEST(RemoteRouter, bye_to_one_device_ends_only_its_sockets) {
    RemoteState remote;
    struct Open {
        std::string device;
        std::vector<std::string> frames;
        CancelToken token;
        bool queue_open = true;
    };
    std::vector<std::unique_ptr<Open>> open;
    for (const auto& [device, queue_open] : {std::pair{"phone", true}, {"phone", false}, {"laptop", true}}) {
        open.push_back(std::make_unique<Open>(Open{device, {}, CancelToken(), queue_open}));
        Open* socket = open.back().get();
        remote.device_sockets[remote.next_connection++] = DeviceSocket{device, [socket](std::string frame) {
            if (!socket->queue_open) return false;
            socket->frames.push_back(std::move(frame));
            return true;
        }, socket->token};
    }
    bye_device(remote, "phone", "removed");
    bye_device(remote, "tablet", "removed");  // no socket: nothing happens
    const std::vector<std::string> bye = {R"({"ev":"bye","data":"removed"})"};
    EXPECT_EQ(open[0]->frames, bye);
    EXPECT_TRUE(open[0]->token.is_cancelled());
    EXPECT_TRUE(open[1]->frames.empty());  // its queue had closed; it still ends
    EXPECT_TRUE(open[1]->token.is_cancelled());
    EXPECT_TRUE(open[2]->frames.empty());
    EXPECT_FALSE(open[2]->token.is_cancelled());
    ASSERT_EQ(remote.device_sockets.size(), 1u);
    EXPECT_EQ(remote.device_sockets.begin()->second.device_id, "laptop");
}

}  // namespace
}  // namespace qv
