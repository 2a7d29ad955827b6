// Two computers paired by a code, end to end: the real program runs in each
// of two network namespaces, with the fake tailscale (which names each one
// to the other) at /usr/local/bin in a mount namespace of the test's own.
// One shows a code, the other types it with the first one's name; then a
// chat syncs, and a ticket opens the first one's remote page in Chromium on
// the second, until remote control is turned off for it; then one removes the other.
#include "support/tailnet.h"
#include "support/two_computers.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kBrowserLimit = std::chrono::seconds(150);
const fs::path kHere = fs::path(__FILE__).parent_path();

constexpr Side kAda{"00000000-0000-4000-8000-0000000000ad", "Ada", "100.100.11.1"};
constexpr Side kBen{"00000000-0000-4000-8000-0000000000be", "Ben", "100.100.11.2"};

// The desktop's handler of http links in `home`: it writes the address it gets to opened.txt.
void catch_http_links(const fs::path& home) {
    const fs::path script = home / "catch-link";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (home / "opened.txt").string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(home / ".local/share/applications");
    std::ofstream(home / ".local/share/applications/catch-link.desktop")
        << "[Desktop Entry]\nType=Application\nName=Catch link\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=catch-link.desktop\n"
           "x-scheme-handler/https=catch-link.desktop\n";
}

std::string text_of(const fs::path& path) { return fs::exists(path) ? read_text(path) : std::string(); }

TEST(PairingInProgram, a_code_pairs_two_computers_a_chat_syncs_and_a_ticket_opens_the_remote_page) {
    if (::geteuid() != 0) GTEST_SKIP() << "network and mount namespaces need root";
    // The fake stands at a fixed place of this machine only in a mount namespace of this test's own.
    if (!in_own_mounts(400)) return;
    ASSERT_TRUE(install_fake_tailscale()) << std::strerror(errno);
    const auto modules = fs::absolute(kHere / "../e2e/node_modules").lexically_normal();
    ASSERT_TRUE(fs::exists(modules / "playwright-core")) << "run scripts/install-test-peers-e2e first (make test does)";

    TwoNamespaces net("ada", kAda.address, "ben", kBen.address);
    Computer ada(kAda, json::array());
    Computer ben(kBen, json::array());
    const TailnetSide ada_node{kAda.name, kAda.address, "fd7a:115c:a1e0::1"};
    const TailnetSide ben_node{kBen.name, kBen.address, "fd7a:115c:a1e0::2"};
    write_tailnet_scenario(ada.home.path(), ada_node, ben_node);
    write_tailnet_scenario(ben.home.path(), ben_node, ada_node);
    catch_http_links(ada.home.path());
    ada.start(net.first(), {{"XDG_DATA_HOME", (ada.home.path() / ".local/share").string()},
                            {"XDG_CONFIG_HOME", (ada.home.path() / ".config").string()}});
    ben.start(net.second());
    for (Computer* side : {&ada, &ben})
        ASSERT_TRUE(side->program->connected() && side->program->page_ready());
    const std::string ben_http = std::string("http://") + kBen.address + ":8797";
    std::string answered;
    ASSERT_TRUE(eventually([&] {
        answered = run_tool({"ip", "netns", "exec", net.first(), "curl", "-sS", "--max-time", "5", "-o", "/dev/null",
                             "-w", "%{http_code}", ben_http + "/pair"})
                       .first;
        return answered == "200";
    })) << "Ben's device server did not come up: " << answered << "\n"
        << write_json(ben.program->call("remote_state").ok.value_or(nullptr));

    // Ben shows a code; Ada types it with Ben's name as Tailscale knows it.
    auto code = ben.program->call("remote_code");
    ASSERT_TRUE(code.ok) << code.error.value_or("");
    const std::string digits(code.ok->at("digits").as_string());
    auto paired = ada.program->call("sync_pair", json::object{{"addr", "ben"}, {"code", digits}});
    ASSERT_TRUE(paired.ok) << paired.error.value_or("");
    EXPECT_EQ(*paired.ok, json::value("Ben"));
    ASSERT_TRUE(eventually([&] { return ada.devices().find(kBen.id) != std::string::npos; })) << ada.devices();
    ASSERT_TRUE(eventually([&] { return ben.devices().find(kAda.id) != std::string::npos; })) << ben.devices();
    EXPECT_NE(ada.devices().find(std::string(kBen.address) + ":8797"), std::string::npos) << ada.devices();

    const json::value chat = json::object{
        {"id", "chat-paired"},
        {"title", "From Ada"},
        {"panes", json::array{json::object{
                      {"id", "p1"},
                      {"messages", json::array{json::object{{"id", "m1"}, {"role", "user"}, {"text", "hello Ben"}}}}}}}};
    auto saved = ada.program->call("save", json::object{{"chats", json::array{chat}}, {"last", nullptr}, {"trio", nullptr}});
    ASSERT_TRUE(saved.ok) << saved.error.value_or("");
    ASSERT_TRUE(eventually([&] { return ben.chats().find("hello Ben") != std::string::npos; }))
        << "Ben's chats.json: " << ben.chats();

    // Ben lets Ada use remote control; Ada opens Ben with a ticket.
    auto allowed = ben.program->call("remote_may", json::object{{"id", kAda.id}, {"what", "remote"}, {"on", true}});
    ASSERT_TRUE(allowed.ok) << allowed.error.value_or("");
    auto opened = ada.program->call("remote_open", json::object{{"id", kBen.id}});
    ASSERT_TRUE(opened.ok) << opened.error.value_or("");
    const fs::path caught = ada.home.path() / "opened.txt";
    ASSERT_TRUE(eventually([&] { return text_of(caught).ends_with("\n"); }, std::chrono::seconds(30)))
        << "no http handler got the address";
    const std::string address = text_of(caught).substr(0, text_of(caught).find('\n'));
    ASSERT_TRUE(address.starts_with(ben_http + "/pair#ticket=")) << address;
    EXPECT_EQ(address.size(), ben_http.size() + std::string("/pair#ticket=").size() + 64) << address;

    const fs::path landed = ada.home.path() / "landed";
    DesktopChild browser({"ip", "netns", "exec", net.first(), "node", (kHere / "pairing_browser.mjs").string(), address,
                          landed.string()},
                         {{"E2E_MODULES", modules.string()}, {"HOME", ada.home.path().string()}}, true);
    ASSERT_TRUE(eventually([&] { return fs::exists(landed); }, kBrowserLimit)) << "the browser did not land";
    auto off = ben.program->call("remote_may", json::object{{"id", kAda.id}, {"what", "remote"}, {"on", false}});
    ASSERT_TRUE(off.ok) << off.error.value_or("");
    auto [out, status] = browser.output_and_exit(kBrowserLimit);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, R"({"path":"/","remote":true,"before":200,"after":401})" "\n");

    // Ada removes Ben: the answer is the remote state, and devices.json no longer holds him.
    auto forgotten = ada.program->call("remote_forget", json::object{{"id", kBen.id}});
    ASSERT_TRUE(forgotten.ok) << forgotten.error.value_or("");
    EXPECT_EQ(forgotten.ok->at("problem"), nullptr);
    EXPECT_EQ(ada.devices().find(kBen.id), std::string::npos) << ada.devices();
}

}  // namespace
}  // namespace qv::testing
