// The `Hub`: the one record of the user's MCP servers for the whole run. It
// holds the servers the last scan found, the names the user switched off
// and the running connections by server name.
#pragma once

#include "core/store.h"
#include "core/tool_servers.h"
#include "platform/proc.h"
#include "util/async_once.h"
#include "util/json.h"
#include "util/oneshot.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

class Runtime;

// What a request to a server whose connection ended answers.
inline constexpr std::string_view kServerClosedText = "The server closed";

// A server's answer to one request: its `result`, or an error text.
using McpOutcome = std::expected<json::value, std::string>;

// The requests of one connection waiting for their answers, by request id.
// Shared by the connection and the reader of a stdio server's output.
class McpPending {
public:
    // Enters the request's slot (dropping an older one of that id).
    [[nodiscard]] OneshotReceiver<McpOutcome> enter(std::uint64_t id);
    void remove(std::uint64_t id);
    // Gives the waiting request its outcome; false when none waits under `id`.
    bool answer(std::uint64_t id, McpOutcome outcome);
    // Takes every request out and gives each the error `text`.
    void fail_all(std::string_view text);

private:
    std::mutex m_lock;
    std::map<std::uint64_t, OneshotSender<McpOutcome>> m_slots;
};

// A running connection to one server, shared by the Hub and every request
// in flight on it.
struct McpConnection {
    explicit McpConnection(McpServer server) : server_record(std::move(server)) {}
    McpConnection(const McpConnection&) = delete;
    McpConnection& operator=(const McpConnection&) = delete;

    // The server as it was when the connection was made.
    const McpServer server_record;
    const std::shared_ptr<McpPending> pending = std::make_shared<McpPending>();
    // Request ids are 1, 2, 3 and so on.
    std::atomic<std::uint64_t> next_id = 0;
    // Set once a stdio server runs; whether it is set decides the transport.
    std::atomic<ChildRef> child;
    std::mutex session_lock;
    std::optional<std::string> session_id;  // the last "mcp-session-id" of an http server
    // Set when an http server no longer knows the session: the next request
    // makes a new connection.
    std::atomic<bool> lost = false;
    // Complete once the start and the handshake succeeded; a failed start is
    // kept, and the connection is dropped.
    AsyncOnce<std::monostate> started{OnceFailure::Keep};
    // The server's tools, read once; a failed read is tried again.
    AsyncOnce<json::array> tool_list{OnceFailure::Retry};

    [[nodiscard]] ChildRef child_guard() const { return child.load(); }
    // A stdio server that ended, or an http session the server lost.
    [[nodiscard]] bool ended() const;
};
using McpConnectionRef = std::shared_ptr<McpConnection>;

class Hub {
public:
    explicit Hub(Runtime& runtime) : m_runtime(runtime) {}
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    Runtime& runtime() const { return m_runtime; }

    // The scan's list, replaced whole.
    void set_servers(std::vector<McpServer> servers);
    [[nodiscard]] std::vector<McpServer> servers() const;
    // The copy of the setting `servers_off`.
    void set_off(std::vector<std::string> names);
    [[nodiscard]] std::vector<std::string> off() const;

    // The connection under the server's name, or a new one in place of none
    // or of one that ended.
    [[nodiscard]] McpConnectionRef connection_for(const McpServer& server);
    // Removes every entry that holds this very connection.
    void remove_connection(const McpConnectionRef& connection);
    // Takes the connection under `name` out; null when there is none.
    [[nodiscard]] McpConnectionRef take_connection(std::string_view name);
    [[nodiscard]] std::vector<McpConnectionRef> take_all_connections();

private:
    Runtime& m_runtime;
    mutable std::shared_mutex m_servers_lock;
    std::vector<McpServer> m_servers;
    mutable std::shared_mutex m_off_lock;
    std::vector<std::string> m_off;
    std::mutex m_connections_lock;
    std::map<std::string, McpConnectionRef, std::less<>> m_connections;
};

// The usable servers of the last scan that are not switched off (names
// compared exactly), in scan order.
[[nodiscard]] std::vector<McpServer> configured_servers(const Hub& hub);

// The setting `servers_off` (empty unless it is a list of texts only), also
// stored as the Hub's copy.
std::vector<std::string> servers_off_list(Hub& hub, Store& store);

// Kills a stdio server's process group (unless it was reaped already) and
// ends every waiting request with "The server closed". Sends nothing to an
// http server. Removing it from the Hub is the caller's.
void close_server_connection(McpConnection& connection);

}  // namespace qv
