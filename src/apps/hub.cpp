/*
 * Keeps track of the requests waiting on each server connection and of the connections themselves.
 * A request enters a slot and waits on its receiver until answer, remove or fail_all takes that
 * slot out. The Hub guards its server list, switched-off names and connection map with separate
 * locks, and hands out copies or shared references, so callers work on them without holding a
 * lock.
 */
#include "apps/hub.h"

#include <algorithm>

namespace qv {

namespace {

constexpr std::string_view kServerClosed = kServerClosedText;

}  // namespace

OneshotReceiver<McpOutcome> McpPending::enter(std::uint64_t id) {
    auto [sender, receiver] = make_oneshot<McpOutcome>();
    std::lock_guard guard(m_lock);
    m_slots.insert_or_assign(id, std::move(sender));
    return std::move(receiver);
}

void McpPending::remove(std::uint64_t id) {
    // Declared before the guard so that it is destroyed after it: the sender goes away only once
    // the lock is released.
    std::optional<OneshotSender<McpOutcome>> dropped;
    std::lock_guard guard(m_lock);
    if (auto found = m_slots.find(id); found != m_slots.end()) {
        dropped.emplace(std::move(found->second));
        m_slots.erase(found);
    }
}

bool McpPending::answer(std::uint64_t id, McpOutcome outcome) {
    std::optional<OneshotSender<McpOutcome>> slot;
    {
        std::lock_guard guard(m_lock);
        auto found = m_slots.find(id);
        if (found == m_slots.end()) return false;
        slot.emplace(std::move(found->second));
        m_slots.erase(found);
    }
    // Sent outside the lock. The slot has already left the map, so a second answer for the same id
    // finds nothing and returns false.
    slot->send(std::move(outcome));
    return true;
}

void McpPending::fail_all(std::string_view text) {
    std::lock_guard guard(m_lock);
    for (auto& [id, slot] : m_slots) slot.send(std::unexpected(std::string(text)));
    m_slots.clear();
}

bool McpConnection::ended() const {
    if (lost.load()) return true;
    // Null for an http server, which therefore ends only through `lost`.
    ChildRef guard = child_guard();
    return guard && guard->gone();
}

void Hub::set_servers(std::vector<McpServer> servers) {
    std::unique_lock guard(m_servers_lock);
    m_servers = std::move(servers);
}

std::vector<McpServer> Hub::servers() const {
    std::shared_lock guard(m_servers_lock);
    return m_servers;
}

void Hub::set_off(std::vector<std::string> names) {
    std::unique_lock guard(m_off_lock);
    m_off = std::move(names);
}

std::vector<std::string> Hub::off() const {
    std::shared_lock guard(m_off_lock);
    return m_off;
}

McpConnectionRef Hub::connection_for(const McpServer& server) {
    std::lock_guard guard(m_connections_lock);
    // A missing name gets a null entry here, which the next line fills. Lookup and replacement
    // share one lock, so simultaneous callers for one name get the same connection.
    McpConnectionRef& slot = m_connections[server.name];
    if (!slot || slot->ended()) slot = std::make_shared<McpConnection>(server);
    return slot;
}

void Hub::remove_connection(const McpConnectionRef& connection) {
    std::lock_guard guard(m_connections_lock);
    // Compared by pointer, not by name, so a newer connection already stored under the same name
    // stays.
    std::erase_if(m_connections, [&](const auto& entry) { return entry.second == connection; });
}

McpConnectionRef Hub::take_connection(std::string_view name) {
    std::lock_guard guard(m_connections_lock);
    auto found = m_connections.find(name);
    if (found == m_connections.end()) return nullptr;
    McpConnectionRef connection = std::move(found->second);
    m_connections.erase(found);
    return connection;
}

std::vector<McpConnectionRef> Hub::take_all_connections() {
    std::lock_guard guard(m_connections_lock);
    std::vector<McpConnectionRef> all;
    for (auto& [name, connection] : m_connections) all.push_back(std::move(connection));
    m_connections.clear();
    return all;
}

std::vector<McpServer> configured_servers(const Hub& hub) {
    const std::vector<std::string> off = hub.off();
    std::vector<McpServer> servers = hub.servers();
    std::erase_if(servers, [&](const McpServer& server) {
        return !server.usable() || std::find(off.begin(), off.end(), server.name) != off.end();
    });
    return servers;
}

std::vector<std::string> servers_off_list(Hub& hub, Store& store) {
    std::vector<std::string> names;
    if (auto setting = read_setting(store, "servers_off"); setting && setting->is_array()) {
        for (const auto& element : setting->get_array()) {
            if (!element.is_string()) {
                // One element that is no text voids the whole list: ["a", 3, "b"] gives no names,
                // so no server counts as switched off.
                names.clear();
                break;
            }
            names.emplace_back(element.get_string());
        }
    }
    hub.set_off(names);
    return names;
}

void close_server_connection(McpConnection& connection) {
    if (ChildRef guard = connection.child_guard()) kill_child_group(*guard);
    connection.pending->fail_all(kServerClosed);
}

}  // namespace qv
