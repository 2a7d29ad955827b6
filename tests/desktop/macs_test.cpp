// The user's other computers inside the real program: a Mac that is this
// machine's own sshd, reached with a key of the test's own through the
// user's ~/.ssh/config. Its Claude chats are fetched, listed and opened;
// a second fetch within the freshness window asks nothing of it; once it
// stops answering, the program says so in one sentence and, after a
// restart, still lists its chats as offline. A test run lists no Mac.
#include "support/library_home.h"
#include "support/program.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/test_desktop.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::Sshd;
using testing::TempDir;
using testing::TestDesktop;

constexpr std::string_view kMacFolder = "Library/Application Support/Claude";
constexpr std::string_view kSession = "local_5b0c6e8e-1f2a-4b3c-9d4e-6f7a8b9c0d1e";
constexpr std::string_view kTranscript = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f";
const std::string kChatId = "mac:mac-studio:" + std::string(kSession);

class MacsInProgram : public ::testing::Test {
protected:
    // The other computer's desktop app with one chat and its transcript,
    // and the ssh configuration that names it a Mac.
    static void lay_out(const Sshd& sshd) {
        const fs::path home = sshd.home();
        testing::write_bytes(home / ".ssh/config", sshd.host_block("mac-studio"));
        testing::write_bytes(
            home / kMacFolder / "claude-code-sessions/acct/org" / (std::string(kSession) + ".json"),
            write_json(json::object{{"sessionId", kSession},
                                    {"cliSessionId", kTranscript},
                                    {"title", "Studio work"},
                                    {"lastActivityAt", 1'900'000'000'000},
                                    {"model", "opus"}}));
        testing::write_bytes(home / ".claude/projects/-w" / (std::string(kTranscript) + ".jsonl"),
                             testing::user_line("Fix the header") + testing::answer_line("Done"));
    }

    static json::value ok(Program& program, const std::string& name, json::object args = {}) {
        auto outcome = program.call(name, std::move(args));
        EXPECT_TRUE(outcome.ok) << name << ": " << outcome.error.value_or("");
        return outcome.ok ? *outcome.ok : json::value();
    }

    // The chats of the Claude list, as the page gets them.
    static std::string listed_chats(Program& program) {
        auto listed = ok(program, "shelf", json::object{{"kind", "claude"}});
        if (!listed.is_object()) return "<none>";
        json::array chats;
        for (const auto& group : listed.at("groups").as_array())
            for (const auto& chat : group.at("chats").as_array()) chats.push_back(chat);
        return write_json(chats);
    }
};

TEST_F(MacsInProgram, a_mac_is_fetched_listed_opened_and_kept_for_when_it_sleeps) {
    QV_IN_OWN_MOUNT_NAMESPACE();
    TempDir root, data;
    Sshd sshd(root.path());
    ASSERT_EQ(sshd.error(), "");
    lay_out(sshd);
    TestDesktop desktop;
    const std::string chat = R"([{"id":")" + kChatId + R"(","title":"Studio work","at":1900000000000,"folder":null,)"
                                                       R"("mac":"Mac Studio","host":"mac-studio","offline":)";
    {
        Program program(sshd.home(), data.path(), desktop.env(), Program::Marker::None);
        ASSERT_TRUE(program.connected());
        ASSERT_TRUE(program.page_ready()) << "the main page did not load";

        EXPECT_EQ(write_json(ok(program, "macs")), R"([{"id":"mac-studio","name":"Mac Studio"}])");
        EXPECT_EQ(write_json(ok(program, "mac_shelf", json::object{{"host", "mac-studio"}})),
                  R"({"online":true,"error":null})");
        EXPECT_EQ(listed_chats(program), chat + "false}]");

        auto opened = ok(program, "open_chat", json::object{{"kind", "claude"}, {"id", kChatId}, {"want", 40}});
        ASSERT_TRUE(opened.is_object());
        EXPECT_EQ(write_json(opened),
                  R"({"messages":[{"role":"user","text":"Fix the header","model":null},)"
                  R"({"role":"assistant","text":"Done","model":"claude-x"}],"more":false,"model":"opus","level":null})");

        const std::size_t logins = sshd.logins();
        EXPECT_EQ(write_json(ok(program, "mac_shelf", json::object{{"host", "mac-studio"}})),
                  R"({"online":true,"error":null})");
        EXPECT_EQ(sshd.logins(), logins) << "a second fetch within the window logged in again";
    }

    sshd.stop();
    {
        Program program(sshd.home(), data.path(), desktop.env(), Program::Marker::None);
        ASSERT_TRUE(program.connected());
        ASSERT_TRUE(program.page_ready()) << "the main page did not load";
        EXPECT_EQ(listed_chats(program), chat + "true}]") << "the cache of the last run";
        EXPECT_EQ(write_json(ok(program, "mac_shelf", json::object{{"host", "mac-studio"}})),
                  R"({"online":false,"error":"Your Mac Studio is on, but Remote Login is off on it."})");
        EXPECT_EQ(listed_chats(program), chat + "true}]");
        auto opened = program.call("open_chat", json::object{{"kind", "claude"}, {"id", kChatId}, {"want", 40}});
        EXPECT_EQ(opened.error.value_or(""), "Your Mac Studio is on, but Remote Login is off on it.");
        EXPECT_NE(testing::read_text(data.path() / "macs-cache.json").find(kSession), std::string::npos)
            << "a failed fetch dropped the Mac's chats from the file";

        // A failed fetch is never fresh: the next one asks the Mac again.
        ASSERT_EQ(sshd.start(), "");
        EXPECT_EQ(write_json(ok(program, "mac_shelf", json::object{{"host", "mac-studio"}})),
                  R"({"online":true,"error":null})");
        EXPECT_EQ(listed_chats(program), chat + "false}]");
    }

    // A test run lists no Mac and starts no ssh, though the Mac is on.
    const std::size_t logins = sshd.logins();
    Program program(sshd.home(), data.path(), desktop.env());
    ASSERT_TRUE(program.connected());
    EXPECT_EQ(write_json(ok(program, "macs")), "[]");
    auto fetched = program.call("mac_shelf", json::object{{"host", "mac-studio"}});
    EXPECT_EQ(fetched.error.value_or(""), "Quorvane does not know that computer");
    auto opened = program.call("open_chat", json::object{{"kind", "claude"}, {"id", kChatId}, {"want", 40}});
    EXPECT_EQ(opened.error.value_or(""), "Quorvane does not know that computer");
    EXPECT_EQ(sshd.logins(), logins);
}

}  // namespace
}  // namespace qv
