/*
 * Collects the MCP servers that other apps have set up in the user's home folder into one list for
 * the hub; it starts none of them. JSON settings pass through parse_mcp_servers, which picks out
 * the entries, and server_entry, which turns each into an McpServer; Codex's TOML tables take
 * their own way through codex_server. Each server gets a `kind`, and one that cannot be used here
 * also a `why` for the user. find_config_servers fixes the order of the sources, which matters
 * because the first server of a name wins.
 */
#include "apps/server_discovery.h"

#include "apps/codex_config.h"
#include "apps/hub.h"
#include "apps/regular_file.h"
#include "apps/skills_scan.h"
#include "core/user_files.h"
#include "util/json_member.h"
#include "util/text.h"

#include <re2/re2.h>

#include <cstdlib>
#include <set>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOldTransport = "It uses the older SSE connection, which Quorvane does not speak yet.";
constexpr std::string_view kNoProgram = "Its settings name no program and no address.";
constexpr std::string_view kCodexApp =
    "Part of the Codex app itself (its browser and computer control), so it only works inside that app.";
constexpr std::string_view kCodexSignIn =
    "Codex signs in to this one itself and keeps the sign-in, so only the Codex app can use it.";
constexpr std::string_view kCloudConnector =
    "It runs in Anthropic's cloud on your Claude sign-in, so only Claude's own apps can use it.";
constexpr std::string_view kCodexLabel = kCodexSkills;
// Plugin settings use this variable for the plugin's install folder. server_entry supplies its
// value, as it need not be set in this process's environment.
constexpr std::string_view kPluginRoot = "CLAUDE_PLUGIN_ROOT";
// Another app's settings file larger than this is not read.
constexpr std::size_t kSettingsFileLimit = 256 * 1024 * 1024;


// The variable's value when it is set and valid UTF-8.
std::optional<std::string> environment_text(const std::string& name) {
    // A variable that is set but empty gives an empty text, not none; expand_env_vars relies on
    // the difference.
    const char* value = std::getenv(name.c_str());
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// A settings file of another app, read only when it is a regular file and
// never waited on. Links are followed: the user's own settings are often
// links into a folder of dotfiles.
std::optional<std::string> settings_file(const fs::path& path) {
    RegularFileRead read = read_regular_file(path, kSettingsFileLimit);
    if (read.outcome != RegularFileRead::Outcome::Read) return std::nullopt;
    return std::move(read.bytes);
}

std::string file_text(const fs::path& path) {
    auto read = settings_file(path);
    // A missing, unreadable or non-UTF-8 file all become empty text, so the caller simply finds no
    // tables in it.
    if (!read || !is_valid_utf8(*read)) return {};
    return std::move(*read);
}

json::value settings_value(std::string_view text) {
    // Some editors put a UTF-8 byte order mark in front of the text; it is not part of JSON and is
    // taken off before parsing. Text that does not parse becomes null, which parse_mcp_servers
    // takes as no servers.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : json::value();
}

// A file that a plugin names, inside its own folder: whatever comes with a
// plugin may name any path, so one that leaves the folder, or goes through
// a link on the way, is not read.
json::value read_plugin_json(const fs::path& folder, const fs::path& name) {
    const fs::path root = folder.lexically_normal();
    // Both paths are normalised as text, so ".." is worked out before read_user_file compares
    // them: in /p, "./a/../m.json" becomes /p/m.json, while "../m.json" becomes /m.json, outside
    // the root.
    auto read = read_user_file(root, (root / name).lexically_normal(), kSettingsFileLimit);
    if (!read) return nullptr;
    return settings_value(*read);
}

void append_entries(std::vector<McpServer>& out, const std::vector<ServerSettings>& entries, std::string_view from,
                    const std::optional<fs::path>& install) {
    for (const auto& [name, settings] : entries) out.push_back(server_entry(name, settings, from, install));
}

void add_plugin_servers(std::vector<McpServer>& out, const fs::path& claude) {
    json::value installed = read_settings_json(claude / "plugins" / "installed_plugins.json");
    const json::value* plugins = json_member(installed, "plugins");
    if (!plugins || !plugins->is_object()) return;
    // Each plugin id maps to a list of installs, and each install with a text `installPath` is
    // read on its own.
    for (const auto& [id, installs] : plugins->get_object()) {
        const std::string_view whole(id);
        // "tools@market" gives "tools"; an id without '@' is kept whole, because find then returns
        // npos.
        const std::string name(whole.substr(0, whole.find('@')));
        if (!installs.is_array()) continue;
        for (const auto& install : installs.get_array()) {
            std::optional<std::string> path = json_optional_text(install, "installPath");
            if (!path) continue;
            const fs::path folder(*path);
            auto entries = parse_mcp_servers(read_plugin_json(folder, ".mcp.json"));
            json::value manifest = read_plugin_json(folder, fs::path(".claude-plugin") / "plugin.json");
            if (const json::object* object = manifest.if_object()) {
                // The manifest's `mcpServers` is either the name of another file in the plugin or
                // the servers themselves. Its entries go after those of .mcp.json, so on an equal
                // name .mcp.json wins when find_config_servers drops repeats.
                if (const json::value* listed = json_member(*object, "mcpServers")) {
                    std::vector<ServerSettings> more;
                    if (listed->is_string())
                        more = parse_mcp_servers(read_plugin_json(folder, std::string(listed->get_string())));
                    else if (listed->is_object())
                        more = parse_mcp_servers(*listed);
                    entries.insert(entries.end(), more.begin(), more.end());
                }
            }
            // Passing the folder as the install makes the plugin root variable resolve to this
            // very install.
            append_entries(out, entries, claude_plugin_label(name), folder);
        }
    }
}

void add_connectors(std::vector<McpServer>& out, const json::value& claude_json) {
    const json::array* connected = json_array(claude_json, "claudeAiMcpEverConnected");
    if (!connected) return;
    const std::string prefix = std::string(kClaudeWebApp) + " ";
    for (const auto& element : *connected) {
        if (!element.is_string()) continue;
        std::string_view name = element.get_string();
        while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
        // The settings hold only the connector's name, with no command or address, so the entry
        // can be listed and explained but not connected to.
        out.push_back(McpServer{.name = std::string(name),
                                .from = std::string(kClaudeWebApp),
                                .why = std::string(kCloudConnector),
                                .who = {"claude"},
                                .kind = "cloud"});
    }
}

std::optional<McpServer> codex_server(const McpTable& table) {
    McpServer server{.name = table.name, .from = std::string(kCodexLabel)};
    auto nested = [&](std::string_view key) { return json_copy(table.members, key); };
    // A table with both a command and a url is taken as a local program. One with neither is no
    // server and gives none.
    if (std::string command = server_env_value(table, "command"); !command.empty()) {
        // The command and the values of `env` are expanded here; the arguments are taken over as
        // they stand, unlike in server_entry.
        server.command = expand_env_vars(command, {});
        server.args = json_texts(table.members, "args");
        server.env = read_text_pairs(nested("env"), {});
        // Judged on the program that would run, after expansion.
        const bool app = server.command.find("OpenAI.Codex") != std::string::npos ||
                         server.command.find("Codex.app") != std::string::npos;
        server.kind = app ? "app" : "stdio";
    } else if (std::string url = server_env_value(table, "url"); !url.empty()) {
        server.url = std::move(url);
        server.headers = read_text_pairs(nested("http_headers"), {});
        if (json::value from_env = nested("env_http_headers"); from_env.is_object())
            for (const auto& [name, variable] : from_env.get_object()) {
                // The member's text is the name of a variable, not the header's value. When that
                // variable is unset, the header stays with an empty value, so the server still
                // counts as one with headers below.
                std::optional<std::string> value;
                if (variable.is_string()) value = environment_text(std::string(variable.get_string()));
                server.headers.emplace_back(std::string(name), value.value_or(""));
            }
        if (std::string token = server_env_value(table, "bearer_token_env_var"); !token.empty())
            server.headers.emplace_back("Authorization", "Bearer " + environment_text(token).value_or(""));
        // A url without a single header is taken as one that Codex signs in to itself. Naming a
        // bearer token variable is enough for "http", even when the variable is unset.
        server.kind = server.headers.empty() ? "sign-in" : "http";
    } else {
        return std::nullopt;
    }
    // Only these two kinds need a reason and are tied to Codex; "stdio" and "http" servers leave
    // with both fields untouched.
    if (server.kind == "app") {
        server.why = kCodexApp;
        server.who = {"codex"};
    } else if (server.kind == "sign-in") {
        server.why = kCodexSignIn;
        server.who = {"codex"};
    }
    return server;
}

}  // namespace

json::value read_settings_json(const fs::path& path) {
    auto read = settings_file(path);
    if (!read) return nullptr;
    return settings_value(*read);
}

std::vector<ServerSettings> parse_mcp_servers(const json::value& value) {
    const json::value* map = &value;
    // Both shapes are accepted: {"mcpServers": {"a": {...}}} and the bare {"a": {...}}. When the
    // wrapper is missing or is no object, the value itself is taken as the map.
    if (const json::object* object = value.if_object())
        if (const json::value* wrapped = json_member(*object, "mcpServers"); wrapped && wrapped->is_object()) map = wrapped;
    std::vector<ServerSettings> entries;
    const json::object* servers = map->if_object();
    if (!servers) return entries;
    for (const auto& [name, settings] : *servers) {
        const json::object* object = settings.if_object();
        if (!object) continue;
        bool named = false;
        // An object counts as a server only with a text under one of these keys. This matters for
        // a whole settings file without `mcpServers`, where unrelated objects would otherwise be
        // listed as servers.
        for (std::string_view key : {"command", "url", "httpUrl", "type"}) named = named || json_text(*object, key);
        if (named) entries.emplace_back(std::string(name), *object);
    }
    return entries;
}

McpServer server_entry(const std::string& name, const json::object& settings, std::string_view from,
                       const std::optional<fs::path>& install) {
    McpServer server{.name = name, .from = std::string(from)};
    TextPairs extra;
    if (install) extra.emplace_back(std::string(kPluginRoot), lossy_utf8(install->native()));
    // An explicit `type` decides; without one, a text `command` means a local program and anything
    // else an address.
    const std::string transport(json_text_or(settings, "type", json_text(settings, "command") ? "stdio" : "http"));
    if (transport == "stdio") {
        server.kind = "stdio";
        server.command = expand_env_vars(json_text_or_empty(settings, "command"), extra);
        for (const auto& arg : json_texts(settings, "args")) server.args.push_back(expand_env_vars(arg, extra));
        server.env = read_text_pairs(json_copy(settings, "env"), extra);
        // The program also gets the plugin root in its own environment, since it may read the
        // variable itself. `extra` has a first element exactly when `install` is set.
        if (install) server.env.push_back(extra.front());
    } else if (transport == "http" || transport == "streamableHttp" || transport == "streamable-http") {
        server.kind = "http";
        std::optional<std::string> url;
        // Apps name the address differently; the first of these keys that holds a text is used.
        for (std::string_view key : {"url", "httpUrl", "serverUrl"})
            if (!url) url = json_optional_text(settings, key);
        server.url = expand_env_vars(url.value_or(""), extra);
        server.headers = read_text_pairs(json_copy(settings, "headers"), extra);
    } else {
        server.kind = "old";
        server.why = kOldTransport;
    }
    // Judged after expansion, so a command of "${X}" with X unset counts as no program. An entry
    // with an older transport already has its `why` and keeps it; both cases share the kind "old",
    // and only `why` tells them apart.
    if (server.command.empty() && server.url.empty() && server.why.empty()) {
        server.kind = "old";
        server.why = kNoProgram;
    }
    return server;
}

TextPairs read_text_pairs(const json::value& value, const TextPairs& extra) {
    TextPairs pairs;
    const json::object* object = value.if_object();
    if (!object) return pairs;
    for (const auto& [name, text] : *object)
        if (text.is_string()) pairs.emplace_back(std::string(name), expand_env_vars(text.get_string(), extra));
    return pairs;
}

std::string expand_env_vars(std::string_view text, const TextPairs& extra) {
    // The groups are the whole reference, its name and the fallback after ":-", which ends at the
    // first "}". A plain $NAME without braces does not match and stays as it is.
    static const RE2 pattern(R"((\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\}))");
    std::string out;
    re2::StringPiece rest(text.data(), text.size());
    re2::StringPiece whole;
    re2::StringPiece name_piece;
    re2::StringPiece fallback;
    std::size_t done = 0;
    while (RE2::FindAndConsume(&rest, pattern, &whole, &name_piece, &fallback)) {
        // The matched pieces point into `text` itself, so the difference of the pointers is the
        // offset. In "a ${X:-b} c" with X unset, the match starts at 2 and is 7 long: "a " is
        // copied, `done` becomes 9, "b" is added, and " c" follows after the loop.
        const std::size_t at = static_cast<std::size_t>(whole.data() - text.data());
        out.append(text.substr(done, at - done));
        done = at + whole.size();
        const std::string name(name_piece.data(), name_piece.size());
        std::optional<std::string> value;
        // The caller's pairs go before the environment, and the first of equal names counts.
        // Inserted values are not searched again, because the scan runs over the original text
        // only.
        for (const auto& [key, given] : extra)
            if (!value && key == name) value = given;
        if (!value) value = environment_text(name);
        // RE2 leaves a group that took no part in the match with a null pointer, which tells
        // "${X}" from "${X:-}". The fallback serves only an unset variable, not one set to empty
        // text.
        if (!value && fallback.data() != nullptr) value = std::string(fallback.data(), fallback.size());
        out += value.value_or("");
    }
    out.append(text.substr(done));
    return out;
}

std::vector<McpServer> find_config_servers(const fs::path& home) {
    std::vector<McpServer> found;
    const fs::path claude = home / ".claude";
    // Read once and used twice, for the servers here and for the cloud connectors further down.
    json::value claude_json = read_settings_json(home / ".claude.json");
    append_entries(found, parse_mcp_servers(claude_json), "Claude", std::nullopt);
    append_entries(found, parse_mcp_servers(read_settings_json(claude / "settings.json")), "Claude", std::nullopt);
    add_plugin_servers(found, claude);
    add_connectors(found, claude_json);
    for (const auto& table : read_mcp_tables(file_text(home / ".codex" / "config.toml")))
        if (auto server = codex_server(table)) found.push_back(std::move(*server));
    for (std::string_view file : {".gemini/config/mcp_config.json", ".gemini/settings.json",
                                  ".gemini/antigravity-cli/settings.json"})
        append_entries(found, parse_mcp_servers(read_settings_json(home / file)), "Gemini", std::nullopt);

    std::vector<McpServer> kept;
    // Names are compared in lower case: "GitHub" from Claude's settings keeps its place and a
    // later "github" from Gemini's is dropped. Moving a source up or down above therefore changes
    // whose settings win.
    std::set<std::string> seen;
    for (auto& server : found)
        if (seen.insert(to_lower(server.name)).second) kept.push_back(std::move(server));
    return kept;
}

// Every settings file is read, blocking on the disk, before the hub is given the complete list in
// one call.
void config_servers(Hub& hub, const fs::path& home) { hub.set_servers(find_config_servers(home)); }

}  // namespace qv
