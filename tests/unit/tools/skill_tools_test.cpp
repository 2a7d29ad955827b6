// use_skill and skill_file on the agents' endpoint, over a registry that
// holds one skill of a temporary folder.
#include "apps/skills_registry.h"
#include "core/store.h"
#include "tools/catalogue.h"
#include "tools_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Sets up one skill on disk and a registry that knows it, then joins the two to the tools. The
// registry is handed over before the session and the live answer are made, so each call in a test
// finds the skill already in place.
struct SkillToolsFixture : testing::ToolsFixture {
    SkillToolsFixture() {
        fs::create_directories(skill / "references");
        std::ofstream(skill / "SKILL.md") << "---\nname: review\ndescription: Reviews code.\n---\nRead the diff.\n";
        std::ofstream(skill / "references/guide.md") << "Look for tests.";
        // This file really exists next to the skill folder. It lets a test tell a refused path
        // from a path that is merely missing.
        std::ofstream(skills.path() / "x") << "Beside the skill.";
        // The store sits in the "data" folder below the fixture's data path, the same folder where
        // a later test writes settings.json.
        registry = std::make_shared<SkillsState>(open_store(data() / "data"), runtime());
        registry->set_skills({Skill{.name = "review", .about = "Reviews code.", .folder = skill, .from = "Claude"}});
        hand_registry_to_tools(registry, files());
        session = session_of(url("p"));
        live = open_tool_session(files(), "p", folder(), news.sink());
    }
    std::string call(std::string name, json::value arguments) {
        auto pending = start_call(session, std::move(name), std::move(arguments));
        return answer_of(pending);
    }
    // Flattens the news into short lines, so a test can compare the whole course of events in one
    // go. Items with neither a status nor a step add nothing.
    std::vector<std::string> told() const {
        std::vector<std::string> found;
        for (const auto& value : news.all()) {
            if (const auto* status = value.as_object().if_contains("status"))
                found.push_back("status: " + std::string(status->as_string()));
            if (const auto* step = value.as_object().if_contains("step"))
                found.push_back(std::string(step->at("kind").as_string()) + ": " + std::string(step->at("text").as_string()));
        }
        return found;
    }

    // Must stay above skill, because members are set up in the order they are declared and skill
    // is built from this path.
    testing::TempDir skills;
    fs::path skill = skills.path() / "review";
    std::shared_ptr<SkillsState> registry;
    std::shared_ptr<ToolSession> session;
    std::shared_ptr<LiveAnswer> live;
    testing::NewsLog news;
};

TEST(SkillTools, an_agent_opens_a_skill_and_its_file_and_the_chat_sees_each_step) {
    SkillToolsFixture f;
    // The leading slash and the capital letter are ignored when the name is looked up. The answer
    // holds SKILL.md with its header and then names the skill's other files.
    EXPECT_EQ(f.call("use_skill", json::object{{"name", "/Review"}}),
              "Skill \"review\" (from Claude):\n\n---\nname: review\ndescription: Reviews code.\n---\nRead the "
              "diff.\n\nIts other files, for skill_file: references/guide.md");
    EXPECT_EQ(f.call("skill_file", json::object{{"name", "review"}, {"path", "references/guide.md"}}), "Look for tests.");
    // Whether or not the file outside exists, the answer is the same.
    for (const char* outside : {"../review/../x", "../review/../../nowhere"})
        EXPECT_EQ(f.call("skill_file", json::object{{"name", "review"}, {"path", outside}}),
                  "ERROR: That file is outside the skill")
            << outside;
    // A name that is not a string is treated as empty, which leaves the two spaces in the expected
    // sentence.
    EXPECT_EQ(f.call("use_skill", json::object{{"name", 7}}),
              "ERROR: There is no skill called  that is switched on. The list in your instructions has every one.");
    // The status goes out before the request is checked and the step only after it succeeds. Two
    // good calls give two lines each and three refused ones give a single line each, seven in all.
    EXPECT_EQ(f.told(), (std::vector<std::string>{"status: Opening the skill /Review", "skill: /Review",
                                                  "status: Opening the skill review",
                                                  "skill: review references/guide.md",
                                                  "status: Opening the skill review",
                                                  "status: Opening the skill review", "status: Opening the skill "}))
        << "no step follows an error";
}

TEST(SkillTools, switched_on_skills_are_offered_and_named_in_the_prompt) {
    SkillToolsFixture f;
    const SkillsSummary summary = skills_summary(f.files());
    EXPECT_TRUE(summary.has_skills);
    EXPECT_NE(summary.prompt.find("\n- review: Reviews code."), std::string::npos) << summary.prompt;
    std::vector<std::string> names;
    for (const auto& tool : skills_tools(summary, "claude", {}, true)) names.emplace_back(tool.at("name").as_string());
    // Only the last two names are compared, so other tools may come before them without failing
    // the test.
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()), (std::vector<std::string>{"use_skill", "skill_file"}));

    // Switches the skill off in the settings file while the registry is in use. Nothing is
    // reloaded by hand, so both the summary and the next call have to pick up the change by
    // themselves.
    std::ofstream(f.data() / "data/settings.json") << R"({"skills":{"review":false}})";
    EXPECT_FALSE(skills_summary(f.files()).has_skills);
    // The skill must also be refused when called by name, not just left out of the prompt, since
    // an agent may still remember it from an earlier list.
    EXPECT_EQ(f.call("use_skill", json::object{{"name", "review"}}),
              "ERROR: There is no skill called review that is switched on. The list in your instructions has every one.");
}

}  // namespace
}  // namespace qv
