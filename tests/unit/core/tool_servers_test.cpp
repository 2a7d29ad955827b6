#include "core/tool_servers.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::TempDir;

std::string settings_text(const TempDir& dir) {
    auto value = read_store_file(dir.path(), "settings");
    return value ? write_json(*value) : "<none>";
}

TEST(ToolServers, names_match_trimmed_with_only_ascii_case_ignored) {
    std::vector<McpServer> servers{{.name = "Files"}, {.name = "café"}, {.name = "files"}};
    EXPECT_EQ(find_tool_server(servers, "  FILES\n")->name, "Files");
    EXPECT_EQ(find_tool_server(servers, "CAFé")->name, "café");
    EXPECT_FALSE(find_tool_server(servers, "CAFÉ"));
    EXPECT_FALSE(find_tool_server(servers, "file"));
}

TEST(ToolServers, hash_follows_what_runs_not_its_name_or_env) {
    McpServer a{.name = "a", .command = "npx", .args = {"srv", "--x"}, .kind = "stdio"};
    McpServer renamed = a;
    renamed.name = "b";
    renamed.env = {{"TOKEN", "1"}};
    McpServer other_args = a;
    other_args.args.push_back("--y");
    EXPECT_EQ(tools_hash(a), tools_hash(renamed));
    EXPECT_NE(tools_hash(a), tools_hash(other_args));
    EXPECT_EQ(tools_hash(a).size(), 64u);
}

TEST(ToolServers, approvals_accumulate_until_the_server_changes) {
    TempDir dir;
    Store store(dir.path());
    std::vector<McpServer> servers{{.name = "Files", .command = "files-server", .kind = "stdio"}};
    std::string hash = tools_hash(servers[0]);

    auto refused = approve_server_tools(store, servers, "nope", "a");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "That server is not switched on");
    EXPECT_EQ(settings_text(dir), "<none>");

    ASSERT_TRUE(approve_server_tools(store, servers, " files ", "a"));
    ASSERT_TRUE(approve_server_tools(store, servers, "Files", "b"));
    ASSERT_TRUE(approve_server_tools(store, servers, "Files", "a"));
    EXPECT_EQ(settings_text(dir), R"({"tools_ok":{"Files":{"is":")" + hash + R"(","tools":["a","b"]}}})");

    servers[0].command = "files-server-2";
    ASSERT_TRUE(approve_server_tools(store, servers, "Files", "c"));
    EXPECT_EQ(settings_text(dir),
              R"({"tools_ok":{"Files":{"is":")" + tools_hash(servers[0]) + R"(","tools":["c"]}}})");
}

TEST(ToolServers, odd_stored_approvals_are_started_afresh) {
    const char* stored[] = {
        R"({"keep":1,"tools_ok":{"Files":"text"}})",
        R"({"keep":1,"tools_ok":{"Files":{"tools":["old"]}}})",
        R"({"keep":1,"tools_ok":null})",
        R"({"keep":1,"tools_ok":[1,2]})",
    };
    for (const char* text : stored) {
        TempDir dir;
        Store store(dir.path());
        ASSERT_TRUE(save_store_file(dir.path(), "settings", *parse_json(text)));
        std::vector<McpServer> servers{{.name = "Files", .url = "http://x", .kind = "http"}};
        ASSERT_TRUE(approve_server_tools(store, servers, "Files", "t")) << text;
        EXPECT_EQ(settings_text(dir),
                  R"({"keep":1,"tools_ok":{"Files":{"is":")" + tools_hash(servers[0]) + R"(","tools":["t"]}}})")
            << text;
    }
}

TEST(ToolServers, browser_sites_are_kept_once_per_chat) {
    TempDir dir;
    Store store(dir.path());
    update_browser_file(store, "chat-a", "example.com");
    update_browser_file(store, "chat-a", "example.com");
    update_browser_file(store, "chat-b", "example.com");
    update_browser_file(store, "chat-a", "docs.example.com");
    auto browser = read_store_file(dir.path(), "browser");
    ASSERT_TRUE(browser);
    EXPECT_EQ(write_json(*browser),
              R"({"chat-a":["example.com","docs.example.com"],"chat-b":["example.com"]})");
}

}  // namespace
}  // namespace qv
