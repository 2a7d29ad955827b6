// Chats answered inside the real program by the stand-in Claude Code
// program in the test home.
#include "support/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;

// The path is built from this source file's own place, so the working directory of the test run
// does not choose the program: parent_path() drops the file name and ".." climbs from
// tests/desktop to tests, which leads to tests/fakes/claude.
const fs::path kFakeClaude = fs::path(__FILE__).parent_path() / "../fakes/claude";

// Asks the page up to 200 times with 50 ms between, so about ten seconds plus the time of the
// evals. Scripts that call window.quorvane must come after this, because they throw while it is
// undefined. FAIL leaves just this function; the calling test goes on to its next line.
void wait_for_page(Program& program) {
    for (int i = 0; i < 200; ++i) {
        auto ready = program.eval("return !!window.quorvane");
        if (ready.ok && ready.ok->is_bool() && ready.ok->as_bool()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the main page did not load";
}

// The process id of the stand-in child that read a line holding `text`; 0 when none did in time.
pid_t child_that_read(const fs::path& record, std::string_view text) {
    // 400 rounds of 25 ms give the child about ten seconds to start and read its message.
    for (int i = 0; i < 400; ++i) {
        // The record is opened afresh and read from its first line in each round, so lines added
        // since the last look are found.
        std::ifstream file(record);
        for (std::string line; std::getline(file, line);) {
            auto value = parse_json(line);
            // A last line that is still being written does not parse; it is passed over here and
            // read whole in a later round. Records without "input" are skipped too, even if they
            // hold the text.
            if (!value || !value->is_object() || !value->as_object().contains("input")) continue;
            // The search runs over the raw JSON line, so `text` must look the same once escaped.
            // "scenario:hang" does; a text with a quote or a line break in it would not match.
            if (line.find(text) != std::string::npos)
                return static_cast<pid_t>(value->at("pid").to_number<std::int64_t>());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Callers must check for 0 before they signal the result: kill with process id 0 addresses the
    // caller's own process group.
    return 0;
}

class AnswerInProgram : public ::testing::Test {
protected:
    AnswerInProgram() {
        fs::create_directories(home.path() / ".local/bin");
        fs::copy_file(kFakeClaude, home.path() / ".local/bin/claude");
    }

    // Builds a bare call with no await and no semicolon, so that a test can put "return await "
    // before it or store its promise in window.pending. The pane, pick and messages go through
    // write_json, which makes them valid script literals whatever quotes the text holds.
    std::string ask_script(const std::string& pane, const std::string& text) {
        json::array messages{json::object{{"role", "user"}, {"text", text}, {"files", json::array{}}}};
        json::object pick{{"kind", "claude"}, {"model", "claude-sonnet-4-6"}};
        return "window.quorvane.ask(" + write_json(json::value(pane)) + ", " + write_json(pick) + ", " +
               write_json(messages) + ", false, null, 'ask')";
    }

    TempDir home, data;
    // Must stay below `home`: members are initialised in the order they are declared, and this
    // path is made from home.path().
    fs::path record = home.path() / "record.jsonl";
};

TEST_F(AnswerInProgram, a_page_asks_hears_the_news_and_gets_the_end_record) {
    Program program(home.path(), data.path(), {{"FAKE_CLAUDE_RECORD", record.string()}});
    ASSERT_TRUE(program.connected());
    wait_for_page(program);

    auto end = program.eval("return await " + ask_script("p1", "hi"));
    ASSERT_TRUE(end.ok) << end.error.value_or("");
    EXPECT_EQ(write_json(*end.ok), "{}");

    std::string text;
    // The awaited ask has ended by now, so the news is read from events already received or about
    // to come. The loop stops at the first 500 ms without news, and the filter leaves the end
    // event out of the joined text.
    while (auto news = program.wait_event(
               [](const auto& e) { return e.event == "reply" && e.payload.as_object().contains("news"); },
               std::chrono::milliseconds(500))) {
        EXPECT_EQ(news->payload.at("pane"), "p1");
        if (auto* piece = news->payload.at("news").as_object().if_contains("text")) text += piece->as_string();
    }
    EXPECT_EQ(text, "Hello");
}

TEST_F(AnswerInProgram, stop_during_an_answer_ends_it_with_stopped_and_ends_its_child) {
    Program program(home.path(), data.path(), {{"FAKE_CLAUDE_RECORD", record.string()}});
    ASSERT_TRUE(program.connected());
    wait_for_page(program);

    // The promise is parked on the window and the script returns 1 at once. Awaiting it here would
    // hold the test in this eval, and the stop below would never be sent.
    ASSERT_TRUE(program.eval("window.pending = " + ask_script("p2", "scenario:hang") + "; return 1").ok);
    // Waiting until the child has read the message makes sure that the stop meets a running
    // answer, and yields the process id to watch afterwards.
    const pid_t pid = child_that_read(record, "scenario:hang");
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(program.eval("await window.quorvane.stop('p2'); return 1").ok);
    auto end = program.eval("return await window.pending");
    ASSERT_TRUE(end.ok) << end.error.value_or("");
    EXPECT_EQ(write_json(*end.ok), R"({"error":"Stopped"})");
    // Signal 0 delivers nothing and just tests that the process exists. A child that has exited
    // but is not yet reaped still counts as existing, so the check is repeated for up to five
    // seconds.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone) << "the stopped chat's child is still running";
}

// A file that cannot be opened reads as an empty string, which lets the wait for chats.json below
// start before that file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each level is tested before it is entered, since this runs on replies of other kinds too, such
// as text news and end records, where at() would throw for a missing key.
bool has_change_state(const Program::Event& e, std::string_view state) {
    if (e.event != "reply") return false;
    const auto* news = e.payload.as_object().if_contains("news");
    if (!news || !news->is_object()) return false;
    const auto* change = news->as_object().if_contains("change");
    return change && change->is_object() && change->as_object().contains("state") &&
           change->at("state").is_string() && change->at("state").as_string() == state;
}

TEST_F(AnswerInProgram, an_allowed_change_is_written_undone_and_the_answer_is_kept) {
    const fs::path folder = home.path() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "old line\n";
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});

    Program program(home.path(), data.path(), {{"FAKE_CLAUDE_RECORD", record.string()}});
    ASSERT_TRUE(program.connected());
    wait_for_page(program);

    // The user's own steps: a chat in the folder on Claude, a message, Send.
    const std::string edit = R"({"path":"notes.txt","old_text":"old","new_text":"new"})";
    // The edit's JSON is percent-encoded to travel as one piece of the scenario text. Setting a
    // value from a script fires no event, so the input event is sent by hand before the click. The
    // pane id is returned because the page chose it, and later checks compare against it.
    const std::string script = "const v = all()[0]; v.chat.folder = " + write_json(json::value(folder.string())) +
                               "; paneOf(v.chat).pick = {kind: 'claude', model: 'claude-sonnet-4-6', fast: false};"
                               " v.text.value = 'scenario:edit:' + encodeURIComponent(" +
                               write_json(json::value(edit)) +
                               "); v.text.dispatchEvent(new Event('input')); v.go.click(); return paneOf(v.chat).id";
    // The script takes all()[0], so both the function and a first chat must exist before it runs;
    // window.quorvane alone does not show that.
    for (int i = 0; i < 200; ++i) {
        auto shown = program.eval("return typeof all === 'function' && all().length > 0");
        if (shown.ok && shown.ok->is_bool() && shown.ok->as_bool()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto sent = program.eval(script);
    ASSERT_TRUE(sent.ok) << sent.error.value_or("");
    const std::string pane(sent.ok->as_string());

    auto waiting = program.wait_event([](const auto& e) { return has_change_state(e, "waiting"); });
    ASSERT_TRUE(waiting) << "no change card waited for the user; the stand-in recorded:\n" << read_file(record);
    EXPECT_EQ(waiting->payload.at("pane").as_string(), pane);
    const std::string id(waiting->payload.at("news").at("change").at("id").as_string());
    auto card = program.call("waiting_card", json::object{{"id", id}});
    ASSERT_TRUE(card.ok);
    EXPECT_EQ(card.ok->at("id").as_string(), id);
    // The card is waiting and no answer has been given, so the file must still hold its old text.
    EXPECT_EQ(read_file(folder / "notes.txt"), "old line\n");

    ASSERT_TRUE(program.call("decide", json::object{{"id", id}, {"answer", "yes"}}).ok);
    // The end is matched by pane as well as by kind, so another chat's end could not pass for this
    // one.
    auto end = program.wait_event([&](const auto& e) {
        return e.event == "reply" && e.payload.as_object().contains("end") && e.payload.at("pane").as_string() == pane;
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(write_json(end->payload.at("end")), "{}");
    EXPECT_EQ(read_file(folder / "notes.txt"), "new line\n");
    // The same call that returned the card while it waited gives null once the change is decided.
    auto kept = program.call("waiting_card", json::object{{"id", id}});
    ASSERT_TRUE(kept.ok);
    EXPECT_TRUE(kept.ok->is_null());

    // The undo uses the change's own id, after the answer has already ended.
    ASSERT_TRUE(program.call("undo", json::object{{"id", id}}).ok);
    EXPECT_EQ(read_file(folder / "notes.txt"), "old line\n");

    // The window saves the chat with its answer.
    bool saved = false;
    // The page saves in its own time, so the file is read again for up to ten seconds.
    for (int i = 0; i < 200 && !saved; ++i) {
        saved = read_file(data.path() / "chats.json").find("Edited: ") != std::string::npos;
        if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(saved) << "the saved chats do not hold the answer";
}

}  // namespace
}  // namespace qv
