// The side calls inside the real program: a picture that Claude Code asks
// for is drawn by the stand-in agy after the stand-in Codex gave none, and in
// "auto" approval the stand-in reviewer lets a change through.
#include "support/fake_rpc_agents.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::ScopedEnv;
using testing::TempDir;

class SideCallsInProgram : public ::testing::Test {
protected:
    SideCallsInProgram() { testing::install_fake_claude(home.path()); }

    void start(Program& program) {
        ASSERT_TRUE(program.connected());
        // At most 200 tries with 50 ms between them: about 10 seconds of sleep, plus the time of
        // the calls.
        for (int i = 0; i < 200; ++i) {
            // typeof keeps the script from throwing while all is not defined yet, and !! turns
            // askIn into the boolean that the check below needs.
            auto shown = program.eval("return typeof all === 'function' && all().length > 0 && !!window.askIn");
            if (shown.ok && shown.ok->is_bool() && shown.ok->as_bool()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the main page did not load";
    }
    // Types the text into the first view's box on Claude and presses Send; the pane id.
    std::string send(Program& program, const std::string& text, const std::string& setup = "") {
        // setup runs once v is bound and before the click, so it can change the chat that is about
        // to send. write_json makes the text a quoted literal, so quotes and line breaks in it
        // stay data. Setting a value by script fires no input event, hence the one sent by hand.
        auto sent = program.eval("const v = all()[0]; " + setup +
                                 " paneOf(v.chat).pick = {kind: 'claude', model: 'sonnet', fast: false};"
                                 " v.text.value = " + write_json(json::value(text)) +
                                 "; v.text.dispatchEvent(new Event('input')); v.go.click(); return paneOf(v.chat).id");
        // A failed script is reported here without ending the test, and the caller gets an empty
        // pane id.
        EXPECT_TRUE(sent.ok) << sent.error.value_or("");
        return sent.ok ? std::string(sent.ok->as_string()) : std::string();
    }
    std::optional<Program::Event> end_of(Program& program, const std::string& pane) {
        return program.wait_event([&](const auto& e) {
            // The check for "end" comes first, so the pane is read only from closing replies;
            // endings of other panes are passed over.
            return e.event == "reply" && e.payload.as_object().contains("end") && e.payload.at("pane").as_string() == pane;
        });
    }

    TempDir home, data;
    testing::FakeRpcAgents fakes{home.path()};
};

TEST_F(SideCallsInProgram, a_picture_codex_does_not_make_comes_from_agy_and_shows_in_the_answer) {
    ScopedEnv agy("FAKE_AGY_PICTURE", "picture");
    ScopedEnv pause("QUORVANE_TEST_PICTURE_PAUSE_MS", "60");
    Program program(home.path(), data.path());
    start(program);
    // The scenario's argument travels percent-encoded: %20 arrives as a space, giving the name "A
    // red square" checked below.
    const std::string pane = send(program, "scenario:picture:" + std::string("A%20red%20square"));

    auto made = program.wait_event([&](const auto& e) {
        return e.event == "reply" && e.payload.as_object().contains("news") &&
               e.payload.at("news").as_object().contains("made");
    });
    ASSERT_TRUE(made) << "no picture was made";
    const std::string path(made->payload.at("news").at("made").at("path").as_string());
    EXPECT_EQ(fs::path(path).parent_path(), data.path() / "pictures");
    EXPECT_EQ(made->payload.at("news").at("made").at("name"), "A red square");
    auto end = end_of(program, pane);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->payload.at("end").as_object().if_contains("error"), nullptr) << write_json(end->payload);
    // Exact counts: a second request to either agent would fail the test as well as a missing one.
    EXPECT_EQ(fakes.count("codex", "turn/start"), 1u) << "Codex was asked first";
    EXPECT_EQ(fakes.count("agy", "session/prompt"), 1u);

    // The answer shows the stored picture, fetched from the backend.
    bool shown = false;
    for (int i = 0; i < 200 && !shown; ++i) {
        // An image that has not been decoded has a naturalWidth of 0, so a width of 1 proves that
        // the picture's data arrived, which the missing loading class alone would not.
        auto looked = program.eval(
            "const t = document.querySelector('.msg.ai .made .thumb.big');"
            " return !!t && !t.classList.contains('loading') && t.querySelector('img').naturalWidth === 1");
        shown = looked.ok && looked.ok->is_bool() && looked.ok->as_bool();
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(shown) << "the answer does not show the picture";
}

TEST_F(SideCallsInProgram, in_auto_a_change_the_reviewer_allows_is_written_without_the_user) {
    ScopedEnv review("FAKE_CLAUDE_REVIEW", "allow");
    const fs::path folder = home.path() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "old line\n";
    // Written before the program starts, so the folder is already listed when it comes up.
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});
    Program program(home.path(), data.path());
    start(program);
    const std::string edit = R"({"path":"notes.txt","old_text":"old","new_text":"new"})";
    std::string encoded;
    // Everything but letters and digits is percent-encoded: a quote, 0x22, becomes %22 and the
    // underscore in old_text, 0x5F, becomes %5F. The unsigned type keeps isalnum defined and both
    // hex indexes within 0 to 15 for bytes above 127.
    for (unsigned char c : edit) {
        static const char* hex = "0123456789ABCDEF";
        if (std::isalnum(c)) encoded += static_cast<char>(c);
        else encoded += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    const std::string pane = send(program, "scenario:edit:" + encoded,
                                  "v.chat.folder = " + write_json(json::value(folder.string())) + "; v.chat.approve = 'auto';");

    auto done = program.wait_event([&](const auto& e) {
        if (e.event != "reply" || !e.payload.as_object().contains("news")) return false;
        const auto* card = e.payload.at("news").as_object().if_contains("change");
        // Checked on every change card seen on the way, so a card that waits fails the test even
        // if it is done later.
        EXPECT_FALSE(card && card->at("state") == "waiting") << "the card waited for the user";
        return card && card->at("state") == "done";
    });
    ASSERT_TRUE(done) << "the change was not written";
    EXPECT_NE(done->payload.at("news").at("change").at("who").as_string().find("Approved for you"), std::string::npos)
        << write_json(done->payload);
    auto end = end_of(program, pane);
    ASSERT_TRUE(end);
    // Stricter than looking for an error: any member at all in the end would fail.
    EXPECT_EQ(write_json(end->payload.at("end")), "{}");
    std::ifstream written(folder / "notes.txt");
    std::string line;
    std::getline(written, line);
    EXPECT_EQ(line, "new line");
}

}  // namespace
}  // namespace qv
