/*
 * Checks how a page's call gets from a command name and JSON arguments to the function that
 * answers it. The table is compared with two fixed name lists, lookup is tried with near misses,
 * and wrong arguments must give exact error texts before a command has any effect. The later tests
 * send a few commands through the application fixture to see that they reach their bodies. One of
 * them, the question to another computer, answers at once and reports its failure later through an
 * event, so that test has to wait.
 */
#include "commands/dispatch.h"
#include "commands/app_commands.h"

#include "support/app_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace qv {
namespace {

using testing::AppFixture;
using testing::ScopedEnv;

// Every command the pages of the program may call, by kind.
const std::set<std::string_view> kAsyncCommands = {
    "add_files", "ask", "backup", "browser_close", "browser_dev", "browser_dev_start", "browser_dev_stop",
    "browser_go", "browser_nav", "browser_place", "browser_state", "burn", "chat_folder", "chat_stamp",
    "chat_window", "choose", "claude_key", "commands_get", "commands_set", "copy_can", "copy_hand_off",
    "copy_look", "copy_make", "copy_open", "copy_remove", "diff", "far_ask", "far_look", "far_picture",
    "find_picture", "folder", "goal_check", "goal_commands", "hive_map", "hive_reveal", "keep_layout",
    "key_remove", "key_save", "load", "mac_shelf", "macs", "mention", "models", "open_chat", "pasted", "pemmo_run",
    "pemmo_talk_set", "pemmo_test_run", "pemmobar_drag", "pemmobar_mic", "pemmobar_send", "picture",
    "plan_usage", "probe", "project_delete", "project_job", "project_pane", "project_save", "projects_list",
    "remote_code", "remote_open", "remote_set", "resume_link", "routes", "rules_add", "rules_change",
    "rules_list", "rules_where", "save", "save_one", "save_picture", "schedule_delete", "schedule_due",
    "schedule_list", "schedule_pause", "schedule_run", "schedule_save", "screen_spoken", "server_add",
    "server_remove", "server_set", "server_test", "servers", "shelf", "skill_names", "skill_set",
    "skills_page", "skills_rescan", "skills_text", "sync_add", "sync_folder", "sync_git", "sync_pair",
    "sync_place", "sync_size", "sync_state", "team_approve", "team_cancel", "team_config", "team_edit",
    "team_finish", "team_plan", "team_set", "team_state", "team_stop", "undo", "updates_auto", "updates_look",
    "updates_state", "usage", "voice_end", "voice_hear", "voice_mode", "voice_start", "voice_steer", "warm",
};
// These names must be in the table with kind Sync and a `sync` function; table entries of another
// kind are looked up in the list above and need an `async` function.
const std::set<std::string_view> kSyncCommands = {
    "away", "decide", "drop_pane", "far_list", "newer", "pemmo_models", "pemmo_quiet",
    "pemmo_set_model", "pemmo_talk_get", "pemmo_test_plan", "pemmo_use_best", "pemmobar_refocus",
    "pemmobar_state", "pemmobar_stop", "pemmobar_test", "profile", "remote_forget", "remote_may",
    "remote_state", "remote_sync", "restart", "screen_get", "screen_set", "stop", "sync_brain", "sync_busy",
    "sync_now", "sync_rename", "voice_card", "voice_hush", "voice_mics", "voice_read", "voice_say",
    "voice_speaking", "voice_test_feed", "voice_test_log", "waiting_card", "window", "zoom", "zoom_test",
};

// The check runs from the table to the lists: an entry under an unknown name or the wrong kind
// fails, while a listed name that has no entry does not fail here.
TEST(Dispatch, the_table_holds_only_known_commands_of_the_right_kind) {
    // A set silently drops a repeated name, so the sizes reveal a name typed twice or lost. Adding
    // a command to a list means raising its number too.
    ASSERT_EQ(kAsyncCommands.size(), 116u);
    ASSERT_EQ(kSyncCommands.size(), 40u);
    std::set<std::string_view> seen;
    for (const auto& entry : command_table()) {
        EXPECT_TRUE(seen.insert(entry.name).second) << entry.name << " twice";
        if (entry.kind == CommandKind::Sync) {
            EXPECT_TRUE(kSyncCommands.contains(entry.name)) << entry.name << " is not a synchronous command";
            EXPECT_NE(entry.sync, nullptr) << entry.name;
        } else {
            EXPECT_TRUE(kAsyncCommands.contains(entry.name)) << entry.name << " is not an asynchronous command";
            EXPECT_NE(entry.async, nullptr) << entry.name;
        }
        // Addresses are compared, so the lookup has to return the table's own entry and not an
        // equal copy.
        EXPECT_EQ(find_command(entry.name), &entry);
    }
}

TEST(Dispatch, names_match_exactly) {
    // The near misses are a different case, a blank at either end, nothing at all, a name cut
    // short and one letter too many.
    for (const char* name : {"Away", "away ", " away", "", "awa", "awayy"}) EXPECT_EQ(find_command(name), nullptr) << name;
    AppFixture fixture;
    EXPECT_EQ(fixture.error_of("Away"), "Command Away not found");
}

// An argument can be missing, of the wrong type, null, or lost because the payload was not JSON,
// and each gives its own message. For a required string, a null counts as a wrong type and not as
// a missing key.
TEST(Dispatch, bad_arguments_are_refused_before_the_command_runs) {
    AppFixture fixture;
    struct Case {
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {"{}", "invalid args `what` for command `window`: command window missing required key what"},
        {R"({"what":5})", "invalid args `what` for command `window`: invalid type: integer `5`, expected a string"},
        {R"({"what":null})", "invalid args `what` for command `window`: invalid type: null, expected a string"},
        {"bytes", "invalid args `what` for command `window`: command window expected a value for key what but the "
                  "IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        // "bytes" is a marker in the table, not JSON. It becomes a null value in place of an
        // object, which is how the context sees a call whose payload was raw bytes.
        json::value args = std::string_view(c.args) == "bytes" ? json::value() : *parse_json(c.args);
        EXPECT_EQ(fixture.error_of("window", args), c.error) << c.args;
    }
    // The main window is still there after the refused `window` calls.
    EXPECT_TRUE(fixture.shell().has_window("main"));
    EXPECT_EQ(fixture.error_of("zoom", json::object{{"to", "big"}}),
              "invalid args `to` for command `zoom`: invalid type: string \"big\", expected f64");
}

TEST(Dispatch, optional_arguments_may_be_null_or_absent_and_extra_keys_do_nothing) {
    AppFixture fixture;
    CommandContext context(fixture.app(), "x", json::object{{"folder", nullptr}, {"extra", 1}}, "main");
    auto absent = context.optional_arg<std::string>("pane");
    auto null = context.optional_arg<std::string>("folder");
    // Two layers are checked: this line says that reading the argument did not fail, and the next
    // two say that the optional inside is empty.
    ASSERT_TRUE(absent && null);
    EXPECT_FALSE(*absent);
    EXPECT_FALSE(*null);
    // Being optional does not loosen the type: a number where a string belongs is an error, not an
    // absent value.
    auto wrong = CommandContext(fixture.app(), "x", json::object{{"folder", 1}}, "main").optional_arg<std::string>("folder");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "invalid args `folder` for command `x`: invalid type: integer `1`, expected a string");
}

TEST(Dispatch, profile_names_the_user_and_tells_a_test_run) {
    struct Case {
        const char* username;
        const char* user;
        const char* name;
    };
    // USERNAME wins whenever it is set, even if blank: "  " with USER "ann" gives "You", not
    // "ann". USER counts when USERNAME is null, and its text is kept untrimmed, so "ann " stays
    // "ann ". If the chosen value is blank or both are null, the name is "You".
    const Case cases[] = {
        {"  ", "ann", "You"}, {nullptr, "ann ", "ann "}, {"Bea", "ann", "Bea"}, {nullptr, nullptr, "You"},
        {nullptr, "\t", "You"},
    };
    for (const auto& c : cases) {
        ScopedEnv username("USERNAME", c.username);
        ScopedEnv user("USER", c.user);
        EXPECT_EQ(profile_name(), c.name) << (c.username ? c.username : "-") << "/" << (c.user ? c.user : "-");
    }
    for (bool test_run : {true, false}) {
        AppFixture fixture(test_run);
        EXPECT_EQ(write_json(fixture.call("profile")->value->at("quiet")), test_run ? "true" : "false");
    }
}

TEST(Dispatch, restart_asks_the_shell_and_answers_null) {
    AppFixture fixture;
    auto answer = fixture.call("restart");
    // A JSON null is still an answer, so the value must be present before its content is looked
    // at; a failed call would carry an error instead.
    ASSERT_TRUE(answer->value);
    EXPECT_TRUE(answer->value->is_null());
    EXPECT_TRUE(fixture.shell().restart_requested());
}

TEST(Dispatch, the_commands_of_chats_on_other_computers_reach_their_bodies) {
    AppFixture fixture;
    const auto list = fixture.call("far_list");
    ASSERT_TRUE(list->value) << list->error.value_or("");
    EXPECT_EQ(write_json(list->value->at("me").at("os")), R"("linux")");
    EXPECT_EQ(write_json(list->value->at("list")), "[]");
    // The same sentence is expected from the look, the picture and, at the end, the reply event,
    // so it is held once.
    const std::string not_paired = "That computer is not paired any more. Pick where this chat works under the message box.";
    EXPECT_EQ(fixture.error_of("far_look", json::object{{"id", "nobody"}}), not_paired);
    EXPECT_EQ(fixture.error_of("far_picture", json::object{{"id", "nobody"}, {"address", "a.png"}}), not_paired);
    EXPECT_EQ(fixture.error_of("far_ask", json::object{{"pane", "p"}}),
              "invalid args `on` for command `far_ask`: command far_ask missing required key on");
    // The answer itself ends through the reply events, as a local one does.
    json::object ask{{"on", json::object{{"id", "nobody"}, {"run", "0b6f7c1e-5d1a-4c1e-9a77-3f2b9d6e8a01"}}},
                     {"pane", "p"}, {"pick", json::object{{"kind", "claude"}, {"model", "sonnet"}}},
                     {"messages", json::array()}, {"useKey", false}};
    // The command itself succeeds with null although the computer is not paired. The failure
    // arrives later as a "reply" event for pane p.
    EXPECT_EQ(fixture.answer_text("far_ask", ask), "null");
    // The event comes from work that goes on after the call returned, so the test polls every 10
    // ms and gives up after 20 seconds. A steady clock keeps the limit unaffected by changes to
    // the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fixture.emitted("reply").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto replies = fixture.emitted("reply");
    // This stops the test before replies[0] is read from an empty list, and it also fails if the
    // pane was ended twice.
    ASSERT_EQ(replies.size(), 1u) << "the far answer did not end";
    EXPECT_EQ(write_json(replies[0].payload), R"({"pane":"p","end":{"error":")" + not_paired + R"("}})");
}

}  // namespace
}  // namespace qv
