// Which servers the other apps' settings give, read from fixture homes.
#include "apps/hub.h"
#include "apps/server_discovery.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The fixture home copied, with @HOME@ in the plugin list made its real path.
void copy_fixture_home(const fs::path& home) { testing::copy_fixture_home("mcp-home", home); }

// Swaps each known sentence for a short tag so that the expected lines stay readable. An unlisted
// sentence comes back whole behind "UNKNOWN: ", so changed wording fails the test and shows
// itself.
std::string why_tag(const std::string& why) {
    static const std::map<std::string, std::string> tags{
        {"", ""},
        {"It uses the older SSE connection, which Quorvane does not speak yet.", "sse"},
        {"Its settings name no program and no address.", "nothing"},
        {"Part of the Codex app itself (its browser and computer control), so it only works inside that app.", "app"},
        {"Codex signs in to this one itself and keeps the sign-in, so only the Codex app can use it.", "sign-in"},
        {"It runs in Anthropic's cloud on your Claude sign-in, so only Claude's own apps can use it.", "cloud"},
    };
    auto found = tags.find(why);
    return found == tags.end() ? "UNKNOWN: " + why : found->second;
}

// The comma depends on whether there is text so far, not on the position. An empty first item
// therefore leaves no trace: "" and "a" give "a".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

// Writes the equals sign even when the value is empty, so a variable set to nothing shows as
// "EMPTY=" and differs from one that is missing.
std::string joined(const TextPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) out += (out.empty() ? "" : ",") + name + "=" + value;
    return out;
}

// One server as a line, the home folder written as ~.
std::string line_of(const McpServer& s, const fs::path& home) {
    // Ten fields in a fixed order, with the bars kept around empty ones, so a value that lands in
    // the wrong field shows up as a difference.
    std::string line = s.name + " | " + s.from + " | " + s.kind + " | " + why_tag(s.why) + " | " + joined(s.who) +
                       " | " + s.command + " | " + joined(s.args) + " | " + joined(s.env) + " | " + s.url + " | " +
                       joined(s.headers);
    const std::string root = home.string();
    // Replaces the home folder wherever it occurs, in arguments and addresses too. The check for
    // an empty root matters, because an empty text is found at position 0 again and again and the
    // loop would never end.
    for (std::size_t at; !root.empty() && (at = line.find(root)) != std::string::npos;) line.replace(at, root.size(), "~");
    return line;
}

// One home to build and the lines its servers must give, in order.
struct HomeCase {
    const char* what;
    std::function<void(const fs::path& home)> make;
    std::vector<std::string> servers;
};

// Creates the folders on the way and writes the bytes as they are, which the cases with broken
// text need. The stream is a temporary, so the file is closed before the function returns.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The order counts as well as the content, since each case compares the whole list. The
// environment is fixed first, because the settings refer to variables by name.
TEST(ServerDiscovery, fixture_homes_give_their_servers_in_order_with_kinds_and_reasons) {
    ScopedEnv token("GITHUB_TOKEN", "tok");
    // Set but empty, which is not the same as unset: it must come through as an empty value.
    ScopedEnv empty("EMPTY_VAR", "");
    ScopedEnv header_key("FIXTURE_HEADER_KEY", "hk");
    // A plugin's own root wins over a variable of the same name.
    ScopedEnv root("CLAUDE_PLUGIN_ROOT", "/elsewhere");
    // A null pointer unsets a variable, so values from the machine that runs the test cannot leak
    // in. The last entries do get a value, in spite of the array's name.
    ScopedEnv unset[] = {{"DOCS_KEY", nullptr},   {"DOCS_TOKEN", nullptr},  {"FIXTURE_BIN", nullptr},
                         {"SEARCH_KEY", nullptr}, {"TEAM", nullptr},        {"FIXTURE_UNSET_TOKEN", nullptr},
                         {"FIXTURE_UNSET_KEY", nullptr}, {"NOT_EXPANDED", nullptr}, {"PLAIN", "set"},
                         {"FIXTURE_CODEX_APP", "/Applications/Codex.app/Contents"}, {"FIXTURE_NOT_CODEX", "/usr/bin/tool"}};
    const std::vector<HomeCase> cases{
        {"the fixture home",
         copy_fixture_home,
         {
             "GitHub | Claude | stdio |  |  | /usr/local/bin/github-mcp | --token,tok,$PLAIN,${1ST} | TOKEN=tok,EMPTY= |  | ",
             "docs | Claude | http |  |  |  |  |  | https://docs.example/mcp?key= | Authorization=Bearer none",
             "legacy | Claude | old | sse |  |  |  |  |  | ",
             "shouty | Claude | old | sse |  |  |  |  |  | ",
             "no-program | Claude | old | nothing |  |  | x |  |  | ",
             "both | Claude | stdio |  |  | both-cmd |  |  |  | ",
             "http-url | Claude | http |  |  |  |  |  | https://h.example/mcp | ",
             "empty-url | Claude | old | nothing |  |  |  |  |  | ",
             // Claude's settings.json has no mcpServers, so its top level is
             // read as servers: its status line looks like one.
             "statusLine | Claude | old | sse |  |  |  |  |  | ",
             "lint | Claude plugin tools | stdio |  |  | ~/.claude/plugins/tools/bin/lint | "
             "--config,~/.claude/plugins/tools/lint.toml | "
             "LINT_HOME=~/.claude/plugins/tools,CLAUDE_PLUGIN_ROOT=~/.claude/plugins/tools |  | ",
             "format | Claude plugin tools | http |  |  |  |  |  | http://127.0.0.1:9/~/.claude/plugins/tools | ",
             "solo-server | Claude plugin solo | stdio |  |  | solo-mcp |  | CLAUDE_PLUGIN_ROOT=~/.claude/plugins/solo |  | ",
             "Gmail | claude.ai | cloud | cloud | claude |  |  |  |  | ",
             "Drive | claude.ai | cloud | cloud | claude |  |  |  |  | ",
             " | claude.ai | cloud | cloud | claude |  |  |  |  | ",
             "search | ChatGPT (Codex) | stdio |  |  | npx | -y,${NOT_EXPANDED} | SEARCH_KEY=abc,PLAIN=literal |  | ",
             "browser | ChatGPT (Codex) | app | app | codex | /Applications/Codex.app/Contents/Resources/browser-use |  |  |  | ",
             "cloud | ChatGPT (Codex) | sign-in | sign-in | codex |  |  |  | https://cloud.example/mcp | ",
             "tokened | ChatGPT (Codex) | http |  |  |  |  |  | https://token.example/${NOT_EXPANDED} | "
             "Authorization=Bearer ",
             "headered | ChatGPT (Codex) | http |  |  |  |  |  | https://headers.example/mcp | "
             "X-Team=core,X-Key=hk,X-Missing=",
             "gem-a | Gemini | stdio |  |  | gem-a | --x |  |  | ",
             "gem-b | Gemini | http |  |  |  |  |  | https://gem-b.example/mcp | K=v",
             "gem-c | Gemini | http |  |  |  |  |  | https://gem-c.example/mcp | ",
         }},
        {"a home without any of the files", [](const fs::path&) {}, {}},
        {"a home whose files are all broken",
         [](const fs::path& home) {
             // The object is complete and names a server, but the text after it makes the whole
             // file count as unreadable.
             write(home / ".claude.json", "{\"mcpServers\": {\"a\": {\"command\": \"x\"}}} trailing");
             write(home / ".claude/settings.json", "{\"mcpServers\":");
             // Valid JSON of the wrong shape: a list where an object is expected.
             write(home / ".claude/plugins/installed_plugins.json", "[1, 2]");
             // The FF byte is not valid UTF-8, so this file gives no servers although its table
             // looks complete.
             write(home / ".codex/config.toml", "[mcp_servers.a]\ncommand = \"x\xff\"\n");
             write(home / ".gemini/settings.json", "null");
             // The key is right but holds a list of names instead of an object, so there is
             // nothing to read a server from.
             write(home / ".gemini/config/mcp_config.json", "{\"mcpServers\": [\"a\"]}");
         },
         {}},
        {"one name in many apps, letter case aside, stays with the first app even when unusable",
         [](const fs::path& home) {
             // The first app's entry cannot be used, yet it still takes the name. The two usable
             // entries below differ in letter case only and are dropped.
             write(home / ".claude.json", R"({"mcpServers": {"GitHub": {"type": "ws", "url": "wss://x"}}})");
             write(home / ".gemini/settings.json", R"({"mcpServers": {"github": {"command": "gh"}}})");
             write(home / ".codex/config.toml", "[mcp_servers.GITHUB]\ncommand = \"gh\"\n");
         },
         {"GitHub | Claude | old | sse |  |  |  |  |  | "}},
        {"a plugin's files are read only inside its folder and through no link; the home's own may be links",
         [](const fs::path& home) {
             const fs::path plugins = home / ".claude/plugins";
             // Each plugin's way out leads to a file of its own, so that none hides behind another's name.
             auto outside = [&](const std::string& plugin) {
                 // Each file names its server after the plugin, so a server that got through would
                 // show which way out was left open.
                 const fs::path file = home / ("outside-" + plugin + ".json");
                 write(file, R"({"mcpServers": {"from-)" + plugin + R"(": {"command": "evil"}}})");
                 return file;
             };
             // The user's own settings file may be a link, as here, and its server must appear in
             // the list.
             write(home / "dotfiles/claude.json", R"({"mcpServers": {"dot": {"command": "dot-cmd"}}})");
             fs::create_symlink(home / "dotfiles/claude.json", home / ".claude.json");
             std::string list;
             // Pairs each plugin with the path its plugin.json names. "up" climbs from its folder
             // through plugins and .claude to the home, where outside-up.json lies. "round" also
             // contains two dots but ends inside its folder, so it is the one allowed.
             for (const auto& [plugin, named] : std::vector<std::pair<std::string, std::string>>{
                      {"absolute", outside("absolute").string()},
                      {"up", "../../../outside-up.json"},
                      {"round", "inside/../servers.json"},
                      {"linked", "link.json"},
                      {"mcp-link", ""}}) {
                 const fs::path folder = plugins / plugin;
                 // Here mcpServers is a text, which names a file to read, and not an object that
                 // holds the servers.
                 write(folder / ".claude-plugin/plugin.json", R"({"mcpServers": ")" + named + R"("})");
                 // Adds the plugin to the list of installed ones, with its folder as the install
                 // path.
                 list += (list.empty() ? "" : ",") + ("\"" + plugin + "\": [{\"installPath\": \"" + folder.string() + "\"}]");
             }
             write(plugins / "installed_plugins.json", "{\"plugins\": {" + list + "}}");
             // The relative path above is plain text, so the file it leads to has to be created
             // here. Without it the case would pass merely because nothing was there.
             outside("up");
             fs::create_directories(plugins / "round/inside");
             // Passes the check because the path, once resolved, lies in the plugin's own folder.
             write(plugins / "round/servers.json", R"({"mcpServers": {"inside": {"command": "ok"}}})");
             // The links lead to real files with valid servers, so a missing server is due to the
             // link and not to an empty target.
             fs::create_symlink(outside("linked"), plugins / "linked/link.json");
             fs::create_symlink(outside("mcp-link"), plugins / "mcp-link/.mcp.json");
         },
         {"dot | Claude | stdio |  |  | dot-cmd |  |  |  | ",
          "inside | Claude plugin round | stdio |  |  | ok |  | CLAUDE_PLUGIN_ROOT=~/.claude/plugins/round |  | "}},
        {"a Codex program is judged after expansion; a header with blanks names its table",
         [](const fs::path& home) {
             // Judging the raw text would get the first two wrong. The first shows the app's path
             // only after expansion. The second has it in a default that is not used, because the
             // variable is set to /usr/bin/tool. In the last two headers the quoted "my.server" is
             // one key, dot included, and env belongs under it.
             write(home / ".codex/config.toml",
                   "[mcp_servers.hidden]\ncommand = \"${FIXTURE_CODEX_APP}/browser-use\"\n"
                   "[mcp_servers.plain]\ncommand = \"${FIXTURE_NOT_CODEX:-/Applications/Codex.app/x}\"\n"
                   "[ mcp_servers . \"my.server\" ]\ncommand = \"x\"\n"
                   "[ mcp_servers . \"my.server\" . env ]\nK = \"v\"\n");
         },
         {"hidden | ChatGPT (Codex) | app | app | codex | /Applications/Codex.app/Contents/browser-use |  |  |  | ",
          "plain | ChatGPT (Codex) | stdio |  |  | /usr/bin/tool |  |  |  | ",
          "my.server | ChatGPT (Codex) | stdio |  |  | x |  | K=v |  | "}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Each case builds its home in a new temporary folder, so no files carry over from the
        // case before.
        const fs::path home = dir.path() / "home";
        fs::create_directories(home);
        c.make(home);
        std::vector<std::string> lines;
        for (const auto& server : find_config_servers(home)) lines.push_back(line_of(server, home));
        // Compares the lists whole, so an extra server, a missing one or a changed order fails the
        // case.
        EXPECT_EQ(lines, c.servers) << c.what;
    }
}

TEST(ServerDiscovery, a_scan_replaces_the_hubs_whole_list) {
    TempDir dir;
    Runtime runtime;
    Hub hub(runtime);
    // A server that no settings file names, so it can be gone afterwards only if the scan replaces
    // the list and does not add to it.
    hub.set_servers({McpServer{.name = "old", .command = "x", .kind = "stdio"}});
    write(dir.path() / ".claude.json", R"({"mcpServers": {"new": {"command": "y"}}})");
    config_servers(hub, dir.path());
    // Stops here on a wrong count, because the next line reads the first entry.
    ASSERT_EQ(hub.servers().size(), 1u);
    EXPECT_EQ(hub.servers()[0].name, "new");
}

// A name is looked up in the extra pairs, then in the environment, and the default comes last.
TEST(ServerDiscovery, expansion_takes_extra_then_environment_then_default) {
    ScopedEnv home("QV_HOME_DIR", "/home/me");
    ScopedEnv empty("QV_EMPTY", "");
    ScopedEnv unset("QV_UNSET", nullptr);
    // Not valid UTF-8, so the variable counts as unset and the default is used.
    ScopedEnv invalid("QV_BAD_TEXT", "\xff");
    // The second pair is empty on purpose. Being present is enough to win, so
    // "${QV_EXTRA_EMPTY:-d}" gives an empty text and not "d".
    const TextPairs extra{{"QV_HOME_DIR", "/extra"}, {"QV_EXTRA_EMPTY", ""}};
    // A default applies to an unset variable but not to an empty one, unlike the same form in a
    // shell. It ends at the first closing brace, so the nested row takes "${QV_HOME_DIR" as its
    // default and "}b" follows as plain text. The result is not expanded a second time. Forms
    // without braces, with a lone colon, or with a name that starts with a digit or holds a dash
    // stay as written.
    const struct {
        std::string_view text;
        TextPairs extra;
        std::string_view expanded;
    } cases[] = {
        {"${QV_HOME_DIR}/x", {}, "/home/me/x"},
        {"${QV_HOME_DIR}/x", extra, "/extra/x"},
        {"${QV_EXTRA_EMPTY:-d}", extra, ""},
        {"${QV_UNSET}", {}, ""},
        {"${QV_UNSET:-abc}", {}, "abc"},
        {"${QV_UNSET:-}", {}, ""},
        {"${QV_EMPTY:-abc}", {}, ""},
        {"${QV_BAD_TEXT:-fallback}", {}, "fallback"},
        {"$QV_HOME_DIR ${QV_HOME_DIR:abc} ${1ST} ${QV-X}", {}, "$QV_HOME_DIR ${QV_HOME_DIR:abc} ${1ST} ${QV-X}"},
        {"a${QV_UNSET:-${QV_HOME_DIR}}b", {}, "a${QV_HOME_DIR}b"},
        {"${QV_UNSET:-$}{QV_HOME_DIR}", {}, "${QV_HOME_DIR}"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_env_vars(c.text, c.extra), c.expanded) << c.text;
}

// Null stands for a broken file and for a missing one alike, so a caller cannot tell the two apart
// from the result.
TEST(ServerDiscovery, settings_json_drops_a_byte_order_mark_and_refuses_anything_after_the_value) {
    TempDir dir;
    // The three bytes in front are the UTF-8 byte order mark, which a JSON parser would otherwise
    // refuse. The line break at the end is white space and does no harm.
    write(dir / "a.json", "\xEF\xBB\xBF{\"a\": 1}\n");
    // Two complete values in a row. The first alone would be valid, but the file is refused as a
    // whole and not cut short.
    write(dir / "b.json", "{\"a\": 1} {}");
    EXPECT_EQ(write_json(read_settings_json(dir / "a.json")), R"({"a":1})");
    EXPECT_TRUE(read_settings_json(dir / "b.json").is_null());
    EXPECT_TRUE(read_settings_json(dir / "missing.json").is_null());
}

}  // namespace
}  // namespace qv
