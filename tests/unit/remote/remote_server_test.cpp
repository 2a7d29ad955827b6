// The device server and Tailscale publishing, each test run again in mount
// and network namespaces of its own: the fake tailscale stands at
// /usr/local/bin/tailscale on a tmpfs there, and the server's fixed port and
// the Tailscale address exist only in that network.
#include "remote/device_server.h"
#include "remote/device_socket.h"
#include "remote/pairing.h"
#include "remote/router.h"
#include "remote/tailscale.h"

#include "remote/own_namespaces.h"

#include "core/app_context.h"
#include "core/store.h"
#include "platform/headless/headless_shell.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "sync/sync.h"
#include "util/hash.h"
#include "util/runtime.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const fs::path kFake = fs::path(QUORVANE_FAKES) / "tailscale";
const fs::path kInstalled = "/usr/local/bin/tailscale";

// A void task gives run_task no result to hand back, so this wraps it into one that yields true.
// An empty optional from run_task can then only mean that the task did not end.
asio::awaitable<bool> finished(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

// Runs a task without a result to its end; false when it did not end in time.
bool run_to_end(Runtime& runtime, asio::awaitable<void> task, std::chrono::milliseconds limit = testing::kTaskLimit) {
    return testing::run_task(runtime, finished(std::move(task)), limit).value_or(false);
}

// ASSERT_EQ returns from this function only: a failed command is recorded as a failure, but the
// calling test or constructor goes on with its next line.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Polls the condition on the test's own thread. The condition is checked before the deadline, so
// one that already holds returns at once and is tried at least once. State that runtime threads
// change has to be locked inside the condition itself.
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
    // May only run after QV_IN_OWN_NAMESPACES: the mount covers /usr/local/bin, and loopback and
    // HOME are changed for the whole process. The home member is already built when this body
    // starts, although it is declared last.
    Namespaces() {
        run("ip link set lo up");
        // The empty tmpfs hides whatever stands in /usr/local/bin on the machine, so until
        // install_fake runs there is no tailscale command at that path.
        EXPECT_EQ(::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        ::setenv("HOME", home.path().c_str(), 1);
        fs::create_directories(fake_folder());
    }
    void install_fake() const {
        // The mode is then set outright to 0755, so the fake can be executed whatever the mode of
        // the source file was.
        fs::copy_file(kFake, kInstalled, fs::copy_options::overwrite_existing);
        fs::permissions(kInstalled, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }
    fs::path fake_folder() const { return home.path() / ".tailscale-fake"; }
    // A fresh scenario; the fake's log and serve setting start over.
    void scenario(const json::value& value) const {
        // Removing a file that does not exist is no error for fs::remove, so the first scenario
        // needs no special case.
        fs::remove(fake_folder() / "argv.log");
        fs::remove(fake_folder() / "serve.json");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the caller can start the fake that depends on it.
        std::ofstream(fake_folder() / "scenario.json") << write_json(value);
    }
    // The commands logged since the last scenario(), in order, one JSON array of arguments per
    // line. A missing log reads as no lines, so an empty result means that the fake was not run.
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        std::ifstream log(fake_folder() / "argv.log");
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines;
    }
    testing::TempDir home;
};

// The DNS name goes in exactly as given, so callers choose the number of trailing dots, or pass an
// empty text for a machine without a name.
json::value box_scenario(std::string_view dns_name) {
    return json::object{{"self", json::object{{"HostName", "box"},
                                              {"DNSName", dns_name},
                                              {"TailscaleIPs", json::array{"100.100.7.7", "fd7a:115c:a1e0::7"}}}},
                        {"peers", json::array{json::object{{"HostName", "phone"},
                                                           {"DNSName", "phone.tail1234.ts.net."},
                                                           {"TailscaleIPs", json::array{"100.100.9.9"}}}}}};
}

// These four are compared with whole log lines, so spacing and argument order count. A change to
// the arguments the program passes has to be made here too.
const std::string kStatus = R"(["status","--json"])";
const std::string kServeStatus = R"(["serve","status","--json"])";
const std::string kServe = R"(["serve","--bg","--https=8443","http://127.0.0.1:8797"])";
const std::string kOff = R"(["serve","--https=8443","off"])";

// A record as a started server would leave it, though nothing listens. Its https is unset, which
// gives tailscale_https_address something to do. The http text spells the port out while addr
// takes device_server_port, so the two have to change together.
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
    // The error text lands between the parentheses, so a failure with nothing on stderr gives
    // "https address ()". The case with "  serve config denied\n" expects the text with its
    // surrounding whitespace cut off.
    auto serve_note = [](std::string_view error) {
        return "Tailscale did not give an https address (" + std::string(error) +
               "). Turn on HTTPS certificates in the Tailscale admin page, then turn the switch on the Devices page "
               "off and on.";
    };
    // One scenario and everything it must leave behind. The commands are the full list in order,
    // so an extra call fails a case as surely as a missing one. An empty domain is expected both
    // for a machine without a name and for a name without a dot.
    struct Case {
        std::string name;
        json::object changes;  // over the box scenario
        std::string dns_name;
        std::optional<std::string> https;
        std::string note;
        std::vector<std::string> commands;
        std::string domain;
    };
    // The command lists show how far publishing gets. Without a usable status it stops after the
    // first command; with a foreign target on 8443 it stops after the second, so that setting is
    // not overwritten. A failing serve status does not stop it: the serve command still runs and
    // its result decides.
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
        // Replaces whole top-level keys rather than merging into them. A "serve" or "fail" entry
        // is added beside "self" and "peers", which stay as box_scenario made them.
        for (const auto& [key, value] : c.changes) scenario[key] = value;
        spaces.scenario(scenario);
        // A new state for each case, so that an address, note or domain from an earlier case
        // cannot satisfy this one.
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
    // scenario() leaves hung.pid alone. One left from before would end the wait below before this
    // command has hung, and the record would be swapped too early.
    fs::remove(spaces.fake_folder() / "hung.pid");
    auto moving = serving_on("100.100.7.7");
    // Started without waiting for it, because the record has to change while the task is stuck in
    // its second command.
    auto publishing = testing::start_task(runtime, finished(tailscale_https_address(moving)));
    ASSERT_TRUE(eventually([&] { return fs::exists(spaces.fake_folder() / "hung.pid"); }));
    {
        std::lock_guard guard(moving->serving_lock);
        moving->serving = serving_on("100.100.8.8")->serving;
    }
    ASSERT_TRUE(testing::wait_for(publishing, 30s));
    // All three commands ran, so publishing did reach its end. The empty https and note below
    // therefore show that the result was withheld from the new record, not that there was none.
    EXPECT_EQ(spaces.commands(), (std::vector{kStatus, kServeStatus, kServe}));
    EXPECT_EQ(moving->serving->https, std::nullopt);
    EXPECT_EQ(moving->serving->note, "");

    // Nothing runs for a record that has its address, or serves on loopback.
    spaces.scenario(box_scenario("box.tail1234.ts.net."));
    auto published = serving_on("100.100.7.7");
    published->serving->https = "https://box.tail1234.ts.net:8443";
    ASSERT_TRUE(run_to_end(runtime, tailscale_https_address(published)));
    // Neither call may add a line to the log that scenario() has just cleared, so one check after
    // both covers the two.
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
        // Both rounds start from a setting that would be removed, so the test_run flag alone
        // accounts for the different commands. The serving record is cleared either way.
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

    // Has to come after all cases that need the fake, since nothing installs it again.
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
    // The last argument is the limit under test. run_task has its own, separate time limit, so the
    // assertion on the next line fails if the command is not given up at all.
    auto result = testing::run_task(runtime, run_tailscale(kInstalled, {"status", "--json"}, 1));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::unexpected(std::string(kTailscaleSlowText)));
    std::ifstream pid_file(spaces.fake_folder() / "hung.pid");
    pid_t pid = 0;
    ASSERT_TRUE(pid_file >> pid);
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that has
    // not been waited for still exists, so this passes only once the command has been reaped as
    // well.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the hung command still runs";
}

// A program's backend on the headless shell with a main window, its Sync
// with the switch on, and the remote record with a keeper of a short minute.
struct KeptServer {
    explicit KeptServer(bool test_run = false) : app(shell, runtime, test_run) {
        // The pause is one setting for the whole process, not for this object. It is shortened
        // before keep() can start the keeper, and the destructor sets it to 60 s.
        set_keeper_pause_for_tests(20ms);
        WindowOptions main;
        main.label = "main";
        EXPECT_TRUE(shell.create_window(main));
        sync = load_sync_state(data.path(), open_store(data.path()), TokenLock{});
        sync->cfg().lock()->on = true;
        remote = make_remote_state(app, sync);
    }
    // The runtime stops first, so that no keeper pass can start a server again after the sessions
    // are ended. Only then are the remaining sessions closed, and the record that comes back is
    // dropped.
    ~KeptServer() {
        runtime.stop();
        if (remote) (void)end_remote_sessions(*remote);
        set_keeper_pause_for_tests(60s);
    }
    // Kept apart from the constructor so that a test can prepare the state first, such as a taken
    // port or a switch turned off, and have the keeper's first pass already see it.
    void keep() { runtime.spawn("keeper", remote_server_keeper(remote)); }
    // Collects the payloads in the order they were emitted. An event sent to another window is
    // reported as a failure but stays in the list.
    std::vector<json::value> remote_events() const {
        std::vector<json::value> events;
        for (const auto& emitted : shell.emitted())
            if (emitted.event == "remote") {
                EXPECT_EQ(emitted.target, "main");
                events.push_back(emitted.payload);
            }
        return events;
    }
    // Returns a copy made under the lock, since the keeper may change the text on the runtime's
    // side meanwhile. No value means no problem.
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

    // The order matters. The app is built from the shell and the runtime, so both come before it.
    // Members are destroyed from the bottom up, so the folder holding the store goes last.
    testing::TempDir data;
    HeadlessShell shell;
    Runtime runtime;
    AppContext app;
    std::shared_ptr<Sync> sync;
    std::shared_ptr<RemoteState> remote;
};

const json::value kServingFalse = json::object{{"what", "state"}, {"serving", false}};
const json::value kServingTrue = json::object{{"what", "state"}, {"serving", true}};

// Only opens a connection and sends nothing, so true means that something listens on the port
// there, not that it is this program. Every error counts as no.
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

    // Stands for Tailscale coming up. The test tells the keeper nothing; a later pass has to find
    // the address by itself.
    run("ip addr add 100.100.7.7/32 dev lo");
    ASSERT_TRUE(eventually([&] { return kept.serving(); }));
    // That the record is set does not prove that its event is out already, so the count is awaited
    // before the whole list is compared.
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
    // Two separate answers: the optional says that the task ended in time, the value inside it
    // that the server is up.
    ASSERT_TRUE(ensured && *ensured);
    EXPECT_EQ(kept.remote_events().size(), 2u);

    // A connected device and an open code, then the address moves.
    std::vector<std::string> frames;
    std::mutex frames_lock;
    CancelToken connection;
    {
        std::lock_guard guard(kept.remote->device_sockets_lock);
        // Registered by hand in place of a real connection. Returning true tells the caller that
        // the frame was taken. The entry's token shares its state with the one kept here, which is
        // how the test sees the cancelling below.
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
        // Valid for ten minutes, so when the code is gone further down, the restart has cleared it
        // and it has not simply run out.
        kept.remote->pairing.code = PairingSlot::Code{"123456", std::chrono::steady_clock::now() + 600s};
    }
    // The new address is added before the old one goes, so there is no moment without a tailnet
    // address. The keeper sees a move and not Tailscale going off.
    run("ip addr add 100.100.8.8/32 dev lo && ip addr del 100.100.7.7/32 dev lo");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(kept.remote->serving_lock);
        return kept.remote->serving && kept.remote->serving->addr.address() == asio::ip::make_address("100.100.8.8");
    }));
    EXPECT_TRUE(connection.is_cancelled());
    {
        std::lock_guard held(frames_lock);
        // Exactly one frame: the device is told once that remote access ended before its
        // connection is cancelled.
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
    // Listening is enough to hold the port; nothing is ever accepted. It has to stand before the
    // keeper's first pass, or the server would get the port.
    tcp::acceptor other(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), device_server_port));
    KeptServer kept;
    kept.keep();
    const std::string text = "Quorvane could not use port 8797 on 127.0.0.1: Address already in use";
    ASSERT_TRUE(eventually([&] { return kept.problem() == text; }));
    KeptServer::let_passes_go_by();
    // The port stays taken for all the passes, yet the failure is announced only once.
    EXPECT_EQ(kept.remote_events(), std::vector{kServingFalse});
    EXPECT_FALSE(kept.serving());
    // The tailnet address itself was free, so this shows that the server does not stay up on one
    // address when the other fails. Loopback is not asked, because the other listener would answer
    // there.
    EXPECT_FALSE(answers("100.100.7.7"));
}

TEST(RemoteRouter, a_test_run_has_no_network_and_a_switched_off_keeper_starts_nothing) {
    QV_IN_OWN_NAMESPACES();
    Namespaces spaces;
    run("ip addr add 100.100.7.7/32 dev lo");
    {
        KeptServer test_run(/*test_run=*/true);
        auto started = testing::run_task(test_run.runtime, start_remote_server(test_run.remote));
        ASSERT_TRUE(started);
        // Refused although the address is there and the switch is on. The next block does the same
        // without the flag and succeeds, so the refusal comes from the flag. The switch itself
        // stays on.
        EXPECT_EQ(*started, std::unexpected(std::string(kTestRunNoNetworkText)));
        EXPECT_TRUE(test_run.sync->cfg().lock()->on);
    }
    {
        KeptServer kept;
        auto ensured = testing::run_task(kept.runtime, ensure_remote_server(kept.remote));
        ASSERT_TRUE(ensured && *ensured);
        EXPECT_EQ(kept.remote_events(), std::vector{kServingTrue});
        EXPECT_TRUE(kept.sync->cfg().lock()->on);
    }
    KeptServer off;
    // Turned off before keep(), so that even the first pass finds it off. The address is still
    // present, which leaves the switch as the only reason not to serve.
    set_remote_on(*off.remote, false);
    off.keep();
    KeptServer::let_passes_go_by();
    EXPECT_FALSE(off.serving());
    EXPECT_TRUE(off.remote_events().empty());
    EXPECT_FALSE(answers("127.0.0.1"));
}

// Works on a bare RemoteState in memory, so it needs no namespaces. There are two sockets of the
// phone, one with its queue closed, and one of a laptop that must stay untouched.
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
        // Held by pointer because the sender below keeps the address of this object. In a plain
        // vector of Open, the next push_back could move it away.
        open.push_back(std::make_unique<Open>(Open{device, {}, CancelToken(), queue_open}));
        Open* socket = open.back().get();
        remote.device_sockets[remote.next_connection++] = DeviceSocket{device, [socket](std::string frame) {
            // False is how a sender reports that its queue takes no more frames.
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
    // Both of the phone's entries are gone, including the one that refused the frame, so a failed
    // goodbye does not keep an entry in the table.
    ASSERT_EQ(remote.device_sockets.size(), 1u);
    EXPECT_EQ(remote.device_sockets.begin()->second.device_id, "laptop");
}

// ---- The device server under hostile connections --------------------------

constexpr const char* kServerAddress = "100.100.7.7";
constexpr const char* kStranger = "100.100.9.9";  // an unpaired node of the tailnet
constexpr const char* kPhone = "100.100.9.10";
constexpr const char* kNewcomer = "100.100.9.11";
const std::string kHost = std::string(kServerAddress) + ":8797";
const std::string kPhoneToken(64, 'p');

// A plain TCP connection from one of this namespace's addresses to the server.
class Raw {
public:
    // Binds to the given address before connecting, so the server sees that node as the peer. The
    // address must already be on the loopback device, or the bind fails and connected() is false.
    // The source port stays zero, which lets the kernel choose one.
    explicit Raw(const char* from) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Bounds each blocking read and write to 5 s, so that a server which neither answers nor
        // closes fails a check instead of hanging the test.
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(device_server_port);
        ::inet_pton(AF_INET, kServerAddress, &target.sin_addr);
        m_connected = ::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                      ::connect(m_fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    ~Raw() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
    // the number was given to another socket.
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return m_connected; }
    // Writes what it can; a server that closed ends the write early.
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test process. A send may also take only part of the bytes;
            // the loop goes on with the rest.
            const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    // The answer's first line, or the empty text when none comes within 5 s.
    std::string status_line() const {
        std::string head;
        char c = 0;
        // Reads byte by byte so that nothing after the '\r' is taken from the socket. The cap of
        // 200 bytes ends the loop on an answer without a line end, and an early close returns what
        // had arrived.
        while (head.size() < 200 && ::recv(m_fd, &c, 1, 0) == 1) {
            if (c == '\r') return head;
            head.push_back(c);
        }
        return head;
    }
    // Whether the server has closed the connection, once what it sent before is read.
    bool closed_by_server() const {
        char drained[4096];
        for (;;) {
            // Does not wait: data is thrown away until there is none left. Zero bytes is an
            // orderly close, and an error such as a reset counts as closed too; only "nothing to
            // read now" means still open. An answer not yet read by status_line() is lost here.
            const ssize_t got = ::recv(m_fd, drained, sizeof drained, MSG_DONTWAIT);
            if (got > 0) continue;
            return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

std::string request_text(std::string_view head, const std::string& host = kHost) {
    return std::string(head) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// This process's resident memory in bytes.
std::size_t resident_bytes() {
    // The first two fields are the total and the resident size, both in pages. With pages of 4096
    // bytes, 25600 resident pages make 100 MiB. The first field is read only to get to the second.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The device server serving in the namespace, with a phone paired (its
// cookie token kPhoneToken) and the stranger, the phone and a newcomer
// given addresses of the tailnet.
struct HostileNet {
    // The addresses and the paired phone must be in place before the server starts. The server is
    // started directly and keep() is not called, so no keeper pass restarts it during a test.
    HostileNet() {
        spaces.install_fake();
        spaces.scenario(json::object{{"self", json::object{{"HostName", "box"},
                                                           {"TailscaleIPs", json::array{kServerAddress}}}}});
        run(std::string("ip addr add ") + kServerAddress + "/32 dev lo");
        for (const char* node : {kStranger, kPhone, kNewcomer}) run(std::string("ip addr add ") + node + "/32 dev lo");
        Peer phone;
        phone.id = "phone-id";
        phone.name = "Phone";
        phone.kind = std::string(kBrowserKind);
        phone.may.remote = true;
        // The peer entry holds the SHA-256 of the token, while the phone's cookie carries the
        // token itself.
        phone.inh = sha256_hex(kPhoneToken);
        kept.sync->cfg().lock()->peers.push_back(phone);
        auto started = testing::run_task(kept.runtime, start_remote_server(kept.remote), 30s);
        // The message tells the two failures apart: the server's own error when the start was
        // refused, "no start" when it did not end within 30 s.
        EXPECT_TRUE(started && *started) << (started && !*started ? started->error() : "no start");
    }
    // GET /ping as the paired phone, on a connection of its own.
    std::string phone_ping() const {
        Raw phone(kPhone);
        phone.send("GET /ping HTTP/1.1\r\nHost: " + kHost + "\r\nCookie: quorvane_device=" + kPhoneToken + "\r\n\r\n");
        return phone.status_line();
    }

    // Declared before kept, so the network is ready when the server's side is built and the
    // namespace's home outlives it at the end.
    Namespaces spaces;
    KeptServer kept;
};

TEST(RemoteRouter, bodies_without_a_credential_are_refused_at_their_header_and_hold_no_memory) {
    QV_IN_OWN_NAMESPACES();
    HostileNet net;
    // Measured with the server already running, so its own memory is not counted. Client and
    // server share this process, so the later figure also includes the client side and the 1 MiB
    // part.
    const std::size_t before = resident_bytes();
    // Each announces 8 MiB and sends 1 MiB of it: buffered, 200 of them would take 200 MiB.
    const std::string part(1024 * 1024, 'x');
    std::vector<std::unique_ptr<Raw>> holding;
    for (int i = 0; i < 200; ++i) {
        const bool pairing = i % 2 == 1;
        auto stranger = std::make_unique<Raw>(kStranger);
        ASSERT_TRUE(stranger->connected());
        stranger->send(std::string(pairing ? "POST /pair" : "GET /") + " HTTP/1.1\r\nHost: " + kHost +
                       "\r\nContent-Length: 8388608\r\n\r\n");
        // Refused before any of the body is sent.
        EXPECT_EQ(stranger->status_line(), "HTTP/1.1 413 Payload Too Large") << (pairing ? "POST /pair" : "GET /");
        stranger->send(part);
        // The connections stay open until the test ends. If they closed here, memory held for them
        // could be freed before it is measured.
        holding.push_back(std::move(stranger));
    }
    // The bound of 64 MiB leaves room for 200 connections and their socket objects, yet lies far
    // below the 200 MiB that kept bodies would need.
    EXPECT_LT(resident_bytes(), before + 64 * 1024 * 1024) << "bodies were kept";
    // A route that takes a body still gets its own, and the phone its answer.
    Raw pairing(kNewcomer);
    const std::string body = R"({"code":"000000","name":"x"})";
    pairing.send("POST /pair HTTP/1.1\r\nHost: " + kHost + "\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
    // The 403 is the answer wanted here: a refusal for size would be 413, so this body was let
    // through and the request was judged on the missing code.
    EXPECT_EQ(pairing.status_line(), "HTTP/1.1 403 Forbidden");  // no code is open
    EXPECT_EQ(net.phone_ping(), "HTTP/1.1 200 OK");
}

TEST(RemoteRouter, a_node_that_holds_many_connections_keeps_out_neither_a_paired_device_nor_a_newcomer) {
    QV_IN_OWN_NAMESPACES();
    HostileNet net;
    // Kept alive after an answer, or waiting with a body never sent: more than the whole table.
    std::vector<std::unique_ptr<Raw>> flood;
    for (int i = 0; i < 600; ++i) {
        auto stranger = std::make_unique<Raw>(kStranger);
        ASSERT_TRUE(stranger->connected()) << i;
        if (i % 2 == 0) {
            stranger->send(request_text("GET /pair"));
        } else {
            stranger->send("POST /pair HTTP/1.1\r\nHost: " + kHost + "\r\nContent-Length: 100\r\n\r\n");
        }
        flood.push_back(std::move(stranger));
    }
    EXPECT_EQ(net.phone_ping(), "HTTP/1.1 200 OK");
    Raw newcomer(kNewcomer);
    newcomer.send(request_text("GET /pair"));
    EXPECT_EQ(newcomer.status_line(), "HTTP/1.1 200 OK");
    // The node keeps only its share; the rest were closed to make room.
    const auto open = [&] {
        // Asking drains each connection, which does no harm because no test line reads the flood's
        // answers. The count can be taken again and again while the server is still closing some.
        return static_cast<std::size_t>(std::ranges::count_if(flood, [](const auto& raw) { return !raw->closed_by_server(); }));
    };
    EXPECT_TRUE(eventually([&] { return open() <= kStrangerConnectionsPerAddress; })) << open();
}

TEST(RemoteRouter, a_second_host_a_single_label_and_a_numeric_spelling_are_refused) {
    QV_IN_OWN_NAMESPACES();
    HostileNet net;
    // With a code open, a wrong guess that got through would be counted, which gives the check of
    // the counter at the end its meaning.
    open_new_pairing_code(*net.kept.remote);
    const std::string wrong_code = R"({"code":"111"})";
    struct Case {
        std::string request;
        std::string status_line;
    };
    // The number is 100·2^24 + 100·2^16 + 7·2^8 + 7 = 1684276999. In the POST the Origin agrees
    // with the Host, so comparing the two would not be enough to refuse it. The last case is the
    // control: the same stranger with the right host is served.
    const Case cases[] = {
        {"GET /pair HTTP/1.1\r\nHost: " + kHost + "\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {request_text("GET /pair", "evil:8797"), "HTTP/1.1 403 Forbidden"},
        {request_text("GET /pair", "0x7f000001:8797"), "HTTP/1.1 403 Forbidden"},
        {request_text("GET /pair", "1684276999:8797"), "HTTP/1.1 403 Forbidden"},  // 100.100.7.7 as one number
        {request_text("GET /pair", "100.100.07.7:8797"), "HTTP/1.1 403 Forbidden"},
        {"POST /pair HTTP/1.1\r\nHost: evil\r\nOrigin: http://evil\r\nContent-Length: " +
             std::to_string(wrong_code.size()) + "\r\n\r\n" + wrong_code,
         "HTTP/1.1 403 Forbidden"},
        {request_text("GET /pair"), "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        // A new connection for each case, so a refusal that closes the connection cannot decide
        // the next one.
        Raw stranger(kStranger);
        stranger.send(c.request);
        EXPECT_EQ(stranger.status_line(), c.status_line) << c.request;
    }
    // The pairing request from the page of "evil" never reached the code.
    std::lock_guard guard(net.kept.remote->pairing_lock);
    EXPECT_EQ(net.kept.remote->pairing.wrong, 0u);
    EXPECT_TRUE(net.kept.remote->pairing.code);
}

TEST(RemoteRouter, one_device_holds_a_bounded_number_of_sockets_and_its_newest_is_served) {
    QV_IN_OWN_NAMESPACES();
    HostileNet net;
    namespace websocket = boost::beast::websocket;
    asio::io_context context;
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
    // Six more than the limit, all from the one paired phone and all kept open on the client side,
    // so any that end were ended by the server.
    for (std::size_t i = 0; i < kSocketsPerDevice + 6; ++i) {
        auto socket = std::make_unique<websocket::stream<tcp::socket>>(context);
        tcp::socket& raw = socket->next_layer();
        raw.open(tcp::v4());
        // The library would let the kernel choose the source address; binding first makes the
        // connection come from the phone's own. Port 0 takes any free port.
        raw.bind(tcp::endpoint(asio::ip::make_address(kPhone), 0));
        raw.connect(tcp::endpoint(asio::ip::make_address(kServerAddress), device_server_port));
        // Must be set before the handshake, because the cookie and the Origin travel in the
        // upgrade request. Without the cookie nothing would tie the socket to the paired phone.
        socket->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(http::field::cookie, "quorvane_device=" + kPhoneToken);
            request.set(http::field::origin, "http://" + kHost);
        }));
        // Throws when the upgrade is refused, so every socket, including those beyond the limit,
        // has to be accepted at first.
        socket->handshake(kHost, "/ws");
        sockets.push_back(std::move(socket));
    }
    auto held = [&] {
        std::lock_guard guard(net.kept.remote->device_sockets_lock);
        return net.kept.remote->device_sockets.size();
    };
    ASSERT_TRUE(eventually([&] { return held() == kSocketsPerDevice; })) << held();
    // The oldest were closed; the newest answers.
    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(sockets.front()->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockets.front()->read(buffer, error);
    // How the server ends an old socket is left open: a websocket close, a plain end of the stream
    // and a reset all count.
    EXPECT_TRUE(error == websocket::error::closed || error == asio::error::eof ||
                error == asio::error::connection_reset)
        << "the oldest socket is still open: " << error.message();
    auto& newest = *sockets.back();
    newest.text(true);
    newest.write(asio::buffer(std::string(R"({"id":1,"cmd":"newer"})")));
    // A read appends to the buffer, so anything left from the first socket would stand in front of
    // this answer.
    buffer.clear();
    newest.read(buffer);
    // The command is turned down, but the reply carries the request's id 1, which is enough to
    // show that this socket is being served.
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), R"({"id":1,"ok":false})");
}

}  // namespace
}  // namespace qv

