// The device server end to end: the program serves in a network namespace
// of its own, as on a tailnet address; a phone (Debian's Chromium) in a
// second namespace opens the pairing address, pairs and lands on the remote
// page, and the program lists it.
#include "support/net_namespaces.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/test_desktop.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::testing {
namespace {

// Runs the server's side and the phone's side in separate network namespaces and compares what
// each reports. The desktop, the keyring and the program start inside the first namespace; curl
// and the browser script enter the second through ip netns exec, so they reach the server only
// over the link between the two. Turning serving on comes first, then the code, whose address is
// handed to the phone script. The script's JSON report is checked before the program's own event
// and device list, and serving is turned off last.
constexpr auto kPhoneLimit = std::chrono::seconds(120);
constexpr auto kServeLimit = std::chrono::seconds(60);
// Taken from this source's own path, to find the phone script beside it and the node modules of
// the e2e tests.
const std::filesystem::path kHere = std::filesystem::path(__FILE__).parent_path();
constexpr const char* kComputerAddress = "100.100.7.1";
constexpr const char* kPhoneAddress = "100.100.7.2";

// The payload's shape is tested before at() is used, because at() throws when the key is not
// there.
bool is_remote_event(const Program::Event& event, std::string_view what) {
    return event.event == "remote" && event.payload.is_object() && event.payload.as_object().contains("what") &&
           event.payload.at("what") == json::value(std::string(what));
}

// Before the pairing that succeeds, the phone script also tries links and codes that must fail,
// and the text shown for each is compared word for word.
TEST(DeviceServerInProgram, a_phone_on_the_tailnet_pairs_with_the_code_and_lands_on_the_remote_page) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const auto modules = std::filesystem::absolute(kHere / "../e2e/node_modules").lexically_normal();
    ASSERT_TRUE(std::filesystem::exists(modules / "playwright-core"))
        << "run scripts/install-test-peers-e2e first (make test does)";

    TempDir home, data, phone_home;
    LoginKeyring keyring;
    TwoNamespaces net{"computer", kComputerAddress, "phone", kPhoneAddress};

    // Declared outside the block so that they outlive it, and in this order so that the program is
    // destroyed first, then the keyring's process, then the desktop they both use.
    std::unique_ptr<TestDesktop> desktop;
    std::unique_ptr<DesktopChild> secrets;
    std::unique_ptr<Program> program;
    {
        // A child process inherits the network namespace of the thread that starts it, so whatever
        // is started in this block runs on the computer's side.
        InNamespace inside(net.first());
        desktop = std::make_unique<TestDesktop>();
        secrets = keyring.start(*desktop);
        ASSERT_TRUE(secret_service_up(desktop->env())) << "gnome-keyring-daemon did not come up";
        program = std::make_unique<Program>(home.path(), data.path(), keyring.program_env(*desktop),
                                            Program::Marker::None);
    }
    ASSERT_TRUE(program->connected());
    ASSERT_TRUE(program->page_ready());

    auto on = program->call("remote_set", json::object{{"on", true}});
    ASSERT_TRUE(on.ok) << on.error.value_or("");
    ASSERT_EQ(on.ok->at("serving"), true) << write_json(*on.ok);
    EXPECT_EQ(on.ok->at("http"), json::value(std::string("http://") + kComputerAddress + ":8797"));

    auto code = program->call("remote_code");
    ASSERT_TRUE(code.ok) << code.error.value_or("");
    const std::string digits(code.ok->at("digits").as_string());
    const std::string url(code.ok->at("url").as_string());
    // The digits stand behind the #, a part of the address that a browser does not send to the
    // server.
    EXPECT_EQ(url, std::string("http://") + kComputerAddress + ":8797/pair#" + digits);

    // curl on the phone: the remote page sends an unpaired phone to pairing,
    // and a Host that is not this machine's is refused.
    const std::string root = std::string("http://") + kComputerAddress + ":8797/";
    // The body is thrown away and only the status is printed. Redirects are not followed, so the
    // redirect's own code is what comes back.
    auto status_of = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = {"ip", "netns", "exec", net.second(), "curl", "-sS", "-o", "/dev/null",
                                         "-w", "%{http_code}", "--max-time", "15"};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(root);
        return run_tool(argv).first;
    };
    EXPECT_EQ(status_of({}), "303");
    EXPECT_EQ(status_of({"-H", "Host: example.com"}), "403");

    auto [phone, phone_ok] = run_tool({"ip", "netns", "exec", net.second(), "node",
                                       (kHere / "device_server_phone.mjs").string(), url, "Road phone"},
                                      {{"E2E_MODULES", modules.string()}, {"HOME", phone_home.path().string()}},
                                      kPhoneLimit);
    ASSERT_TRUE(phone_ok) << phone;
    auto landed = parse_json(phone);
    ASSERT_TRUE(landed) << phone;
    const auto& checks = landed->at("checks");
    EXPECT_EQ(write_json(checks.at("capitalTicket")), R"({"code":"123","msg":"","hidden":false})");
    EXPECT_EQ(write_json(checks.at("ticket")),
              R"({"msg":"That link ran out. Press Open again in Quorvane.","hidden":false,"path":"/pair"})");
    EXPECT_EQ(checks.at("short"), "The code has 6 digits.");
    EXPECT_EQ(write_json(checks.at("wrong")), R"({"msg":"That code is wrong.","button":"Pair"})");
    // The code box was filled from the address the code carried, which left the history.
    EXPECT_EQ(write_json(checks.at("opened")),
              R"({"code":")" + digits + R"(","address":"/pair","focus":"name","how":"This link is plain http, )"
              R"(but it only works inside Tailscale, which encrypts everything between your own devices )"
              R"((WireGuard). Voice typing needs the https address."})");
    EXPECT_EQ(landed->at("path"), "/");
    EXPECT_EQ(write_json(landed->at("cookie")), R"({"httpOnly":true,"sameSite":"Strict","length":64})");

    auto paired = program->wait_event([](const Program::Event& e) { return is_remote_event(e, "paired"); }, kServeLimit);
    ASSERT_TRUE(paired) << "the main window heard of no pairing";
    EXPECT_EQ(paired->target, "main");
    auto state = program->call("remote_state");
    ASSERT_TRUE(state.ok) << state.error.value_or("");
    const auto& devices = state.ok->at("devices").as_array();
    // Fatal when it fails, since the lines after it read the first device.
    ASSERT_EQ(devices.size(), 1u) << write_json(*state.ok);
    EXPECT_EQ(devices[0].at("name"), "Road phone");
    // A newly paired phone may use the remote page and nothing else.
    EXPECT_EQ(write_json(devices[0].at("may")), R"({"remote":true,"sync":false,"work":false})");
    // The code is gone once a phone has paired with it.
    EXPECT_EQ(state.ok->at("code"), nullptr);

    auto off = program->call("remote_set", json::object{{"on", false}});
    ASSERT_TRUE(off.ok) << off.error.value_or("");
    EXPECT_EQ(off.ok->at("serving"), false);
    // curl prints 000 when it got no HTTP answer at all, so the server no longer answers there.
    EXPECT_EQ(status_of({}), "000");
}

}  // namespace
}  // namespace qv::testing
