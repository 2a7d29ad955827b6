// Saved rules and folder commands inside the real program, with the
// stand-in Claude Code in the test home: a rule proposed by "/learn" and
// saved reaches the next answer's instructions, and a saved command runs
// after the user's yes, which is then kept.
#include "support/program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;
using testing::change_state_is;

class RulesAndCommandsInProgram : public ::testing::Test {
protected:
    // The member initialisers have run by now, so `folder` and `record` hold their paths. The
    // settings stream is a temporary that closes at the end of its statement, which leaves the
    // whole file on disk before a test starts the program.
    RulesAndCommandsInProgram() {
        testing::install_fake_claude(home.path());
        fs::create_directories(folder);
        std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});
    }

    // Evaluates `script` until it answers true, or fails after about ten seconds.
    static bool eventually(Program& program, const std::string& script) {
        // 200 tries with 50 ms between them make the ten seconds; the time the scripts take comes
        // on top.
        for (int i = 0; i < 200; ++i) {
            auto done = program.eval(script);
            // A script that throws or returns something other than a boolean counts as "not yet",
            // so a page that is still loading is simply asked again. Scripts must return a real
            // boolean: a truthy object would never pass.
            if (done.ok && done.ok->is_bool() && done.ok->as_bool()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The system prompts the stand-in was started with, in order.
    std::vector<std::string> system_prompts() const {
        std::vector<std::string> prompts;
        // If nothing was recorded the file can't be read, the loop doesn't run and the list is
        // empty.
        std::ifstream file(record);
        for (std::string line; std::getline(file, line);) {
            auto value = parse_json(line);
            if (!value || !value->is_object() || !value->as_object().contains("args")) continue;
            const auto& args = value->at("args").as_array();
            // `i + 1 < args.size()` keeps the read of the value in range, also for an empty list
            // or a flag that comes last. From ["-p", "--system-prompt", "X"] it takes "X" at i =
            // 1.
            for (std::size_t i = 0; i + 1 < args.size(); ++i)
                if (args[i] == "--system-prompt") prompts.emplace_back(args[i + 1].as_string());
        }
        return prompts;
    }

    // `home` must stay declared before `folder` and `record`, whose initialisers call home.path().
    TempDir home, data;
    fs::path folder = home.path() / "project";
    fs::path record = home.path() / "record.jsonl";
};

TEST_F(RulesAndCommandsInProgram, a_rule_from_learn_is_saved_and_reaches_the_next_answer) {
    Program program(home.path(), data.path(),
                    {{"FAKE_CLAUDE_RECORD", record.string()},
                     {"FAKE_CLAUDE_TURN", "reply"},
                     {"FAKE_CLAUDE_REPLY", R"(["Answer in British English"])"}});
    ASSERT_TRUE(program.connected());
    // `typeof` lets the script name `all` and `groups` before the page has declared them.
    ASSERT_TRUE(eventually(program, "return typeof all === 'function' && all().length > 0 && "
                                    "typeof groups !== 'undefined' && groups.some((g) => g.id === 'claude')"))
        << "the page did not show a chat with the listed models";

    // The user types "/learn" and what to remember, and sends it.
    ASSERT_TRUE(program.eval("const v = all()[0]; v.text.value = '/learn  spell the British way'; "
                             "v.text.dispatchEvent(new Event('input')); v.go.click(); return 1")
                    .ok);
    // `!!c` turns a missing card into false, and the card's text is read only once its state is
    // open.
    ASSERT_TRUE(eventually(program, "const c = paneOf(all()[0].chat).messages.find((m) => m.learn); "
                                    "return !!c && c.learn.state === 'open'"))
        << "no card of proposed rules; the stand-in recorded:\n" << testing::read_text(record);
    auto shown = program.eval("return document.querySelector('.pane .lcard .ltext').value");
    ASSERT_TRUE(shown.ok) << shown.error.value_or("");
    EXPECT_EQ(*shown.ok, json::value("Answer in British English"));
    ASSERT_TRUE(program.eval("document.querySelector('.pane .lcard .lrule button.yes').click(); return 1").ok);
    // The click's script returns at once, so the saved state is awaited before rules.md is read.
    ASSERT_TRUE(eventually(program, "const c = paneOf(all()[0].chat).messages.find((m) => m.learn); "
                                    "return c.learn.rules[0].state === 'saved'"));
    EXPECT_NE(testing::read_text(data.path() / "rules.md").find("\n- Answer in British English\n"), std::string::npos);

    // Setting `value` from a script fires no input event, so the test sends one itself before the
    // click.
    ASSERT_TRUE(program.eval("const v = all()[0]; v.text.value = 'hello'; v.text.dispatchEvent(new Event('input')); "
                             "v.go.click(); return 1")
                    .ok);
    // Without `!m.learn` the earlier card could pass for the finished answer.
    ASSERT_TRUE(eventually(program, "const ms = paneOf(all()[0].chat).messages; const m = ms[ms.length - 1]; "
                                    "return m.role === 'assistant' && m.status === undefined && !m.learn"));
    const std::vector<std::string> prompts = system_prompts();
    // back() on an empty vector is undefined, hence the fatal check. The last prompt is the one
    // that counts, as earlier starts are recorded too.
    ASSERT_FALSE(prompts.empty());
    EXPECT_NE(prompts.back().find("\n\nRules the user saved. Follow them in every answer:\n- Answer in British English"),
              std::string::npos)
        << prompts.back();
}

TEST_F(RulesAndCommandsInProgram, a_saved_command_runs_after_the_users_yes_and_stays_allowed) {
    // The command names the script by a relative path, so its output also shows that it ran in
    // this folder.
    std::ofstream(folder / "hello.sh") << "echo hello from the folder\n";
    Program program(home.path(), data.path(), {{"FAKE_CLAUDE_RECORD", record.string()}});
    ASSERT_TRUE(program.connected());
    ASSERT_TRUE(eventually(program, "return !!window.quorvane"));

    json::array list{json::object{{"name", "Hello"}, {"run", "sh hello.sh"}, {"on", true}}};
    auto saved = program.call("commands_set", json::object{{"folder", folder.string()}, {"list", list}});
    ASSERT_TRUE(saved.ok) << saved.error.value_or("");
    EXPECT_EQ(write_json(*saved.ok), R"([{"name":"Hello","run":"sh hello.sh","on":true,"allowed":false}])");

    json::object call{{"name", "run_command"}, {"arguments", json::object{{"name", "Hello"}}}};
    json::array messages{json::object{{"role", "user"}, {"text", "scenario:call:" + write_json(call)}, {"files", json::array{}}}};
    json::object pick{{"kind", "claude"}, {"model", "sonnet"}};
    const std::string ask = "window.quorvane.ask('p1', " + write_json(pick) + ", " + write_json(messages) + ", false, " +
                            write_json(json::value(folder.string())) + ", 'ask')";
    // The promise is parked on `window` instead of awaited: the answer waits for the card's
    // decision, which this same test gives further down.
    ASSERT_TRUE(program.eval("window.pending = " + ask + "; return 1").ok);

    auto waiting = program.wait_event([](const auto& e) { return change_state_is(e, "waiting"); });
    ASSERT_TRUE(waiting) << "no run card waited for the user; the stand-in recorded:\n" << testing::read_text(record);
    const auto& card = waiting->payload.at("news").at("change");
    EXPECT_EQ(card.at("act"), "run");
    EXPECT_EQ(card.at("file"), "Hello");
    ASSERT_TRUE(program.call("decide", json::object{{"id", card.at("id")}, {"answer", "yes"}}).ok);

    auto end = program.eval("return await window.pending");
    ASSERT_TRUE(end.ok) << end.error.value_or("");
    EXPECT_EQ(write_json(*end.ok), "{}");
    const std::string text = program.news_text();
    // Only the start of the result line is compared, as what follows "after " can differ between
    // runs.
    EXPECT_NE(text.find("Called run_command: Exit code 0, after "), std::string::npos) << text;
    EXPECT_NE(text.find("hello from the folder"), std::string::npos) << text;

    // The same list comes back with `allowed` turned from false to true, which shows that the yes
    // was kept.
    auto listed = program.call("commands_get", json::object{{"folder", folder.string()}});
    ASSERT_TRUE(listed.ok) << listed.error.value_or("");
    EXPECT_EQ(write_json(*listed.ok), R"([{"name":"Hello","run":"sh hello.sh","on":true,"allowed":true}])");
}

}  // namespace
}  // namespace qv
