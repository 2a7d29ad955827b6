// mcp_tools and mcp_call on the agents' endpoint, with the user's server
// played by the SDK's server under Node.
#include "apps/mcp_fixture.h"
#include "apps/skills_registry.h"
#include "core/store.h"
#include "tools/approval.h"
#include "tools/catalogue.h"
#include "support/strand_task.h"
#include "tools_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::McpFixture;
using testing::record_lines;

// Joins a tool session for pane p to a registry with two servers. The cards, steps and statuses of
// its calls are collected in news, and what truly reached the sdk server is read from that
// server's own log, so the tests can compare what the user saw with what was run.
struct AppToolsFixture : testing::ToolsFixture {
    explicit AppToolsFixture(bool ready = true) {
        registry = std::make_shared<SkillsState>(open_store(data() / "data"), runtime());
        // sdk comes first, and a test takes servers()[0] for its hash. legacy has a kind that is
        // not accepted, so it is answered as if it were not switched on.
        registry->hub.set_servers({McpFixture::sdk_stdio("sdk", {{"MCP_SERVER_LOG", log.string()}}),
                                   McpServer{.name = "legacy", .url = "https://x", .kind = "old"}});
        // Without this step the tools know of no registry and answer that skills are not ready.
        if (ready) hand_registry_to_tools(registry, files());
        session = session_of(url("p"));
        live = open_tool_session(files(), "p", folder(), news.sink());
    }
    // Runs before the members are destroyed, so the servers are closed while the folder with their
    // log still exists.
    ~AppToolsFixture() { close_all_servers(*registry); }

    CallPending start(std::string name, json::value arguments) {
        return start_call(session, std::move(name), std::move(arguments));
    }
    // Waits for the answer at once, so it only fits calls that need no card; here nobody would
    // answer one. Calls with a card use start(), then waiting_id(), then answer_waiting_card().
    std::string call(std::string name, json::value arguments) {
        auto pending = start(std::move(name), std::move(arguments));
        return answer_of(pending);
    }
    // Counts the calls that arrived at the server. A refused call leaves this number as it was.
    std::size_t tool_calls() const {
        std::size_t count = 0;
        for (const auto& entry : record_lines(log)) count += entry.at("method") == "tools/call";
        return count;
    }
    std::string settings() const {
        auto value = read_store_file(data() / "data", "settings");
        return value ? write_json(*value) : "<none>";
    }
    // Puts kind and text together, as in "app: sdk look".
    std::vector<std::string> steps() const {
        std::vector<std::string> found;
        for (const auto& value : news.all())
            if (const auto* step = value.as_object().if_contains("step"))
                found.push_back(std::string(step->at("kind").as_string()) + ": " + std::string(step->at("text").as_string()));
        return found;
    }

    testing::TempDir logs;
    fs::path log = logs.path() / "log.jsonl";
    std::shared_ptr<SkillsState> registry;
    std::shared_ptr<ToolSession> session;
    std::shared_ptr<LiveAnswer> live;
    testing::NewsLog news;
};

// A null leaves the arguments key out of the call altogether, which is not the same as passing an
// empty object.
json::object call_of(std::string_view tool, json::value arguments) {
    json::object call{{"server", "sdk"}, {"tool", tool}};
    if (!arguments.is_null()) call["arguments"] = std::move(arguments);
    return call;
}

TEST(AppTools, a_read_only_tool_allowed_always_runs_without_a_card_next_time_and_only_that_tool) {
    ASSERT_EQ(testing::peers_missing(), "");
    AppToolsFixture f;
    auto first = f.start("mcp_call", call_of("look", json::object{{"text", "a"}}));
    const std::string id = f.news.waiting_id();
    const auto waiting = f.news.cards().at(0);
    // The arguments appear as a diff with nothing added or removed: {"text":"a"} is spread over
    // three lines, each marked with a space.
    EXPECT_EQ(write_json(waiting), R"({"id":")" + id +
                                       R"(","file":"sdk: look","act":"tool","always":true,"state":"waiting",)"
                                       R"("diff":[[" ","{"],[" ","  \"text\": \"a\""],[" ","}"]]})");
    answer_waiting_card(f.files(), id, "always");
    EXPECT_EQ(AppToolsFixture::answer_of(first), R"(look {"text":"a"})");
    const auto done = f.news.cards().at(1);
    EXPECT_EQ(write_json(done),
              R"({"id":")" + id + R"(","file":"sdk: look","act":"tool","always":true,"state":"done","diff":null})");
    // The lasting yes is kept under the server's name, together with a hash of the server's entry
    // and the names of the tools allowed.
    EXPECT_EQ(f.settings(), R"({"tools_ok":{"sdk":{"is":")" + tools_hash(f.registry->hub.servers()[0]) +
                                R"(","tools":["look"]}}})");
    EXPECT_TRUE(f.steps().empty()) << "a call through a card has its card for a step";

    EXPECT_EQ(f.call("mcp_call", call_of("look", json::object{{"text", "b"}})), R"(look {"text":"b"})");
    // Still the two cards of the first call, waiting and done. The second call added a step
    // instead.
    EXPECT_EQ(f.news.cards().size(), 2u);
    EXPECT_EQ(f.steps(), std::vector<std::string>{"app: sdk look"});

    // The yes to look does not reach peek on the same server, so peek waits for a card of its own.
    auto other = f.start("mcp_call", call_of("peek", json::object()));
    const std::string other_id = f.news.waiting_id(1);
    EXPECT_EQ(f.news.cards().back().at("always"), json::value(true));
    answer_waiting_card(f.files(), other_id, "no");
    EXPECT_EQ(AppToolsFixture::answer_of(other), "The user refused this. It did not run. Do not try it another way.");
    EXPECT_EQ(f.news.cards().back().at("state"), json::value("refused"));
    // Both calls of look arrived; the refused peek was never sent.
    EXPECT_EQ(f.tool_calls(), 2u);
}

TEST(AppTools, a_lasting_yes_that_cannot_be_kept_is_logged_and_the_tool_still_runs) {
    ASSERT_EQ(testing::peers_missing(), "");
    AppToolsFixture f;
    // A folder where settings.json should be: it can be neither read nor replaced.
    fs::create_directories(f.data() / "data" / "settings.json");
    ::testing::internal::CaptureStderr();
    auto first = f.start("mcp_call", call_of("look", json::object{{"text", "a"}}));
    answer_waiting_card(f.files(), f.news.waiting_id(), "always");
    // The answer is awaited before the capture ends, so that what the call logs on its way is
    // caught.
    const std::string answer = AppToolsFixture::answer_of(first);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, R"(look {"text":"a"})");
    EXPECT_NE(logged.find("quorvane: the lasting yes to look of sdk was not kept: Could not save: "), std::string::npos)
        << logged;
}

TEST(AppTools, a_tool_that_may_change_something_asks_every_time_even_after_always) {
    ASSERT_EQ(testing::peers_missing(), "");
    AppToolsFixture f;
    for (std::size_t round = 0; round < 2; ++round) {
        auto pending = f.start("mcp_call", call_of("change", nullptr));
        // The argument is the number of waiting cards already dealt with, so each round picks up
        // its own new card.
        const std::string id = f.news.waiting_id(round);
        const auto card = f.news.cards().back();
        EXPECT_EQ(card.at("always"), json::value(false));
        // The missing arguments show as null; the tool gets an empty object.
        EXPECT_EQ(write_json(card.at("diff")), R"([[" ","null"]])");
        answer_waiting_card(f.files(), id, "always");
        EXPECT_EQ(AppToolsFixture::answer_of(pending), "change {}");
    }
    // On a card that does not offer it, "always" counts as a yes for this one call. Nothing is
    // saved, and the live answer is not switched to allowing everything either.
    EXPECT_EQ(f.settings(), "<none>");
    EXPECT_FALSE(f.live->allow_all.load());
}

TEST(AppTools, a_stop_while_the_servers_tool_runs_cancels_it_there_and_the_next_call_answers_at_once) {
    ASSERT_EQ(testing::peers_missing(), "");
    AppToolsFixture f;
    auto pending = f.start("mcp_call", call_of("slow", json::object{{"ms", 600'000}}));
    answer_waiting_card(f.files(), f.news.waiting_id(), "yes");
    // The stop must come after the server has logged the call. Any earlier and it would not test a
    // tool that is already running.
    ASSERT_TRUE(testing::eventually([&] { return f.tool_calls() == 1; }));
    stop_pane_tools(f.files(), "p");
    // Once the tool runs, a stop gives this error. While the card still waits, the same stop is
    // answered as a refusal, as the next test shows.
    EXPECT_EQ(AppToolsFixture::answer_of(pending), "ERROR: Stopped");
    auto cancelled = [&] {
        for (const auto& entry : record_lines(f.log))
            if (entry.at("method") == "cancelled") return true;
        return false;
    };
    EXPECT_TRUE(testing::eventually(cancelled)) << "the server is told the request is given up";

    // After the stop the pane gets a new live answer before the next call. That call must not have
    // to wait for the slow one, which would otherwise run on far beyond the test.
    f.live = open_tool_session(f.files(), "p", f.folder(), f.news.sink());
    auto next = f.start("mcp_call", call_of("peek", json::object{{"text", "b"}}));
    answer_waiting_card(f.files(), f.news.waiting_id(1), "yes");
    EXPECT_EQ(AppToolsFixture::answer_of(next), R"(peek {"text":"b"})");
}

TEST(AppTools, a_stop_while_the_card_waits_refuses_and_calls_nothing) {
    ASSERT_EQ(testing::peers_missing(), "");
    AppToolsFixture f;
    auto pending = f.start("mcp_call", call_of("change", json::object()));
    (void)f.news.waiting_id();
    stop_pane_tools(f.files(), "p");
    EXPECT_EQ(AppToolsFixture::answer_of(pending), "The user refused this. It did not run. Do not try it another way.");
    EXPECT_EQ(f.news.cards().back().at("state"), json::value("refused"));
    EXPECT_EQ(f.tool_calls(), 0u);
    // The waiting cards have a lock of their own, which is needed even for reading. A refused card
    // must also leave this list.
    std::lock_guard guard(f.files().waiting_lock);
    EXPECT_TRUE(f.files().waiting.empty());
}

TEST(AppTools, listing_a_servers_tools_and_the_refusals_of_unknown_names) {
    ASSERT_EQ(testing::peers_missing(), "");
    AppToolsFixture f;
    // The name is matched without regard to case and outer spaces, while the step and the status
    // repeat it as the agent wrote it.
    const std::string listing = f.call("mcp_tools", json::object{{"server", " SDK "}});
    EXPECT_TRUE(listing.starts_with("look: Looks at something.\n  arguments: "
                                    R"({"type":"object","properties":{"text":{"type":"string"}}})"
                                    "\npeek: Peeks.\n"))
        << listing;
    // A tool without a schema is still listed, with null for its arguments.
    EXPECT_NE(listing.find("\nbare: Has no schema.\n  arguments: null\n"), std::string::npos) << listing;
    EXPECT_EQ(f.steps(), std::vector<std::string>{"app:  SDK "});
    const std::vector<std::string> statuses = [&] {
        std::vector<std::string> found;
        for (const auto& value : f.news.all())
            if (const auto* status = value.as_object().if_contains("status")) found.emplace_back(status->as_string());
        return found;
    }();
    EXPECT_EQ(statuses, std::vector<std::string>{"Using  SDK "});

    EXPECT_EQ(f.call("mcp_call", call_of("zzz", json::object())), "ERROR: sdk has no tool called zzz. Call mcp_tools first.");
    EXPECT_EQ(f.call("mcp_tools", json::object{{"server", "legacy"}}),
              "ERROR: There is no server called legacy that is switched on");
    // With no server given the name is empty, which leaves two spaces in the answer.
    EXPECT_EQ(f.call("mcp_tools", json::object()), "ERROR: There is no server called  that is switched on");
    // The one step comes from the listing at the top; the failed calls added none.
    EXPECT_EQ(f.steps().size(), 1u) << "no step follows an error";
}

TEST(AppTools, before_the_registry_is_ready_nothing_is_offered_or_sent) {
    AppToolsFixture f(false);
    EXPECT_EQ(f.call("mcp_tools", json::object{{"server", "sdk"}}), "ERROR: Skills are not ready");
    // The error comes before any status, step or card, so the user sees nothing of the call.
    EXPECT_TRUE(f.news.all().empty());
    json::array listed = skills_tools(skills_summary(f.files()), "claude", {}, true);
    for (const auto& tool : listed) EXPECT_FALSE(tool.at("name").as_string().starts_with("mcp"));
}

TEST(AppTools, the_ready_registry_offers_the_app_tools_and_names_the_servers_in_the_prompt) {
    AppToolsFixture f;
    const SkillsSummary summary = skills_summary(f.files());
    EXPECT_TRUE(summary.ready);
    EXPECT_TRUE(summary.has_servers);
    EXPECT_FALSE(summary.has_skills);
    // Only sdk is named. legacy is in the registry too but is not offered.
    EXPECT_EQ(summary.prompt,
              "\n\nTools from the user's other apps (MCP servers): call mcp_tools with a server name to see its tools, "
              "then mcp_call to use one. The user allows each tool that changes something.\n- sdk: from ");
    std::vector<std::string> names;
    for (const auto& tool : skills_tools(summary, "claude", {}, true)) names.emplace_back(tool.at("name").as_string());
    // The check comes first because end() - 2 needs at least two names.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()), (std::vector<std::string>{"mcp_tools", "mcp_call"}));

    // With sdk off no usable server is left, and the whole paragraph about other apps goes, not
    // just its line.
    f.registry->hub.set_off({"sdk"});
    EXPECT_FALSE(skills_summary(f.files()).has_servers);
    EXPECT_EQ(skills_summary(f.files()).prompt, "");
}

}  // namespace
}  // namespace qv
