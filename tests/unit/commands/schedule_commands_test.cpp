// The commands of schedules, projects and updates as a page calls them.
#include "support/app_fixture.h"
#include "support/parsed.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::parsed;

// Wrong arguments are turned down with one common prefix, whichever command is called. The table
// mixes missing fields (a task without a name, a pause with just an id, a save without its
// project) with wrong types (a number as folder, id or project).
TEST(ScheduleCommands, arguments_of_the_wrong_shape_fail_before_any_work) {
    testing::AppFixture app;
    const std::pair<const char*, const char*> cases[] = {
        {"schedule_save", R"({"task":{"prompt":"p","pick":{"kind":"auto"},"when":{"kind":"daily","time":"09:00"}}})"},
        {"schedule_save", R"({"task":{"name":"n","prompt":"p","pick":{},"when":{"kind":"daily","time":"09:00"},"folder":3}})"},
        {"schedule_pause", R"({"id":"x"})"},
        {"schedule_run", R"({"id":7})"},
        {"project_pane", R"({"pane":"p","project":5})"},
        {"project_job", R"({"project":"x"})"},
        {"project_save", R"({})"},
    };
    for (const auto& [name, args] : cases) {
        // Several rows share a command, so the trace gives the command and the failure message
        // adds the arguments.
        SCOPED_TRACE(name);
        EXPECT_TRUE(app.error_of(name, parsed(args)).starts_with(std::string("invalid args `"))) << args;
    }
    // For a field inside an argument, the message names the outer argument, the command and the
    // missing field, so the full sentence is compared once.
    EXPECT_EQ(app.error_of("schedule_save", parsed(R"({"task":{"prompt":"p","pick":{},"when":{"kind":"daily","time":"09:00"}}})")),
              "invalid args `task` for command `schedule_save`: missing field `name`");
}

TEST(ScheduleCommands, a_task_and_a_project_round_trip_through_the_commands) {
    testing::AppFixture app;
    // An empty id marks a new task. It refers to project "p1", which is not saved until later in
    // the test, so saving a task does not require its project to exist.
    auto saved = app.call("schedule_save", parsed(R"({"task":{"id":"","name":"Morning","prompt":"Hi","pick":{"kind":"auto"},)"
                                                  R"("folder":null,"project":"p1","when":{"kind":"daily","time":"09:00"}}})"));
    ASSERT_TRUE(saved->value) << saved->error.value_or("");
    EXPECT_EQ(saved->value->at("tick"), 30000);
    auto listed = app.call("schedule_list");
    ASSERT_TRUE(listed->value);
    EXPECT_EQ(listed->value->at("tasks").as_array().at(0).at("project"), "p1");
    // Whether a daily 09:00 task is due depends on the real clock, so just the type of the answer
    // is checked.
    auto due = app.call("schedule_due");
    ASSERT_TRUE(due->value);
    EXPECT_TRUE(due->value->is_array());

    auto project = app.call("project_save", parsed(R"({"project":{"id":"p1","name":"Launch"}})"));
    ASSERT_TRUE(project->value) << project->error.value_or("");
    // A pane accepts a project id or an explicit null. These checks ask whether the command
    // answered at all, so a null answer passes too.
    EXPECT_TRUE(app.call("project_pane", parsed(R"({"pane":"pane-1","project":"p1"})"))->value);
    EXPECT_TRUE(app.call("project_pane", parsed(R"({"pane":"pane-2","project":null})"))->value);
    auto list = app.call("projects_list");
    ASSERT_TRUE(list->value);
    EXPECT_EQ(list->value->at("list").as_array().at(0).at("name"), "Launch");
    // A project that is text and not an object passes the argument check and fails later, with a
    // sentence about the id, unlike the shape errors tested above.
    EXPECT_EQ(app.error_of("project_save", parsed(R"({"project":"p1"})")), "The project has no id");
    EXPECT_TRUE(app.call("project_delete", parsed(R"({"id":"p1"})"))->value);
}

// The address is taken out of the environment before the program is built. The automatic setting
// starts as null, meaning no choice yet, and becomes false once switched off. A look asked for by
// hand still runs after that; it ends as failed with its reason, and the stored choice is
// unchanged in the answer.
TEST(UpdateCommands, a_build_without_an_update_address_says_so_and_keeps_the_choice) {
    testing::ScopedEnv no_address("QUORVANE_TEST_UPDATE_ADDRESS", nullptr);
    testing::AppFixture app;
    auto state = app.call("updates_state");
    ASSERT_TRUE(state->value);
    EXPECT_EQ(write_json(*state->value), R"({"state":"idle","auto":null,"have":"0.4.0","here":false,"host":null})");
    auto off = app.call("updates_auto", parsed(R"({"on":false})"));
    ASSERT_TRUE(off->value);
    EXPECT_EQ(off->value->at("auto"), false);
    auto look = app.call("updates_look");
    ASSERT_TRUE(look->value);
    EXPECT_EQ(write_json(*look->value),
              R"({"state":"failed","why":"This Quorvane has no update address.","auto":false,"have":"0.4.0","here":false,"host":null})");
    // The page is told by an event as well as by the command's answer.
    EXPECT_EQ(app.emitted("updates").back().payload.at("state"), "failed");
    auto newer = app.call("newer");
    ASSERT_TRUE(newer->value);
    EXPECT_EQ(*newer->value, false);
    EXPECT_TRUE(app.error_of("updates_auto").starts_with("invalid args `on`"));
}

}  // namespace
}  // namespace qv
