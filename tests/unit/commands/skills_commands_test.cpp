// Switching the user's MCP servers on and off from the Skills page, and
// closing them at exit.
#include "apps/mcp_client.h"
#include "apps/mcp_fixture.h"
#include "apps/skills_registry.h"
#include "commands/skills_commands.h"
#include "core/app.h"
#include "support/app_fixture.h"
#include "support/parsed.h"
#include "support/processes.h"
#include "support/run_task.h"
#include "tools/tools_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ScopedEnv;
using testing::TempDir;

// A test home whose Claude settings name the raw stand-in as "raw", and
// whose Codex settings hold a server only Codex can sign in to.
class ServersHome {
public:
    ServersHome() {
        json::object raw{{"command", testing::kRawServer.string()},
                         {"args", json::array{"group"}},
                         {"env", json::object{{"MCP_RAW_RECORD", record.string()}}}};
        std::ofstream(home.path() / ".claude.json") << write_json(json::object{{"mcpServers", json::object{{"raw", raw}}}});
        fs::create_directories(home.path() / ".codex");
        std::ofstream(home.path() / ".codex/config.toml") << "[mcp_servers.signin]\nurl = \"https://x.example/mcp\"\n";
    }
    // The process ids the stand-in recorded for a call: itself and its child.
    std::pair<pid_t, pid_t> group() const {
        // Polls the record until a "group" entry appears, since the process starts on its own
        // time. If it does not appear, the test gets a failure and both ids stay 0.
        std::pair<pid_t, pid_t> pids{0, 0};
        EXPECT_TRUE(testing::wait_until(
            [&] {
                for (const auto& entry : testing::record_lines(record))
                    if (const auto* group = entry.as_object().if_contains("group"))
                        pids = {static_cast<pid_t>(group->at(0).to_number<int>()),
                                static_cast<pid_t>(group->at(1).to_number<int>())};
                return pids.first != 0;
            },
            "the stand-in's process ids"));
        return pids;
    }

    TempDir home;
    fs::path record = home.path() / "record.jsonl";
    ScopedEnv h{"HOME", home.path().c_str()};
    ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", nullptr};
};

// The program on the test home, with the stand-in started by a call that
// waits for ever.
class RunningServer : public ::testing::Test {
protected:
    // The call is started and not awaited: its future stays open so that a test can see how a
    // pending request ends. Waiting for the process ids afterwards makes sure both processes exist
    // before a test tries to close them.
    void SetUp() override {
        ASSERT_TRUE(registry);
        waiting = testing::start_task(fixture.app().runtime(), mcp_tool_result_text(registry->hub, "raw", "raw",
                                                                                    json::object{{"hang", true}}));
        std::tie(server, child) = servers.group();
    }

    // The home is declared before the program, so the settings and variables are ready when the
    // program starts and remain until it has gone.
    ServersHome servers;
    AppFixture fixture;
    std::shared_ptr<SkillsState> registry = fixture.app().state<SkillsState>();
    std::future<ToolCallText> waiting;
    pid_t server = 0;
    pid_t child = 0;
};

std::string settings_text(const fs::path& data) {
    auto value = read_store_file(data, "settings");
    return value ? write_json(*value) : "<none>";
}

using ServerSet = RunningServer;

// The seeded settings hold "raw" twice in the off list. Switching off leaves it once, at the end,
// and drops its remembered approvals, while "keep" and the odd entry "other" stay as they were.
TEST_F(ServerSet, switching_off_kills_the_group_fails_waiting_requests_and_forgets_its_approvals) {
    std::ofstream(fixture.data() / "settings.json")
        << R"({"servers_off":["raw","keep","raw"],"tools_ok":{"raw":{"is":"h","tools":["a"]},"other":1}})";

    auto off = fixture.call("server_set", json::object{{"name", "raw"}, {"on", false}});
    ASSERT_FALSE(off->error) << *off->error;
    EXPECT_EQ(off->value, json::value(false));
    // The hanging call has to finish with a sentence when its server goes away, or whoever waits
    // on it would wait for ever.
    EXPECT_EQ(testing::wait_for(waiting), (ToolCallText{true, "The server closed"}));
    EXPECT_TRUE(testing::ends_within(server));
    // Ending the server process alone would leave its child running, so both ids are checked.
    EXPECT_TRUE(testing::ends_within(child)) << "the server's own child outlived it";
    EXPECT_EQ(settings_text(fixture.data()), R"({"servers_off":["keep","raw"],"tools_ok":{"other":1}})");
    EXPECT_EQ(registry->hub.off(), (std::vector<std::string>{"keep", "raw"}));

    // Switching on again takes the name off the list but does not bring the approvals back. The
    // answer is the new state.
    auto on = fixture.call("server_set", json::object{{"name", "raw"}, {"on", true}});
    EXPECT_EQ(on->value, json::value(true));
    EXPECT_EQ(settings_text(fixture.data()), R"({"servers_off":["keep"],"tools_ok":{"other":1}})");
    EXPECT_EQ(registry->hub.off(), std::vector<std::string>{"keep"});
    // Counts start entries in the record. One is the start made during setup, so a second would
    // mean that switching on had launched the server.
    std::size_t starts = 0;
    for (const auto& entry : testing::record_lines(servers.record)) starts += entry.as_object().contains("start");
    EXPECT_EQ(starts, 1u) << "switching on starts nothing";
}

// A server that needs a sign-in is refused in both directions, as are a name in other letter case
// and an unknown one. The settings are still absent afterwards, so a refusal writes nothing.
TEST(ServerSwitch, only_usable_servers_of_the_scan_can_be_switched_by_their_exact_name) {
    ServersHome servers;
    AppFixture fixture;
    for (auto [name, on] : {std::pair{"signin", true}, {"signin", false}, {"RAW", false}, {"nobody", true}})
        EXPECT_EQ(fixture.error_of("server_set", json::object{{"name", name}, {"on", on}}),
                  "That server cannot be switched on here")
            << name;
    EXPECT_EQ(settings_text(fixture.data()), "<none>");
}

// AppFixture sets up the registry, so this test builds a bare context and runs the command on it
// directly. The answer has two layers: whether the task finished, and whether it succeeded.
TEST(ServerSwitch, before_the_registry_exists_it_is_not_ready) {
    HeadlessShell shell;
    Runtime runtime;
    AppContext app(shell, runtime, true);
    CommandContext ctx(app, "server_set", json::object{{"name", "raw"}, {"on", true}}, "main");
    auto answer = testing::run_task(runtime, server_set_command(ctx));
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "Not ready");
    runtime.stop();
}

// Exit must do what switching off does to the processes and the pending call. The hub also has to
// give up its connections, so that nothing is left to close.
TEST_F(ServerSet, the_exit_closes_every_running_server) {
    on_app_exit(fixture.app());
    EXPECT_EQ(testing::wait_for(waiting), (ToolCallText{true, "The server closed"}));
    EXPECT_TRUE(testing::ends_within(server));
    EXPECT_TRUE(testing::ends_within(child));
    EXPECT_TRUE(registry->hub.take_all_connections().empty());
}

void write_skill(const fs::path& folder, const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md") << text;
}

// "browse" is missing from the first list, so it starts switched off, and it needs an explicit
// choice to appear. Both skills are written before the program is built.
TEST(SkillCommands, a_switched_skill_keeps_its_choice_and_a_new_one_shows_after_a_rescan) {
    TempDir home;
    ScopedEnv h{"HOME", home.path().c_str()};
    ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    write_skill(home.path() / ".claude/skills/review", "---\nname: review\ndescription: Reviews.\n---\nR.\n");
    write_skill(home.path() / ".claude/skills/browse", "---\nname: browse\n---\nUse mcp__claude-in-chrome.\n");
    AppFixture fixture;
    auto answer = [&](const std::string& name, json::object args = {}) { return fixture.answer_text(name, std::move(args)); };
    EXPECT_EQ(answer("skill_names"), R"([{"name":"review","about":"Reviews."}])");
    // A "skills" setting that is not an object is replaced by one when a choice is saved; the
    // neighbouring key is kept.
    std::ofstream(fixture.data() / "settings.json") << R"({"skills":"edited by hand","keep":1})";
    EXPECT_EQ(answer("skill_set", {{"name", "browse"}, {"on", true}}), "true");
    EXPECT_EQ(settings_text(fixture.data()), R"({"skills":{"browse":true},"keep":1})");
    EXPECT_EQ(answer("skill_set", {{"name", "review"}, {"on", false}}), "false");
    EXPECT_EQ(answer("skill_names"), R"([{"name":"browse","about":""}])");
    // Skill names are matched with their letter case.
    EXPECT_EQ(answer("skill_set", {{"name", "Review"}, {"on", true}}), "There is no such skill");

    write_skill(home.path() / ".agents/skills/added", "---\nname: added\n---\nA.\n");
    // Shortens the page to one mark for each skill, plus for on and minus for off, so order and
    // state can be compared together.
    auto names = [](const std::string& page) {
        std::string out;
        const json::value body = testing::parsed(page);
        for (const auto& skill : body.at("skills").as_array())
            out += std::string(skill.at("name").as_string()) + (skill.at("on").as_bool() ? "+ " : "- ");
        return out;
    };
    // The page still shows the earlier scan, without the skill just written. The rescan finds it,
    // switched on from the start, and keeps the two earlier choices.
    EXPECT_EQ(names(answer("skills_page")), "browse+ review- ");
    EXPECT_EQ(names(answer("skills_rescan")), "added+ browse+ review- ");
    EXPECT_EQ(answer("skills_text"), "Only in a test build");

    // "/name" at the start of a message loads the skill's text.
    auto app = fixture.app().state<App>();
    ASSERT_TRUE(app && app->skill_for_agent);
    // The text goes out with a line naming the skill and where it comes from, and without the
    // file's final line break. A skill that is switched off gives nothing, just as if it did not
    // exist.
    EXPECT_EQ(app->skill_for_agent("browse"),
              std::optional<std::string>("Skill \"browse\" (from Claude):\n\n---\nname: browse\n---\nUse mcp__claude-in-chrome."));
    EXPECT_EQ(app->skill_for_agent("review"), std::nullopt) << "switched off";
}

// Reading commands answer with something empty, null or [], so a page opened early can still draw
// itself. Switching has nowhere to store its choice and gives an error.
TEST(SkillCommands, before_the_registry_exists_the_page_has_nothing_and_switching_is_not_ready) {
    HeadlessShell shell;
    Runtime runtime;
    AppContext app(shell, runtime, true);
    auto run = [&](AsyncCommand command, std::string name, json::object args) {
        CommandContext ctx(app, std::move(name), std::move(args), "main");
        auto answer = testing::run_task(runtime, command(ctx));
        EXPECT_TRUE(answer);
        return answer && *answer ? write_json(answer->value().value) : answer ? answer->error() : "<none>";
    };
    EXPECT_EQ(run(skills_page_command, "skills_page", {}), "null");
    EXPECT_EQ(run(skills_rescan_command, "skills_rescan", {}), "null");
    EXPECT_EQ(run(skill_names_command, "skill_names", {}), "[]");
    EXPECT_EQ(run(skill_set_command, "skill_set", {{"name", "x"}, {"on", true}}), "Not ready");
    runtime.stop();
}

}  // namespace
}  // namespace qv
