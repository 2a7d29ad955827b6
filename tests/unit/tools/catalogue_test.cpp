#include "tools/catalogue.h"

#include "tools_fixture.h"

namespace qv {
namespace {

using Names = std::vector<std::string>;

Names names_of(const json::array& tools) {
    Names names;
    for (const auto& tool : tools) names.emplace_back(tool.at("name").as_string());
    return names;
}

const json::object& entry_named(const json::array& tools, std::string_view name) {
    for (const auto& tool : tools)
        if (tool.at("name").as_string() == name) return tool.as_object();
    ADD_FAILURE() << "no " << name;
    static const json::object none;
    return none;
}

const Names kFolderTools = {"list_files", "search_files", "read_file", "view_picture", "edit_file", "write_file",
                            "delete_file"};
const Names kBrowser = {"browser_open", "browser_read", "browser_click", "browser_type", "browser_shot"};

Names joined(std::initializer_list<Names> parts) {
    Names all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(ToolCatalogue, each_session_kind_gets_its_tools_in_order) {
    const SkillsSummary none;
    const SkillsSummary loading{.ready = false, .has_skills = true, .has_servers = true};
    const SkillsSummary both{.ready = true, .has_skills = true, .has_servers = true};
    const SkillsSummary servers{.ready = true, .has_skills = false, .has_servers = true};
    const Names commands = {"build", "test"};
    const Names gemini = {"list_files", "search_files", "read_file", "edit_file", "write_file", "delete_file"};
    const Names gemini_browser = {"browser_open", "browser_read", "browser_click", "browser_type"};
    const Names skills = {"use_skill", "skill_file"};
    const Names apps = {"mcp_tools", "mcp_call"};
    struct Case {
        const char* kind;
        bool has_folder;
        Names commands;
        SkillsSummary skills;
        Names tools;
    };
    const Case cases[] = {
        {"draw", false, {}, none, {"make_picture", "checklist"}},
        {"draw", false, commands, both, joined({{"make_picture", "checklist"}, skills, apps})},
        {"claude", true, {}, none, joined({kFolderTools, kBrowser, {"make_picture", "checklist"}})},
        {"claude", true, commands, none, joined({kFolderTools, {"run_command"}, kBrowser, {"make_picture", "checklist"}})},
        {"gemini", true, {}, both, joined({gemini, gemini_browser, {"wait_for_user"}, skills, apps})},
        {"gemini", true, commands, none, joined({gemini, {"run_command"}, gemini_browser, {"wait_for_user"}})},
        {"gemini", false, commands, servers, joined({{"wait_for_user"}, apps})},
        {"local", true, {}, loading, joined({kFolderTools, kBrowser})},
        {"local", false, {}, both, joined({skills, apps})},
        {"codex", true, commands, servers, joined({kFolderTools, {"run_command"}, kBrowser, apps})},
        {"Claude", true, {}, none, joined({kFolderTools, kBrowser})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_of(skills_tools(c.skills, c.kind, c.commands, c.has_folder)), c.tools)
            << c.kind << (c.has_folder ? " with a folder" : " without a folder") << ", " << c.commands.size()
            << " commands";
}

TEST(ToolCatalogue, entries_have_closed_schemas_and_never_claim_to_destroy) {
    const SkillsSummary both{.ready = true, .has_skills = true, .has_servers = true};
    for (const char* kind : {"claude", "gemini", "draw", "local"}) {
        for (const auto& tool : skills_tools(both, kind, Names{"build"}, std::string_view(kind) != "draw")) {
            const auto& schema = tool.at("inputSchema").as_object();
            EXPECT_EQ(schema.at("type"), json::value("object"));
            EXPECT_EQ(schema.at("additionalProperties"), json::value(false));
            EXPECT_TRUE(schema.at("required").is_array());
            EXPECT_TRUE(schema.at("properties").is_object());
            const auto& hints = tool.at("annotations").as_object();
            if (const auto* destructive = hints.if_contains("destructiveHint")) {
                EXPECT_EQ(*destructive, json::value(false)) << tool.at("name");
            }
        }
    }
    auto tools = skills_tools(both, "claude", Names{"build"}, true);
    for (const char* changing : {"delete_file", "edit_file", "write_file", "run_command"})
        EXPECT_EQ(write_json(entry_named(tools, changing).at("annotations")),
                  R"({"readOnlyHint":false,"destructiveHint":false})");
    EXPECT_EQ(write_json(entry_named(tools, "browser_click").at("annotations")),
              R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":true})");
    EXPECT_EQ(write_json(entry_named(tools, "browser_read").at("annotations")), R"({"readOnlyHint":true,"openWorldHint":true})");
    EXPECT_EQ(write_json(entry_named(tools, "mcp_call").at("annotations")), R"({"readOnlyHint":false})");
    EXPECT_EQ(write_json(entry_named(tools, "use_skill").at("annotations")), R"({"readOnlyHint":true})");
    EXPECT_EQ(write_json(entry_named(tools, "list_files").at("inputSchema")),
              R"({"type":"object","properties":{"path":{"type":"string","description":"Folder inside it. Leave out for all."}},)"
              R"("required":[],"additionalProperties":false})");
}

TEST(ToolCatalogue, run_command_names_the_folders_commands_in_order) {
    auto tools = tools_catalogue("claude", Names{"build", "test"});
    const auto& run = entry_named(tools, "run_command");
    EXPECT_EQ(write_json(run.at("inputSchema").at("properties")),
              R"({"name":{"type":"string","enum":["build","test"],"description":"Which command."}})");
    EXPECT_EQ(run.at("description").as_string(),
              "Run a command the user allows here, by name: build, test. The user is asked the first time; it can take "
              "many minutes. Gives the exit code (0 is good) and the end of the output.");
    auto lint = tools_catalogue("claude", Names{"lint"});
    EXPECT_EQ(std::string_view(entry_named(lint, "run_command").at("description").as_string()).substr(0, 52),
              "Run a command the user allows here, by name: lint. T");
}

TEST(ToolCatalogue, the_picture_tool_of_a_chat_without_a_folder_takes_no_files) {
    auto draw = tools_catalogue("draw", {});
    EXPECT_EQ(write_json(entry_named(draw, "make_picture").at("inputSchema").at("required")), R"(["prompt"])");
    Names draw_properties;
    for (const auto& property : entry_named(draw, "make_picture").at("inputSchema").at("properties").as_object())
        draw_properties.emplace_back(property.key());
    EXPECT_EQ(draw_properties, (Names{"prompt", "from_chat"}));
    auto claude = tools_catalogue("claude", {});
    EXPECT_EQ(write_json(entry_named(claude, "make_picture").at("inputSchema").at("properties").at("files")),
              R"({"type":"array","items":{"type":"string"},"description":"Up to 4 pictures in the folder to work from."})");
    EXPECT_EQ(write_json(entry_named(claude, "checklist").at("inputSchema").at("properties")),
              R"({"steps":{"type":"array","items":{"type":"object","properties":{"text":{"type":"string",)"
              R"("description":"A few plain words."},"state":{"type":"string","enum":["pending","in_progress",)"
              R"("completed"]}},"required":["text","state"],"additionalProperties":false}}})");
}

TEST(ToolCatalogue, screen_help_and_a_project_add_their_tools_at_the_end) {
    testing::ToolsFixture fixture;
    auto claude = fixture.session_of(fixture.url("on", "claude"));
    auto gemini = fixture.session_of(fixture.url("on", "gemini"));
    auto off = fixture.session_of(fixture.url("off", "claude"));
    fixture.files().screen.set(ScreenHooks{.screen_on = [](std::string_view pane) { return pane == "on"; }});
    fixture.files().pane_in_project.set([](std::string_view pane) { return pane == "on"; });
    fixture.files().skills.set([] { return SkillsSummary{.ready = true, .has_skills = true}; });
    auto tail = [](json::array tools, std::size_t n) {
        Names names = names_of(tools);
        return Names(names.end() - static_cast<std::ptrdiff_t>(std::min(n, names.size())), names.end());
    };
    EXPECT_EQ(tail(screen_tool_list(fixture.files(), *claude, {}), 5),
              (Names{"use_skill", "skill_file", "look_at_screen", "screen_do", "suggest_note"}));
    EXPECT_EQ(tail(screen_tool_list(fixture.files(), *gemini, {}), 4),
              (Names{"use_skill", "skill_file", "screen_do", "suggest_note"}));
    EXPECT_EQ(tail(screen_tool_list(fixture.files(), *off, {}), 2), (Names{"use_skill", "skill_file"}));
}

}  // namespace
}  // namespace qv
