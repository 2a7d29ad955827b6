// The switch and a new pairing code against the fake tailscale, each test
// run again in mount and network namespaces of its own: the fake stands at
// /usr/local/bin/tailscale on a tmpfs there, and the Tailscale address and
// the server's fixed port exist only in that network.
#include "remote/device_server.h"
#include "remote/remote_switch.h"
#include "remote/tailscale.h"

#include "remote/own_namespaces.h"

#include "platform/headless/headless_shell.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "sync/sync_fixture.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/mount.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

const fs::path kInstalled = "/usr/local/bin/tailscale";
const std::string kServeStatus = R"(["serve","status","--json"])";
const std::string kOff = R"(["serve","--https=8443","off"])";

// This computer inside the namespaces: the Tailscale address on loopback,
// the fake command with a scenario, the program's shared record.
class FakeTailnet {
public:
    enum class Address { OnLoopback, None };
    explicit FakeTailnet(Address address = Address::OnLoopback) {
        EXPECT_EQ(std::system("ip link set lo up"), 0);
        if (address == Address::OnLoopback) {
            EXPECT_EQ(std::system("ip addr add 100.100.7.7/32 dev lo"), 0);
        }
        EXPECT_EQ(::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        ::setenv("HOME", m_home.path().c_str(), 1);
        fs::create_directories(fake_folder());
        fs::copy_file(fs::path(QUORVANE_FAKES) / "tailscale", kInstalled);
        fs::permissions(kInstalled, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                        fs::perms::group_exec | fs::perms::others_exec);
        WindowOptions main;
        main.label = "main";
        EXPECT_TRUE(m_shell.create_window(main));
        m_remote = make_remote_state(m_app, testing::make_sync(m_data.path()));
    }
    ~FakeTailnet() {
        m_runtime.stop();
        (void)end_remote_sessions(*m_remote);
    }

    // A node named box on tail1234.ts.net, with `serve` as its serve setting.
    void scenario(json::object serve) const {
        fs::remove(fake_folder() / "argv.log");
        fs::remove(fake_folder() / "serve.json");
        json::object self{{"HostName", "box"}, {"DNSName", "box.tail1234.ts.net."},
                          {"TailscaleIPs", json::array{"100.100.7.7"}}};
        std::ofstream(fake_folder() / "scenario.json")
            << write_json(json::object{{"self", self}, {"peers", json::array{}}, {"serve", serve}});
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        std::ifstream log(fake_folder() / "argv.log");
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines;
    }
    json::value set(bool on) { return *testing::run_task(m_runtime, remote_set(m_remote, on), std::chrono::seconds(60)); }
    std::expected<json::value, std::string> code() {
        return *testing::run_task(m_runtime, remote_code(m_remote), std::chrono::seconds(60));
    }
    RemoteState& remote() { return *m_remote; }
    std::vector<json::value> remote_events() const {
        std::vector<json::value> events;
        for (const auto& emitted : m_shell.emitted())
            if (emitted.event == "remote") events.push_back(emitted.payload);
        return events;
    }

private:
    fs::path fake_folder() const { return m_home.path() / ".tailscale-fake"; }

    testing::TempDir m_home, m_data;
    HeadlessShell m_shell;
    Runtime m_runtime;
    AppContext m_app{m_shell, m_runtime, false};
    std::shared_ptr<RemoteState> m_remote;
};

TEST(PairingCodes, a_new_code_points_at_the_published_https_address) {
    QV_IN_OWN_NAMESPACES();
    FakeTailnet tailnet;
    tailnet.scenario({});
    auto record = tailnet.code();
    ASSERT_TRUE(record) << record.error();
    const std::string digits(record->at("digits").as_string());
    EXPECT_EQ(record->at("url"), json::value("https://box.tail1234.ts.net:8443/pair#" + digits));
    EXPECT_EQ(record->at("addr"), "100.100.7.7:8797");
    // The code made the server serve and turned the switch on.
    auto state = remote_state_record(tailnet.remote());
    EXPECT_EQ(state.at("on"), true);
    EXPECT_EQ(state.at("https"), "https://box.tail1234.ts.net:8443");
    EXPECT_EQ(state.at("code").at("digits"), json::value(digits));

    // A second code replaces the first.
    auto second = tailnet.code();
    ASSERT_TRUE(second);
    EXPECT_EQ(remote_state_record(tailnet.remote()).at("code").at("digits"), second->at("digits"));
}

TEST(PairingCodes, switching_off_removes_only_our_own_https_relay) {
    QV_IN_OWN_NAMESPACES();
    FakeTailnet tailnet;
    const json::object ours{{"8443", "http://127.0.0.1:8797"}};

    // Published: the off command runs once, with 8443, and nothing serves.
    tailnet.scenario({});
    ASSERT_TRUE(tailnet.code());
    tailnet.scenario(ours);
    auto state = tailnet.set(false);
    EXPECT_EQ(tailnet.commands(), std::vector{kOff});
    EXPECT_EQ(write_json(state),
              R"({"on":false,"serving":false,"http":null,"https":null,"note":"","problem":null,"devices":[],"code":null})");

    // Not serving: an earlier run's relay to our port is removed; another program's stays.
    struct Case {
        json::object serve;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {ours, {kServeStatus, kOff}},
        {{{"8443", "http://127.0.0.1:3000"}}, {kServeStatus}},
        {{}, {kServeStatus}},
    };
    for (const auto& c : cases) {
        tailnet.scenario(c.serve);
        (void)tailnet.set(false);
        EXPECT_EQ(tailnet.commands(), c.commands) << c.serve;
    }

    // Serving without an https address: nothing to remove.
    tailnet.scenario({});
    auto on = tailnet.set(true);
    ASSERT_EQ(on.at("serving"), true) << on;
    EXPECT_EQ(on.at("problem"), nullptr);
    (void)tailnet.set(false);
    EXPECT_TRUE(tailnet.commands().empty());
}

TEST(PairingCodes, switching_on_without_a_tailscale_address_says_why_and_stays_off) {
    QV_IN_OWN_NAMESPACES();
    struct Case {
        bool installed;
        std::string_view why;
    };
    for (const Case c : {Case{true, kTailscaleOffText}, Case{false, kTailscaleMissingText}}) {
        FakeTailnet tailnet(FakeTailnet::Address::None);
        tailnet.scenario({});
        if (!c.installed) {
            fs::remove(kInstalled);
            // Only /usr/local/bin is the test's own; a command in another of its places is the machine's.
            if (find_tailscale_cli()) GTEST_SKIP() << "this machine has Tailscale installed";
        }
        auto state = tailnet.set(true);
        EXPECT_EQ(state.at("on"), false);
        EXPECT_EQ(state.at("serving"), false);
        EXPECT_EQ(state.at("problem"), json::value(c.why));
        ASSERT_EQ(tailnet.remote_events().size(), 1u);
        EXPECT_EQ(write_json(tailnet.remote_events()[0]), R"({"what":"state","serving":false})");
        EXPECT_EQ(tailnet.code(), std::unexpected(std::string(c.why)));
    }
}

}  // namespace
}  // namespace qv
