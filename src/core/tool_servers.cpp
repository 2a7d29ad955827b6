/*
 * Keeps two lasting records of what the user allowed, both written through update_store_file: the
 * approved tools of each MCP server, in the settings, and the hosts a chat browser may open, in
 * the browser file. An approval sits under the server's own name beside a hash of its definition,
 * so the next approval after the definition changed begins a new list. Both writers add a text
 * only when the list does not hold it yet.
 */
#include "core/tool_servers.h"

#include "util/hash.h"
#include "util/json_member.h"
#include "util/text.h"

#include <cstdio>

namespace qv {

std::string tools_hash(const McpServer& server) {
    json::array args;
    for (const auto& arg : server.args) args.emplace_back(arg);
    // Hashed as a JSON array so that the bounds between arguments count: one argument "a b" and
    // two arguments "a" and "b" give different hashes.
    json::array definition{json::value(server.kind), json::value(server.command), std::move(args),
                           json::value(server.url)};
    return sha256_hex(write_json(definition));
}

std::optional<McpServer> find_tool_server(std::span<const McpServer> servers, std::string_view name) {
    // Only the wanted name is trimmed; the names in the list are compared as they stand.
    std::string_view wanted = trim_unicode_whitespace(name);
    for (const auto& server : servers)
        if (equals_ignore_ascii_case(server.name, wanted)) return server;
    return std::nullopt;
}

std::expected<void, std::string> approve_server_tools(Store& store, std::span<const McpServer> servers,
                                                      std::string_view server, std::string_view tool) {
    auto found = find_tool_server(servers, server);
    if (!found) return std::unexpected("That server is not switched on");
    return update_store_file(store, "settings", [&](json::object& settings) {
        json::value& approvals = settings["tools_ok"];
        // Only a hand-edited file holds anything but an object here; start afresh then.
        if (!approvals.is_object()) approvals = json::object();
        json::value& entry = approvals.get_object()[found->name];
        std::string hash = tools_hash(*found);
        const json::value* stored = entry.is_object() ? entry.get_object().if_contains("is") : nullptr;
        // The same hash keeps the list; a different, missing or non-text one replaces the whole
        // entry, which is why `tools` is looked up only afterwards.
        if (!stored || !stored->is_string() || stored->get_string() != hash)
            entry = json::object{{"is", hash}, {"tools", json::array()}};
        json::value* tools = entry.get_object().if_contains("tools");
        if (tools && tools->is_array() && !json_holds_text(&tools->get_array(), tool))
            tools->get_array().emplace_back(tool);
    });
}

void update_browser_file(Store& store, std::string_view key, std::string_view host) {
    auto saved = update_store_file(store, "browser", [&](json::object& browser) {
        if (!browser.contains(key)) browser[key] = json::array();
        json::value& sites = browser[key];
        if (sites.is_array() && !json_holds_text(&sites.get_array(), host)) sites.get_array().emplace_back(host);
    });
    // Nobody waits for it: the site is asked for again next time.
    if (!saved)
        std::fprintf(stderr, "quorvane: the allowed site %.*s was not kept in browser.json: %s\n",
                     static_cast<int>(host.size()), host.data(), saved.error().c_str());
}

}  // namespace qv
