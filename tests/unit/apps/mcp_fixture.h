// The MCP client's tests: a Hub on its own run time and data folder, the
// servers they speak to (the npm peers under Node and the raw stand-in),
// and HTTP peers kept running beside a test.
#pragma once

#include "tools/node_peer.h"
#include "apps/hub.h"
#include "apps/mcp_client.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv {

// Readable in the tests' failure messages.
inline void PrintTo(const ToolCallText& answer, std::ostream* out) {
    *out << (answer.failed ? "failed: " : "ok: ") << ::testing::PrintToString(answer.text);
}

}  // namespace qv

namespace qv::testing {

// Absolute, since the servers run in a folder of their own.
inline const std::filesystem::path kRawServer = std::filesystem::absolute(
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fakes" / "mcp-raw");

inline std::filesystem::path peer_script(std::string_view name) {
    return std::filesystem::absolute(peers_folder() / name);
}

inline std::filesystem::path everything_script() {
    return peer_script("node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

// The lines of a JSON-lines record that parse, in order.
inline std::vector<json::value> record_lines(const std::filesystem::path& file) {
    std::vector<json::value> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (auto value = parse_json(line)) lines.push_back(std::move(*value));
    return lines;
}

// A port that was free a moment ago.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A Node peer that serves HTTP on `port` until the test lets it go.
class HttpPeer {
public:
    HttpPeer(std::vector<std::string> args, std::uint16_t port, std::vector<std::string> env = {}) : m_port(port) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, peers_folder().c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<std::string> argv_text{"node"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back("PORT=" + std::to_string(port));
        env_text.insert(env_text.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawnp(&m_pid, "node", &actions, &attributes, argv.data(), envp.data()) != 0) m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        m_stdin = in[1];
        const auto deadline = std::chrono::steady_clock::now() + kPeerTimeLimit;
        while (m_pid > 0 && !accepts_connections(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(accepts_connections(port)) << "the HTTP peer did not listen on " << port;
    }
    ~HttpPeer() { stop(); }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    void stop() {
        if (m_stdin >= 0) ::close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = 0;
    }
    std::string url(std::string_view path = "/mcp") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

private:
    std::uint16_t m_port;
    pid_t m_pid = 0;
    int m_stdin = -1;
};

class McpFixture {
public:
    McpFixture() : m_hub(m_runtime) {}
    ~McpFixture() {
        for (auto& connection : m_hub.take_all_connections()) close_server_connection(*connection);
        m_runtime.stop();
    }

    Hub& hub() { return m_hub; }
    Runtime& runtime() { return m_runtime; }
    const std::filesystem::path& dir() const { return m_dir.path(); }

    // Puts these servers in the Hub as a scan would.
    void serve(std::vector<McpServer> servers) { m_hub.set_servers(std::move(servers)); }

    static McpServer raw(std::string name, std::string mode, TextPairs env = {}) {
        return McpServer{.name = std::move(name),
                         .command = kRawServer.string(),
                         .args = {std::move(mode)},
                         .env = std::move(env),
                         .kind = "stdio"};
    }
    static McpServer sdk_stdio(std::string name, TextPairs env = {}) {
        return McpServer{.name = std::move(name),
                         .command = "node",
                         .args = {peer_script("mcp_server.mjs").string(), "stdio"},
                         .env = std::move(env),
                         .kind = "stdio"};
    }
    static McpServer http(std::string name, std::string url, TextPairs headers = {}) {
        return McpServer{.name = std::move(name), .url = std::move(url), .headers = std::move(headers), .kind = "http"};
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        auto result = run_task(m_runtime, std::move(work));
        if (!result) std::abort();
        return std::move(*result);
    }

    std::expected<json::array, std::string> tools(std::string name) { return run(server_tools(m_hub, std::move(name))); }
    ToolCallText call(std::string server, std::string tool, json::value arguments = json::object()) {
        return run(mcp_tool_result_text(m_hub, std::move(server), std::move(tool), std::move(arguments)));
    }
    std::string tools_error(std::string name) {
        auto listed = tools(std::move(name));
        return listed ? "<no error>" : listed.error();
    }

private:
    TempDir m_dir;
    Runtime m_runtime;
    Hub m_hub;
};

// Shortened time limits for one test.
class ShortLimits {
public:
    explicit ShortLimits(McpLimits limits) { set_mcp_limits_for_tests(limits); }
    ~ShortLimits() { set_mcp_limits_for_tests(std::nullopt); }
    ShortLimits(const ShortLimits&) = delete;
    ShortLimits& operator=(const ShortLimits&) = delete;
};

inline McpLimits short_limits(std::chrono::milliseconds each) {
    return McpLimits{.initialize = each, .tools_list = each, .tools_call = each, .notification = each, .exit_wait = each};
}

inline std::vector<std::string> tool_names(const json::array& tools) {
    std::vector<std::string> names;
    for (const auto& tool : tools) names.emplace_back(tool.at("name").as_string());
    return names;
}

}  // namespace qv::testing
