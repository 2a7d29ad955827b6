/*
 * Checks the list of tools a chat session is offered: which names appear for a given kind, folder,
 * commands, skills, screen and project, in what order, and the exact JSON of their schemas and
 * annotations. The first tests hand plain values to skills_tools and tools_catalogue. The screen
 * tests need a ToolsFixture, because screen_tool_list depends on hooks that the test sets on
 * fixture.files(). The last test posts tools/list requests, so the same hooks are seen through the
 * server's answer. Names are compared as ordered vectors, so moving a tool fails just as dropping
 * it does.
 */
#include "tools/catalogue.h"

#include "tools_fixture.h"

#include <algorithm>
#include <set>

namespace qv {
namespace {

using Names = std::vector<std::string>;

Names names_of(const json::array& tools) {
    Names names;
    for (const auto& tool : tools) names.emplace_back(tool.at("name").as_string());
    return names;
}

// The result points into `tools`, so the caller has to keep the array in a variable while it uses
// the entry. A missing name is recorded as a failure and gives a static empty object, on which the
// caller's next at() throws and ends that test.
const json::object& entry_named(const json::array& tools, std::string_view name) {
    for (const auto& tool : tools)
        if (tool.at("name").as_string() == name) return tool.as_object();
    ADD_FAILURE() << "no " << name;
    static const json::object none;
    return none;
}

// The order here is the order in which the tools must be listed, since the cases compare whole
// vectors.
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
    // Both has_ flags are true while ready is false: the "local" case with this summary expects no
    // skill or server tools, so the flags count for nothing until loading is done.
    const SkillsSummary loading{.ready = false, .has_skills = true, .has_servers = true};
    const SkillsSummary both{.ready = true, .has_skills = true, .has_servers = true};
    const SkillsSummary servers{.ready = true, .has_skills = false, .has_servers = true};
    const Names commands = {"build", "test"};
    // Gemini's own lists differ from the shared ones: view_picture is left out here, and
    // browser_shot in the list below.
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
    // Each row changes one or two inputs. Commands add run_command only together with a folder, so
    // "draw" and "gemini" without one do not get it. It stands between the folder tools and the
    // browser tools. The capital in "Claude" shows that the kind is matched exactly: that row gets
    // the folder and browser tools but not make_picture and checklist.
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
        // Both skills and servers are on and a command is given, so the optional tools are checked
        // too. Only "draw" runs without a folder. The string_view makes this a comparison of text;
        // two const char* would compare addresses.
        for (const auto& tool : skills_tools(both, kind, Names{"build"}, std::string_view(kind) != "draw")) {
            const auto& schema = tool.at("inputSchema").as_object();
            EXPECT_EQ(schema.at("type"), json::value("object"));
            EXPECT_EQ(schema.at("additionalProperties"), json::value(false));
            EXPECT_TRUE(schema.at("required").is_array());
            EXPECT_TRUE(schema.at("properties").is_object());
            const auto& hints = tool.at("annotations").as_object();
            // The hint may be left out, as read-only tools do; what is forbidden here is the value
            // true.
            if (const auto* destructive = hints.if_contains("destructiveHint")) {
                EXPECT_EQ(*destructive, json::value(false)) << tool.at("name");
            }
        }
    }
    // The array is kept in a variable because entry_named returns references into it.
    auto tools = skills_tools(both, "claude", Names{"build"}, true);
    // These compare the written JSON as text, so the order of the keys counts as well as their
    // values.
    for (const char* changing : {"delete_file", "edit_file", "write_file", "run_command"})
        EXPECT_EQ(write_json(entry_named(tools, changing).at("annotations")),
                  R"({"readOnlyHint":false,"destructiveHint":false})");
    EXPECT_EQ(write_json(entry_named(tools, "browser_click").at("annotations")),
              R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":true})");
    EXPECT_EQ(write_json(entry_named(tools, "browser_read").at("annotations")), R"({"readOnlyHint":true,"openWorldHint":true})");
    EXPECT_EQ(write_json(entry_named(tools, "mcp_call").at("annotations")), R"({"readOnlyHint":false})");
    EXPECT_EQ(write_json(entry_named(tools, "use_skill").at("annotations")), R"({"readOnlyHint":true})");
    // A tool whose arguments are all optional still carries an empty "required" list, which is
    // what the is_array check in the loop relies on.
    EXPECT_EQ(write_json(entry_named(tools, "list_files").at("inputSchema")),
              R"({"type":"object","properties":{"path":{"type":"string","description":"Folder inside it. Leave out for all."}},)"
              R"("required":[],"additionalProperties":false})");
}

// The one exception to the rule above: screen_do moves the real mouse and
// keyboard over the whole desktop, so it says it may destroy.
TEST(ToolCatalogue, screen_do_alone_says_it_may_destroy) {
    testing::ToolsFixture fixture;
    // Screen help and the project are switched on for every pane, so that the tools which depend
    // on them are in the lists checked below.
    fixture.files().screen.set(ScreenHooks{.screen_on = [](std::string_view) { return true; }});
    fixture.files().pane_in_project.set([](std::string_view) { return true; });
    for (const char* kind : {"claude", "gemini", "local"}) {
        auto session = fixture.session_of(fixture.url("p", kind));
        for (const auto& tool : screen_tool_list(fixture.files(), *session, Names{"build"})) {
            const auto& schema = tool.at("inputSchema").as_object();
            EXPECT_EQ(schema.at("additionalProperties"), json::value(false));
            const auto* destructive = tool.at("annotations").as_object().if_contains("destructiveHint");
            if (destructive) {
                // The expected value is worked out from the name: true for screen_do, false for
                // any other tool that has the hint.
                EXPECT_EQ(*destructive, json::value(tool.at("name") == "screen_do")) << tool.at("name");
            }
        }
    }
    auto tools = screen_tool_list(fixture.files(), *fixture.session_of(fixture.url("p", "claude")), {});
    EXPECT_EQ(write_json(entry_named(tools, "screen_do").at("annotations")), R"({"readOnlyHint":false,"destructiveHint":true})");
    EXPECT_EQ(write_json(entry_named(tools, "screen_do").at("inputSchema")),
              R"({"type":"object","properties":{"lines":{"type":"string","description":"The command lines, one per line, )"
              R"(at most 12."},"goal":{"type":"string","description":"What these lines do, in a few plain words. The user )"
              R"(sees it."}},"required":["lines","goal"],"additionalProperties":false})");
    EXPECT_EQ(write_json(entry_named(tools, "look_at_screen").at("annotations")), R"({"readOnlyHint":true})");
    EXPECT_EQ(write_json(entry_named(tools, "suggest_note").at("annotations")),
              R"({"readOnlyHint":false,"destructiveHint":false})");
}

TEST(ToolCatalogue, run_command_names_the_folders_commands_in_order) {
    auto tools = tools_catalogue("claude", Names{"build", "test"});
    const auto& run = entry_named(tools, "run_command");
    // The same names appear twice, as the enum that limits the argument and inside the
    // description, both in the order the folder gives them.
    EXPECT_EQ(write_json(run.at("inputSchema").at("properties")),
              R"({"name":{"type":"string","enum":["build","test"],"description":"Which command."}})");
    EXPECT_EQ(run.at("description").as_string(),
              "Run a command the user allows here, by name: build, test. The user is asked the first time; it can take "
              "many minutes. Gives the exit code (0 is good) and the end of the output.");
    auto lint = tools_catalogue("claude", Names{"lint"});
    // 52 characters reach just past the list: 45 up to "by name: ", six for "lint. " and the T of
    // the next sentence. So one name stands without a comma and ends with a full stop.
    EXPECT_EQ(std::string_view(entry_named(lint, "run_command").at("description").as_string()).substr(0, 52),
              "Run a command the user allows here, by name: lint. T");
}

TEST(ToolCatalogue, the_picture_tool_of_a_chat_without_a_folder_takes_no_files) {
    auto draw = tools_catalogue("draw", {});
    EXPECT_EQ(write_json(entry_named(draw, "make_picture").at("inputSchema").at("required")), R"(["prompt"])");
    // The property names are collected in their listed order, so an extra property such as "files"
    // would make the comparison fail.
    Names draw_properties;
    for (const auto& property : entry_named(draw, "make_picture").at("inputSchema").at("properties").as_object())
        draw_properties.emplace_back(property.key());
    EXPECT_EQ(draw_properties, (Names{"prompt", "from_chat"}));
    // The same tool in a chat of a kind that works in a folder does take files, which shows that
    // the difference comes from the kind.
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
    // The sessions above were made before these hooks were set. The lists below still follow the
    // hooks, so they are consulted when a list is built and not when a session is made.
    fixture.files().screen.set(ScreenHooks{.screen_on = [](std::string_view pane) { return pane == "on"; }});
    fixture.files().pane_in_project.set([](std::string_view pane) { return pane == "on"; });
    fixture.files().skills.set([] { return SkillsSummary{.ready = true, .has_skills = true}; });
    // The last n names. The min keeps the iterator inside the vector when the list is shorter than
    // n; the whole list then comes back and the comparison shows what is missing.
    auto tail = [](json::array tools, std::size_t n) {
        Names names = names_of(tools);
        return Names(names.end() - static_cast<std::ptrdiff_t>(std::min(n, names.size())), names.end());
    };
    // The summary has skills but no servers, so the screen tools come straight after skill_file,
    // with no mcp_tools or mcp_call between them.
    EXPECT_EQ(tail(screen_tool_list(fixture.files(), *claude, {}), 5),
              (Names{"use_skill", "skill_file", "look_at_screen", "screen_do", "suggest_note"}));
    // Gemini gets screen_do without look_at_screen, though the pane and its hooks are the same as
    // for claude.
    EXPECT_EQ(tail(screen_tool_list(fixture.files(), *gemini, {}), 4),
              (Names{"use_skill", "skill_file", "screen_do", "suggest_note"}));
    EXPECT_EQ(tail(screen_tool_list(fixture.files(), *off, {}), 2), (Names{"use_skill", "skill_file"}));
}

TEST(ToolCatalogue, tools_list_follows_the_screen_switch_the_engine_and_the_project) {
    testing::ToolsFixture fixture;
    // The screen hook holds a reference to this set, so the test can switch a pane by changing the
    // set. std::less<> lets contains() take the string_view without building a string.
    std::set<std::string, std::less<>> on = {"on", "gemini-on"};
    fixture.files().screen.set(ScreenHooks{.screen_on = [&on](std::string_view pane) { return on.contains(pane); }});
    fixture.files().pane_in_project.set([](std::string_view pane) { return pane.starts_with("project"); });
    struct Case {
        const char* pane;
        const char* kind;
        Names tail;  // the last tools listed
        Names absent;
    };
    // The project hook goes by the pane's prefix, so "project-off" is in a project while its
    // screen help is off. That row shows that suggest_note does not depend on the screen switch.
    const Case cases[] = {
        {"on", "claude", {"make_picture", "checklist", "look_at_screen", "screen_do"}, {"suggest_note"}},
        {"gemini-on", "gemini", {"wait_for_user", "screen_do"}, {"look_at_screen", "suggest_note"}},
        {"off", "claude", {"make_picture", "checklist"}, {"look_at_screen", "screen_do", "suggest_note"}},
        {"project-off", "claude", {"checklist", "suggest_note"}, {"look_at_screen", "screen_do"}},
    };
    for (const auto& c : cases) {
        auto answer = fixture.post(fixture.url(c.pane, c.kind),
                                   json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
        auto parsed = parse_json(answer.body);
        ASSERT_TRUE(parsed) << answer.body;
        const Names names = names_of(parsed->at("result").at("tools").as_array());
        // Needed before the next line, which steps back from end() by the size of the tail and
        // would leave the vector if the list were shorter.
        ASSERT_GE(names.size(), c.tail.size()) << c.pane;
        EXPECT_EQ(Names(names.end() - static_cast<std::ptrdiff_t>(c.tail.size()), names.end()), c.tail) << c.pane;
        // The tail only proves how the list ends; this looks for the unwanted names in the whole
        // of it.
        for (const auto& name : c.absent) EXPECT_EQ(std::ranges::count(names, name), 0) << c.pane << " " << name;
    }
    // Turned off, the pane's next list has no screen tools.
    on.erase("on");
    // Nothing was set again on the fixture: the hook reads the changed set, so the list is made
    // anew for each request.
    auto answer = fixture.post(fixture.url("on", "claude"), json::object{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    EXPECT_EQ(std::ranges::count(names_of(parse_json(answer.body)->at("result").at("tools").as_array()), "screen_do"), 0);
}

}  // namespace
}  // namespace qv
