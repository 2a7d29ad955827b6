// Other apps' chats inside the real program: a Claude desktop chat in the
// test home listed, opened, linked and answered by the stand-in Claude Code
// resuming it, and a Codex chat answered in its own thread once the ChatGPT
// app let go of it.
#include "support/fake_rpc_agents.h"
#include "support/library_home.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;

// Found from this source file's own path, so the source tree must still be in place when the test
// runs.
const fs::path kFakeClaude = fs::path(__FILE__).parent_path() / "../fakes/claude";
// The session's cliSessionId and the transcript are both given this id; that is what ties the
// listed chat to its messages.
constexpr std::string_view kTranscript = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f";

// Each test gets a fresh home and data folder, fills them and env, and only then builds its own
// Program, which takes env in its constructor. Commands go straight through program.call, while
// questions go through the page's script, so start must come before ask.
class LibraryInProgram : public ::testing::Test {
protected:
    LibraryInProgram() {
        // copy_file neither makes folders nor overwrites, so the members built before this body
        // must have left .local/bin in place with no claude in it.
        fs::copy_file(kFakeClaude, home.path() / ".local/bin/claude");
        fs::create_directories(site);
    }
    void start(Program& program) {
        ASSERT_TRUE(program.connected());
        ASSERT_TRUE(program.page_ready()) << "the main page did not load";
    }
    // A failed command is recorded and gives null instead of ending the test; calling at() on that
    // null throws, so check is_object() first where a failure should stop cleanly.
    json::value ok(Program& program, const std::string& name, json::object args) {
        auto outcome = program.call(name, std::move(args));
        EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error.value_or("");
        return outcome.ok ? *outcome.ok : json::value();
    }
    // Answers with the result as JSON or else the error's text, so comparing with "{}" checks
    // success and shows the reason on failure.
    std::string ask(Program& program, const std::string& pane, const std::string& kind, const std::string& text) {
        json::object pick{{"kind", kind}, {"model", kind == "claude" ? "sonnet" : "gpt-6.1-sol"}};
        json::array messages{json::object{{"role", "user"}, {"text", text}, {"files", json::array{}}}};
        // Every argument is spliced in as JSON, which the script reads as a literal, so quotes or
        // line breaks in the text cannot break the call.
        auto end = program.eval("return await window.quorvane.ask(" + write_json(json::value(pane)) + ", " +
                                write_json(pick) + ", " + write_json(messages) + ", false, null, 'ask')");
        return end.ok ? write_json(*end.ok) : end.error.value_or("<none>");
    }

    // home stays declared first: fakes, library and site read its path while they are built.
    TempDir home, data;
    testing::FakeRpcAgents fakes{home.path(), true, false};
    testing::LibraryHome library{home.path()};
    fs::path site = home.path() / "site";
    std::vector<std::pair<std::string, std::string>> env{{"QUORVANE_TEST_WATCH_MS", "40"},
                                                         {"QUORVANE_TEST_CODEX_RETRY_MS", "100"}};
};

TEST_F(LibraryInProgram, a_desktop_chat_is_listed_opened_linked_and_answered_where_it_lives) {
    library.session("local_chat", {{"title", "Site work"}, {"cliSessionId", std::string(kTranscript)},
                                   {"cwd", site.string()}, {"lastActivityAt", 1'900'000'000'000}});
    const fs::path transcript = library.transcript(
        site.string(), std::string(kTranscript), testing::user_line("Fix the header") + testing::answer_line("Done"));
    testing::age_file(transcript, 60);
    Program program(home.path(), data.path(), env);
    start(program);

    auto listed = ok(program, "shelf", json::object{{"kind", "claude"}});
    ASSERT_TRUE(listed.is_object());
    EXPECT_EQ(write_json(listed.at("groups").at(0).at("chats")),
              R"([{"id":"local_chat","title":"Site work","at":1900000000000,"folder":")" + site.string() + R"("}])");
    auto opened = ok(program, "open_chat", json::object{{"kind", "claude"}, {"id", "local_chat"}, {"want", 40}});
    EXPECT_EQ(write_json(opened.at("messages")),
              R"([{"role":"user","text":"Fix the header","model":null},{"role":"assistant","text":"Done","model":"claude-x"}])");
    // ask names only the pane, so this link has to come first to lead p1's question to the desktop
    // chat.
    auto linked = ok(program, "resume_link", json::object{{"pane", "p1"}, {"kind", "claude"}, {"id", "local_chat"}});
    EXPECT_EQ(write_json(linked), R"({"live":true,"app":"claude"})");

    EXPECT_EQ(ask(program, "p1", "claude", "And the footer?"), "{}");
    EXPECT_NE(testing::read_text(transcript).find("And the footer?"), std::string::npos)
        << "the answer went into the desktop chat's own transcript";

    json::value stamp;
    // Asks up to 100 times, 50 ms apart, so about 5 seconds plus the calls; if mine never turns
    // true, the check below fails on the last stamp.
    for (int i = 0; i < 100; ++i) {
        stamp = ok(program, "chat_stamp", json::object{{"kind", "claude"}, {"id", "local_chat"}});
        if (stamp.is_object() && stamp.at("mine").as_bool()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(stamp.at("mine"), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ok(program, "chat_stamp", json::object{{"kind", "claude"}, {"id", "local_chat"}}).at("mine"), true)
        << "still this program's once its writing settled";
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the next stamp is asked for.
    std::ofstream(transcript, std::ios::app) << testing::user_line("typed in the app");
    EXPECT_EQ(ok(program, "chat_stamp", json::object{{"kind", "claude"}, {"id", "local_chat"}}).at("mine"), false);
}

TEST_F(LibraryInProgram, a_codex_chat_is_answered_in_its_own_thread_after_two_refusals) {
    const std::string thread = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e01";
    const fs::path rollout = home.path() / "rollout.jsonl";
    std::ofstream(rollout) << "{}\n";
    testing::age_file(rollout, 60);
    const fs::path stored = home.path() / "codex-library.json";
    std::ofstream(stored) << write_json(json::object{
        {"threads", json::array{json::object{{"id", thread}, {"path", rollout.string()}, {"cwd", site.string()},
                                             {"name", "Refactor"}, {"recencyAt", 5}}}},
        {"writers", json::object{{thread, 2}}}});
    // Must come before Program is built, since env is handed over there.
    env.emplace_back("FAKE_CODEX_LIBRARY", stored.string());
    Program program(home.path(), data.path(), env);
    start(program);

    auto listed = ok(program, "shelf", json::object{{"kind", "codex"}});
    EXPECT_EQ(listed.at("groups").at(0).at("chats").at(0).at("title"), "Refactor");
    EXPECT_EQ(write_json(ok(program, "resume_link", json::object{{"pane", "p2"}, {"kind", "codex"}, {"id", thread}})),
              R"({"live":true,"app":"codex"})");
    EXPECT_EQ(ask(program, "p2", "codex", "Go on"), "{}");
    // The library sets 2 for this thread under writers: two refused resumes and the one that
    // succeeds make 3.
    EXPECT_EQ(fakes.count("codex", "thread/resume"), 3u);
    // No new thread was started as a way round the refusals.
    EXPECT_EQ(fakes.count("codex", "thread/start"), 0u);
    // The rollout began as just "{}", so a turn in it can only have come from this answer.
    EXPECT_NE(testing::read_text(rollout).find("\"turn\""), std::string::npos);
    const std::string kept = testing::read_text(data.path() / "shelf.json");
    EXPECT_NE(kept.find("Refactor"), std::string::npos) << kept;
}

}  // namespace
}  // namespace qv
