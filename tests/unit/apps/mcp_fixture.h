// The MCP client's tests: a Hub on its own run time and data folder, the
// servers they speak to (the npm peers under Node and the raw stand-in),
// and HTTP peers kept running beside a test.
#pragma once

#include "tools/node_peer.h"
#include "apps/hub.h"
#include "apps/mcp_client.h"
#include "support/node_process.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// A Node peer that serves HTTP on `port` until the test lets it go.
class HttpPeer {
public:
    HttpPeer(std::vector<std::string> args, std::uint16_t port, std::vector<std::string> env = {}) : m_port(port) {
        env.push_back("PORT=" + std::to_string(port));
        // Its input stays open: the SDK peer ends when it closes.
        m_process = start_node(NodeOptions{
            .folder = peers_folder(), .arguments = std::move(args), .extra_env = std::move(env), .with_input = true});
        const auto deadline = std::chrono::steady_clock::now() + kPeerTimeLimit;
        while (m_process.pid > 0 && !accepts_connections(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(accepts_connections(port)) << "the HTTP peer did not listen on " << port;
    }
    ~HttpPeer() { end_node(m_process); }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    std::string url(std::string_view path = "/mcp") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

private:
    std::uint16_t m_port;
    NodeProcess m_process;
};

class McpFixture {
public:
    McpFixture() : McpFixture(RuntimeOptions{}) {}
    // A run time of its own shape, such as one thread of blocking work.
    explicit McpFixture(RuntimeOptions options) : m_runtime(std::move(options)), m_hub(m_runtime) {}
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
