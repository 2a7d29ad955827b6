// The remote page end to end: the program serves in a network namespace of
// its own, as on a tailnet address, with the fake tailscale at
// /usr/local/bin in a mount namespace of the test's own; a phone (Debian's
// Chromium) in a second namespace pairs with the code, opens the remote page
// and uses the computer's chats from there. Then the same through an https
// relay that stands in for `tailscale serve`, reached under the https name
// the fake publishes.
#include "support/tailnet.h"
#include "support/two_computers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kPhoneStartLimit = std::chrono::seconds(60);
constexpr auto kStepLimit = std::chrono::seconds(90);
constexpr auto kPhoneEndLimit = std::chrono::seconds(10);
const fs::path kHere = fs::path(__FILE__).parent_path();
constexpr const char* kComputerAddress = "100.100.9.1";
constexpr const char* kPhoneAddress = "100.100.9.2";
constexpr const char* kHttpsName = "computer.tail9.ts.net";
constexpr int kRelayPort = 8443;

// What the fake tailscale says of this computer; without a name there is no https address.
void write_scenario(const fs::path& home, bool named) {
    json::object self{{"HostName", "computer"}, {"TailscaleIPs", json::array{kComputerAddress}}};
    if (named) self["DNSName"] = std::string(kHttpsName) + ".";
    const json::value phone = json::object{{"HostName", "phone"},
                                           {"DNSName", "phone.tail9.ts.net."},
                                           {"TailscaleIPs", json::array{kPhoneAddress}}};
    fs::create_directories(home / ".tailscale-fake");
    std::ofstream(home / ".tailscale-fake" / "scenario.json")
        << write_json(json::object{{"self", std::move(self)}, {"peers", json::array{phone}}});
}

// A line reader over a child's standard output, bounded by a deadline;
// what comes after the line waits in `pending`.
std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::steady_clock::time_point deadline) {
    auto has_line = [](const std::string& text) { return text.find('\n') != std::string::npos; };
    if (!has_line(pending)) {
        auto more = desktop_detail::read_until(fd, deadline, has_line);
        if (!more) return std::nullopt;
        pending += *more;
    }
    const auto newline = pending.find('\n');
    if (newline == std::string::npos) return std::nullopt;  // the stream ended first
    std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    return line;
}

// The phone: remote_page_phone.mjs in its namespace, one step a line.
class Phone {
public:
    Phone(const std::string& space, const EnvList& env, const std::vector<std::string>& switches) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe for the phone");
        std::vector<std::string> argv = {"ip",   "netns", "exec",
                                         space,  "node",  (kHere / "remote_page_phone.mjs").string()};
        argv.insert(argv.end(), switches.begin(), switches.end());
        std::vector<std::string> entries = desktop_detail::environment_with(env);
        std::vector<char*> env_pointers, arg_pointers;
        for (auto& entry : entries) env_pointers.push_back(entry.data());
        env_pointers.push_back(nullptr);
        for (auto& arg : argv) arg_pointers.push_back(arg.data());
        arg_pointers.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execvpe(arg_pointers[0], arg_pointers.data(), env_pointers.data());
            ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        m_ready = read_line(m_out, m_pending, std::chrono::steady_clock::now() + kPhoneStartLimit) ==
                  std::optional<std::string>("ready");
    }
    ~Phone() {
        // At the end of its input the script closes its browser, which then cleans up after itself.
        if (m_in >= 0) ::close(m_in);
        const auto deadline = std::chrono::steady_clock::now() + kPhoneEndLimit;
        while (::waitpid(m_pid, nullptr, WNOHANG) != m_pid && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (m_out >= 0) ::close(m_out);
        desktop_detail::end_group(m_pid, "the phone");
    }
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    bool ready() const { return m_ready; }

    // Runs a step whose value does not matter; why it failed, or the empty text.
    std::string run(json::object step) {
        auto done = this->step(std::move(step));
        return done ? std::string() : done.error();
    }

    // Runs one step; its value, or why it failed.
    std::expected<json::value, std::string> step(json::object step) {
        const std::string line = write_json(step) + "\n";
        if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return std::unexpected("the phone does not listen");
        auto answer = read_line(m_out, m_pending, std::chrono::steady_clock::now() + kStepLimit);
        if (!answer) return std::unexpected("the phone did not answer " + write_json(step) + " in time");
        auto parsed = parse_json(*answer);
        if (!parsed || !parsed->is_object()) return std::unexpected("the phone said " + *answer);
        if (const auto* ok = parsed->as_object().if_contains("ok")) return *ok;
        return std::unexpected(std::string(parsed->at("error").as_string()));
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_pending;
    bool m_ready = false;
};

// The relay of `tailscale serve`: https_relay.mjs in the computer's
// namespace, taking the connections of a socket bound in the phone's.
class HttpsRelay {
public:
    HttpsRelay(const std::string& computer, const std::string& phone, const fs::path& cert, const fs::path& key) {
        {
            InNamespace inside(phone);
            m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(kRelayPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(m_listen, 64) != 0)
                throw std::runtime_error(std::string("the relay's socket: ") + std::strerror(errno));
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the relay");
        {
            InNamespace inside(computer);
            m_pid = desktop_detail::spawn({"node", (kHere / "https_relay.mjs").string(), std::to_string(m_listen),
                                           cert.string(), key.string(), "8797"},
                                          {}, m_listen, out[1]);
        }
        ::close(out[1]);
        std::string pending;
        m_ready = read_line(out[0], pending, std::chrono::steady_clock::now() + kPhoneStartLimit) ==
                  std::optional<std::string>("ready");
        ::close(out[0]);
    }
    ~HttpsRelay() {
        desktop_detail::end_group(m_pid, "the https relay");
        if (m_listen >= 0) ::close(m_listen);
    }
    HttpsRelay(const HttpsRelay&) = delete;
    HttpsRelay& operator=(const HttpsRelay&) = delete;

    bool ready() const { return m_ready; }

private:
    int m_listen = -1;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// A throw-away certificate for the https name in `folder`, and the base64
// SHA-256 of its public key, which the phone's Chromium is told to trust.
std::string make_certificate(const fs::path& folder) {
    const std::string cert = (folder / "cert.pem").string(), key = (folder / "key.pem").string();
    auto [made, ok] = run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj",
                                std::string("/CN=") + kHttpsName, "-addext",
                                std::string("subjectAltName=DNS:") + kHttpsName});
    if (!ok) throw std::runtime_error("openssl made no certificate: " + made);
    auto [hash, hashed] = run_tool({"sh", "-c",
                                    "openssl x509 -in '" + cert +
                                        "' -pubkey -noout | openssl pkey -pubin -outform der | "
                                        "openssl dgst -sha256 -binary | base64"});
    if (!hashed) throw std::runtime_error("no hash of the certificate's key: " + hash);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == ' ')) hash.pop_back();
    return hash;
}

// One chat in a folder with a file the agent may change, answered by the
// stand-in Claude, and one the phone deletes.
constexpr const char* kRoadChat = "road";
constexpr const char* kDoomedChat = "doomed";

json::value stored_chat(const std::string& id, const std::string& title, const fs::path& folder) {
    return json::object{
        {"id", id},
        {"title", title},
        {"folder", folder.string()},
        {"panes", json::array{json::object{
                      {"id", id + "-pane"},
                      {"pick",
                       json::object{{"kind", "claude"}, {"model", "sonnet"}, {"level", "high"}, {"fast", false}}},
                      {"messages", json::array()}}}}};
}

// The computer (its desktop, keyring and program in its namespace) and the
// phone's browser in the other namespace.
class Road {
public:
    Road() : net{"comp", kComputerAddress, "phone", kPhoneAddress} {
        install_fake_claude(home.path());
        write_scenario(home.path(), false);
        fs::create_directories(folder());
        std::ofstream(folder() / "notes.txt") << "old line\n";
        std::ofstream(data.path() / "settings.json")
            << write_json(json::object{{"folders", json::array{folder().string()}}});
        std::ofstream(data.path() / "chats.json") << write_json(
            json::array{stored_chat(kRoadChat, "Road", folder()), stored_chat(kDoomedChat, "Doomed", folder())});
    }

    fs::path folder() const { return home.path() / "site"; }

    // Starts the desktop and keyring once and the program each time; an empty text when all came up.
    std::string start_program() {
        InNamespace inside(net.first());
        if (!desktop) {
            desktop = std::make_unique<TestDesktop>();
            secrets = keyring.start(*desktop);
            if (!secret_service_up(desktop->env())) return "gnome-keyring-daemon did not come up";
        }
        EnvList env = keyring.program_env(*desktop);
        // Only the stand-in agent, never one of the machine's own.
        env.emplace_back("PATH", "/usr/bin:/bin");
        program.reset();
        program = std::make_unique<Program>(home.path(), data.path(), env, Program::Marker::None);
        if (!program->connected() || !program->page_ready()) return "the program's page did not come up";
        return {};
    }

    // The phone's browser; `switches` go to its Chromium.
    std::string start_phone(const std::vector<std::string>& switches = {}) {
        const auto modules = fs::absolute(kHere / "../e2e/node_modules").lexically_normal();
        if (!fs::exists(modules / "playwright-core"))
            return "run scripts/install-test-peers-e2e first (make test does)";
        phone = std::make_unique<Phone>(
            net.second(), EnvList{{"E2E_MODULES", modules.string()}, {"HOME", phone_home.path().string()}}, switches);
        return phone->ready() ? std::string() : "the phone's browser did not start";
    }

    // A fresh pairing code's address.
    std::string code_url() {
        auto code = program->call("remote_code");
        if (!code.ok) return "no code: " + code.error.value_or("");
        return std::string(code.ok->at("url").as_string());
    }

    // A chat of the computer's main window, or null.
    json::value computer_chat(const std::string& id) {
        auto found = program->eval("const c = chats.find((x) => x.id === " + write_json(json::value(id)) +
                                   "); return c ? JSON.parse(JSON.stringify(c)) : null");
        return found.ok.value_or(json::value("the page did not answer: " + found.error.value_or("")));
    }

    TempDir home, data, phone_home, certs;
    LoginKeyring keyring;
    TwoNamespaces net;
    std::unique_ptr<TestDesktop> desktop;
    std::unique_ptr<DesktopChild> secrets;
    std::unique_ptr<Program> program;
    std::unique_ptr<Phone> phone;
};

bool is_end_of(const Program::Event& e, const std::string& pane) {
    return e.event == "reply" && e.payload.is_object() && e.payload.as_object().contains("end") &&
           e.payload.at("pane") == json::value(pane);
}

TEST(RemotePageInProgram, a_phone_sends_watches_stops_allows_and_deletes_and_outlives_a_restart_until_removed) {
    if (::geteuid() != 0) GTEST_SKIP() << "network and mount namespaces need root";
    // The fake that knows no name, so that no tailscale of this machine publishes anything.
    if (!in_own_mounts()) return;
    ASSERT_TRUE(install_fake_tailscale()) << std::strerror(errno);
    Road road;
    const std::string started = road.start_program();
    ASSERT_EQ(started, "");
    auto on = road.program->call("remote_set", json::object{{"on", true}});
    ASSERT_TRUE(on.ok) << on.error.value_or("");
    ASSERT_EQ(on.ok->at("serving"), true) << write_json(*on.ok);
    ASSERT_EQ(road.start_phone(), "");
    Phone& phone = *road.phone;
    Program* computer = road.program.get();

    auto paired = phone.step({{"do", "pair"}, {"as", "phone"}, {"url", road.code_url()}, {"name", "Road phone"}});
    ASSERT_TRUE(paired) << paired.error();
    auto label = phone.step({{"do", "label"}, {"as", "phone"}, {"until", "^Connected to "}});
    ASSERT_TRUE(label) << label.error();
    for (const char* id : {kRoadChat, kDoomedChat}) {
        auto listed = phone.step({{"do", "listed"}, {"as", "phone"}, {"chat", id}});
        ASSERT_TRUE(listed) << id << ": " << listed.error();
    }

    // A message sent on the phone is answered by the computer's window and grows on the phone.
    const std::string pane = std::string(kRoadChat) + "-pane";
    ASSERT_EQ(phone.run({{"do", "send"}, {"as", "phone"}, {"chat", kRoadChat}, {"text", "hello from the phone"}}), "");
    auto answer = phone.step({{"do", "answer"}, {"as", "phone"}, {"holds", "Hello"}});
    ASSERT_TRUE(answer) << answer.error() << "\nThe computer's window heard:\n"
                        << computer->unclaimed_events("remote") << computer->unclaimed_events("remote-chats")
                        << "and shows " << write_json(road.computer_chat(kRoadChat));
    auto end = computer->wait_event([&](const Program::Event& e) { return is_end_of(e, pane); }, kStepLimit);
    ASSERT_TRUE(end) << "the computer's window never ended the phone's answer";
    EXPECT_NE(write_json(road.computer_chat(kRoadChat)).find("hello from the phone"), std::string::npos);
    // Everything the page asked while it loaded and sent was a command the computer knows.
    auto unknown = phone.step({{"do", "unknown"}, {"as", "phone"}});
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ(write_json(unknown->at("unknown")), "[]");
    EXPECT_GT(unknown->at("answers").to_number<std::int64_t>(), 2) << "the phone heard no answers";
    ASSERT_EQ(phone.run({{"do", "idle"}, {"as", "phone"}}), "");

    // A change card waits on the phone; Allow there writes the change on the computer.
    const std::string edit = R"({"path":"notes.txt","old_text":"old","new_text":"new"})";
    ASSERT_EQ(phone.run({{"do", "send"},
                         {"as", "phone"},
                         {"chat", kRoadChat},
                         {"text", "scenario:edit:" + encoded(edit)}}),
              "");
    auto allowed = phone.step({{"do", "allow"}, {"as", "phone"}});
    ASSERT_TRUE(allowed) << allowed.error();
    answer = phone.step({{"do", "answer"}, {"as", "phone"}, {"holds", "Edited: "}});
    ASSERT_TRUE(answer) << answer.error();
    end = computer->wait_event([&](const Program::Event& e) { return is_end_of(e, pane); }, kStepLimit);
    ASSERT_TRUE(end) << "the allowed answer did not end";
    EXPECT_EQ(read_text(road.folder() / "notes.txt"), "new line\n");
    ASSERT_EQ(phone.run({{"do", "idle"}, {"as", "phone"}}), "");

    // Stop on the phone stops the answer on the computer (last: the next turn would tell the agent of it).
    ASSERT_EQ(phone.run({{"do", "send"}, {"as", "phone"}, {"chat", kRoadChat}, {"text", "scenario:stream_then_hang"}}),
              "");
    answer = phone.step({{"do", "answer"}, {"as", "phone"}, {"holds", "half an answer"}});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(phone.run({{"do", "stop"}, {"as", "phone"}}), "");
    end = computer->wait_event([&](const Program::Event& e) { return is_end_of(e, pane); }, kStepLimit);
    ASSERT_TRUE(end) << "the stop from the phone did not end the answer";
    EXPECT_EQ(write_json(end->payload.at("end").at("error")), R"("Stopped")");

    // A chat deleted on the phone leaves the computer's list and its saved chats.
    ASSERT_EQ(phone.run({{"do", "remove"}, {"as", "phone"}, {"chat", kDoomedChat}}), "");
    ASSERT_TRUE(page_until(*computer, "return !chats.some((c) => c.id === 'doomed')", kStepLimit))
        << "the computer still lists the chat the phone deleted";
    const fs::path saved = road.data.path() / "chats.json";
    ASSERT_TRUE(eventually([&] { return read_text(saved).find("Doomed") == std::string::npos; }, std::chrono::seconds(30)))
        << read_text(saved);

    // While the program is down the phone says so; back up, it catches up with what changed meanwhile.
    road.program.reset();
    label = phone.step({{"do", "label"}, {"as", "phone"}, {"until", "^Not answering: "}});
    ASSERT_TRUE(label) << label.error();
    auto stored = parse_json(read_text(saved));
    ASSERT_TRUE(stored && stored->is_array());
    stored->as_array().push_back(stored_chat("while-away", "While away", road.folder()));
    std::ofstream(saved) << write_json(*stored);
    ASSERT_EQ(road.start_program(), "");
    computer = road.program.get();
    label = phone.step({{"do", "label"}, {"as", "phone"}, {"until", "^Connected to "}});
    ASSERT_TRUE(label) << label.error();
    auto caught = phone.step({{"do", "listed"}, {"as", "phone"}, {"chat", "while-away"}});
    ASSERT_TRUE(caught) << caught.error();
    unknown = phone.step({{"do", "unknown"}, {"as", "phone"}});
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ(write_json(unknown->at("unknown")), "[]") << "after a catch-up too";

    // Removed on the computer, the phone says so, offers to pair again and goes there.
    auto state = computer->call("remote_state");
    ASSERT_TRUE(state.ok) << state.error.value_or("");
    const auto& devices = state.ok->at("devices").as_array();
    ASSERT_EQ(devices.size(), 1u) << write_json(*state.ok);
    ASSERT_TRUE(computer->call("remote_forget", json::object{{"id", devices[0].at("id")}}).ok);
    label = phone.step({{"do", "label"}, {"as", "phone"}, {"until", "^This device was removed on "}});
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(label->at("pairAgain"), "/pair") << write_json(*label);
    EXPECT_EQ(phone.run({{"do", "at"}, {"as", "phone"}, {"path", "/pair"}}), "");
}

TEST(RemotePageInProgram, through_the_https_relay_the_cookie_is_secure_the_worker_runs_and_the_socket_is_wss) {
    if (::geteuid() != 0) GTEST_SKIP() << "network and mount namespaces need root";
    if (!in_own_mounts()) return;
    ASSERT_TRUE(install_fake_tailscale()) << std::strerror(errno);
    Road road;
    const std::string trusted_key = make_certificate(road.certs.path());
    ASSERT_EQ(road.start_program(), "");
    auto on = road.program->call("remote_set", json::object{{"on", true}});
    ASSERT_TRUE(on.ok) << on.error.value_or("");
    ASSERT_EQ(on.ok->at("serving"), true) << write_json(*on.ok);
    ASSERT_EQ(road.start_phone({std::string("--host-resolver-rules=MAP ") + kHttpsName + " 127.0.0.1",
                                "--ignore-certificate-errors-spki-list=" + trusted_key}),
              "");
    Phone& phone = *road.phone;

    // Over plain http: the tailnet encrypts it, so the cookie is not Secure.
    const std::string http_url = road.code_url();
    ASSERT_TRUE(http_url.starts_with(std::string("http://") + kComputerAddress + ":8797/pair#")) << http_url;
    auto paired = phone.step({{"do", "pair"}, {"as", "phone"}, {"url", http_url}, {"name", "Road phone"}});
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(write_json(*paired),
              R"({"path":"/","bridge":true,"cookie":{"secure":false,"httpOnly":true,"sameSite":"Strict"}})");

    // Once Tailscale names this computer, the code's address is the https one of the relay.
    write_scenario(road.home.path(), true);
    HttpsRelay relay(road.net.first(), road.net.second(), road.certs.path() / "cert.pem",
                     road.certs.path() / "key.pem");
    ASSERT_TRUE(relay.ready()) << "the https relay did not start";
    auto code = road.program->call("remote_code");
    ASSERT_TRUE(code.ok) << code.error.value_or("");
    const std::string https_base = std::string("https://") + kHttpsName + ":" + std::to_string(kRelayPort);
    const std::string https_url(code.ok->at("url").as_string());
    ASSERT_EQ(https_url, https_base + "/pair#" + std::string(code.ok->at("digits").as_string()));
    auto secure = phone.step({{"do", "pair"}, {"as", "https"}, {"url", https_url}, {"name", "Https phone"}});
    ASSERT_TRUE(secure) << secure.error();
    EXPECT_EQ(write_json(*secure),
              R"({"path":"/","bridge":true,"cookie":{"secure":true,"httpOnly":true,"sameSite":"Strict"}})");

    auto state = road.program->call("remote_state");
    ASSERT_TRUE(state.ok) << state.error.value_or("");
    EXPECT_EQ(state.ok->at("https"), json::value(https_base)) << write_json(*state.ok);
    std::vector<std::string> names;
    for (const auto& device : state.ok->at("devices").as_array()) names.emplace_back(device.at("name").as_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Https phone", "Road phone"})) << write_json(*state.ok);

    // The page on the https address has its service worker and talks over wss.
    auto worker = phone.step({{"do", "worker"}, {"as", "https"}});
    ASSERT_TRUE(worker) << worker.error();
    EXPECT_EQ(write_json(*worker), write_json(json::object{{"secure", true}, {"scope", https_base + "/"}}));
    auto label = phone.step({{"do", "label"}, {"as", "https"}, {"until", "^Connected to "}});
    ASSERT_TRUE(label) << label.error();
    auto sockets = phone.step({{"do", "sockets"}, {"as", "https"}});
    ASSERT_TRUE(sockets) << sockets.error();
    EXPECT_EQ(write_json(*sockets), write_json(json::array{"wss://" + std::string(kHttpsName) + ":8443/ws"}));
}

}  // namespace
}  // namespace qv::testing
