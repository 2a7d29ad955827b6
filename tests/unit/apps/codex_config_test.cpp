// The server tables of Codex's config.toml, read line by line.
#include "apps/codex_config.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The tables as [{name: members}, ...] in compact JSON.
std::string tables_text(std::string_view toml) {
    // Each table becomes an object with a single member, so the compared text pins the order of
    // the tables as well as the order of the keys inside them.
    json::array tables;
    for (const auto& table : read_mcp_tables(toml)) tables.push_back(json::object{{table.name, table.members}});
    return write_json(tables);
}

// Each line is judged by itself, which explains the odd-looking results. For a list spread over
// lines, "args = [" gives the text "[", and the lines after it hold no equals sign and add
// nothing. A header followed by a comment does not count as a header, so y = "2" lands in table a.
// After [profiles.p], [[mcp_servers.c]] or [mcp_servers], keys are dropped until a usable server
// header comes.
TEST(CodexConfig, server_tables_read_line_by_line) {
    const struct {
        const char* what;
        // In the escapes case the file's text holds a backslash and an n. That pair stays as two
        // characters, while doubled backslashes and escaped quotes are reduced. In its list the
        // number and the boolean are dropped, and the inner list ['n'] yields the text n.
        std::string_view toml;
        // A repeated key keeps its first place and takes the last value: B = 2, A = 1, B = 3 gives
        // B before A with B as 3. Tables behave alike, so a second header for a leaves it ahead of
        // b.
        std::string_view tables;
    } cases[] = {
        {"texts and a list in both quotes", "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", 'pkg']\n",
         R"([{"docs":{"command":"npx","args":["-y","pkg"]}}])"},
        {"a quoted name with a full stop", "[mcp_servers.\"my.server\"]\ncommand = 'x'",
         R"([{"my.server":{"command":"x"}}])"},
        {"blanks around the parts", "[ mcp_servers . docs ]\ncommand = 'x'", R"([{"docs":{"command":"x"}}])"},
        {"blanks around quoted parts, as TOML allows",
         "[ mcp_servers . \"my.server\" ]\ncommand = 'x'\n[ mcp_servers . 'my.server' . env ]\nK = 'v'\n",
         R"([{"my.server":{"command":"x","env":{"K":"v"}}}])"},
        {"a quoted part with TOML's escapes", "[mcp_servers.\"a\\\"b\\u00e9\"]\ncommand = 'x'",
         R"([{"a\"bé":{"command":"x"}}])"},
        {"a header that is not TOML is still cut at its full stops", "[mcp_servers.my server . env]\nK = 'v'\n",
         R"([{"my server":{"env":{"K":"v"}}}])"},
        {"a nested table fills the same table, keys in order",
         "[mcp_servers.docs]\ncommand = \"npx\"\n[mcp_servers.docs.env]\nB = \"2\"\nA = \"1\"\nB = \"3\"\n",
         R"([{"docs":{"command":"npx","env":{"B":"3","A":"1"}}}])"},
        {"a header twice is one table; the later value wins",
         "[mcp_servers.a]\nx = \"1\"\n[mcp_servers.b]\ny = \"2\"\n[mcp_servers.a]\nx = \"3\"\n",
         R"([{"a":{"x":"3"}},{"b":{"y":"2"}}])"},
        {"a list that does not close on its line is the text [",
         "[mcp_servers.a]\nargs = [\n  \"-y\",\n]\ncommand = \"x\"\n", R"([{"a":{"args":"[","command":"x"}}])"},
        {"an inline table is a text", "[mcp_servers.a]\nenv = { KEY = \"v\" }\n",
         R"([{"a":{"env":"{ KEY = \"v\" }"}}])"},
        {"a comment after a quoted text stays in the value", "[mcp_servers.a]\ncommand = \"npx\" # the runner\n",
         R"([{"a":{"command":"\"npx\" # the runner"}}])"},
        {"numbers and booleans are texts", "[mcp_servers.a]\ntimeout = 30\nenabled = true\n",
         R"([{"a":{"timeout":"30","enabled":"true"}}])"},
        {"a header with a comment is no header; its keys stay with the table above",
         "[mcp_servers.a]\nx = \"1\"\n[mcp_servers.b] # note\ny = \"2\"\n", R"([{"a":{"x":"1","y":"2"}}])"},
        {"another table stops the collection; a server header starts it again",
         "[mcp_servers.a]\nx = \"1\"\n[profiles.p]\nz = \"9\"\n[[mcp_servers.c]]\nw = \"8\"\n[mcp_servers]\nv = \"7\"\n"
         "[mcp_servers.a]\ny = \"2\"\n",
         R"([{"a":{"x":"1","y":"2"}}])"},
        {"CR LF reads like LF; the last line needs no line feed", "[mcp_servers.a]\r\ncommand = \"x\"\r\nargs = ['y']",
         R"([{"a":{"command":"x","args":["y"]}}])"},
        {"only doubled backslashes and escaped quotes are read",
         R"([mcp_servers.a]
command = "C:\\tools\\run \"q\" \n"
args = ["a\"b", "c\\d", 5, true, ['n']]
)",
         R"([{"a":{"command":"C:\\tools\\run \"q\" \\n","args":["a\"b","c\\d","n"]}}])"},
        {"keys lose their quotes and are not split at dots; comments and blank lines are skipped",
         "# top\n\n[mcp_servers.a]\n  \"x.y\" = \"1\"\n  # x = \"2\"\n'k' = ''\n=\"no key\"\n",
         R"([{"a":{"x.y":"1","k":"","":"no key"}}])"},
        {"a nested header over a text makes it a nested table",
         "[mcp_servers.a]\nenv = \"text\"\n[mcp_servers.a.env]\nK = \"v\"\n", R"([{"a":{"env":{"K":"v"}}}])"},
        {"a dotted header past three parts keeps the third", "[mcp_servers.a.env.more]\nK = \"v\"\n",
         R"([{"a":{"env":{"K":"v"}}}])"},
        {"no server tables", "model = \"o3\"\n[profiles.x]\ncommand = \"y\"\n", "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(tables_text(c.toml), c.tables) << c.what;
}

// The lookup gives an empty text for a list and for a missing key alike, so a caller cannot tell
// these apart from a key whose value is an empty text.
TEST(CodexConfig, member_texts_are_empty_unless_texts) {
    auto tables = read_mcp_tables("[mcp_servers.a]\ncommand = \"x\"\nargs = [\"y\"]\n");
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(server_env_value(tables[0], "command"), "x");
    EXPECT_EQ(server_env_value(tables[0], "args"), "");
    EXPECT_EQ(server_env_value(tables[0], "url"), "");
}

}  // namespace
}  // namespace qv
