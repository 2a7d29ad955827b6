// The chat library against the real Codex app server of the test peers,
// offline, with one stored chat in its home: listed, opened, linked, stamped
// and resumed with our own requests.
#include "agents/rpc_sessions.h"
#include "library/open_chat.h"
#include "library/resume_links.h"
#include "library/shelf.h"
#include "support/bare_engines.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::run_task;

// Both the node start of the real Codex and its answer have to fit in this limit, which each
// request below is given anew.
constexpr auto kLimit = std::chrono::seconds(60);
// The same id stands in the rollout's file name, in its session_meta line and in the requests, and
// the three must agree for Codex to find the chat.
constexpr std::string_view kThread = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f";

TEST(RealCodexLibrary, lists_opens_links_stamps_and_resumes_a_stored_chat_offline) {
    // Built from this source file's own place, so it leads to tests/peers and the test needs the
    // source tree at run time.
    const fs::path codex = fs::path(__FILE__).parent_path() / "../../peers/node_modules/@openai/codex/bin/codex.js";
    ASSERT_TRUE(fs::exists(codex)) << "The npm test peers are not installed: run scripts/install-test-peers";
    testing::BareEngines bare(false);
    const fs::path home = bare.claude_home.home.path();
    // The chat is stored under the test home's .codex, so a CODEX_HOME left over from the
    // developer's shell would send Codex to another folder.
    testing::ScopedEnv profile("USERPROFILE", nullptr);
    testing::ScopedEnv codex_home("CODEX_HOME", nullptr);
    // The canonical path is absolute, as a relative link target would be looked up from
    // .local/bin. create_symlink makes no folders, so .local/bin has to exist by now.
    fs::create_symlink(fs::canonical(codex), home / ".local/bin/codex");
    // Nothing below needs OpenAI's servers, nor the session bus, where Codex
    // would wake the keyring that the other tests of this session share.
    testing::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus");

    const fs::path work = home / "work";
    fs::create_directories(work);
    // Codex keeps its sessions in year, month and day folders, and the date here matches the one
    // in the file name and in the lines.
    const fs::path day = home / ".codex/sessions/2031/01/06";
    fs::create_directories(day);
    const fs::path rollout = day / ("rollout-2031-01-06T09-00-00-" + std::string(kThread) + ".jsonl");
    {
        // The block closes the stream, so the whole rollout is on disk before Codex reads it and
        // before its size is compared.
        const std::string id(kThread);
        std::ofstream out(rollout);
        // Each message is stored twice, as a response_item and as an event_msg, yet the opened
        // chat must show it once.
        out << R"({"timestamp":"2031-01-06T09:00:00.000Z","type":"session_meta","payload":{"id":")" << id
            << R"(","timestamp":"2031-01-06T09:00:00.000Z","cwd":")" << work.string()
            << R"(","originator":"codex_cli_rs","cli_version":"0.169.0","source":"cli","model_provider":"openai"}})" "\n"
            << R"({"timestamp":"2031-01-06T09:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"What is two and two?"}]}})" "\n"
            << R"({"timestamp":"2031-01-06T09:00:01.000Z","type":"event_msg","payload":{"type":"user_message","message":"What is two and two?","images":[]}})" "\n"
            << R"({"timestamp":"2031-01-06T09:00:02.000Z","type":"event_msg","payload":{"type":"agent_message","message":"Four."}})" "\n"
            << R"({"timestamp":"2031-01-06T09:00:02.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Four."}]}})" "\n";
    }

    // The result has two layers: the outer one is empty when the task gave no result at all, the
    // inner one holds the request's own error. The message reads the error only when the outer
    // layer is there.
    auto listed = run_task(bare.runtime, list_app_chats(bare.engines, "codex"), kLimit);
    ASSERT_TRUE(listed && *listed) << (listed && !*listed ? listed->error() : "");
    const auto& groups = (*listed)->at("groups").as_array();
    ASSERT_EQ(groups.size(), 1u) << write_json(**listed);
    EXPECT_EQ(groups[0].at("id"), "chats");
    const auto& chat = groups[0].at("chats").at(0);
    EXPECT_EQ(chat.at("id").as_string(), kThread);
    // No title is stored in the rollout, so the first user message serves as one.
    EXPECT_EQ(chat.at("title"), "What is two and two?");
    EXPECT_EQ(chat.at("folder").as_string(), work.string());
    EXPECT_GT(chat.at("at").as_int64(), 0);

    // Ten is more than the two stored messages, hence "more" is false. The model is null because
    // no line of the rollout names one.
    auto opened = run_task(bare.runtime, read_app_chat(bare.engines, "codex", std::string(kThread), 10), kLimit);
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error() : "");
    EXPECT_EQ(write_json(**opened), R"({"messages":[{"role":"user","text":"What is two and two?","model":null},)"
                                    R"({"role":"assistant","text":"Four.","model":null}],"more":false})");

    auto linked = run_task(bare.runtime, check_resume_link(bare.engines, "real-pane", "codex", std::string(kThread)), kLimit);
    ASSERT_TRUE(linked);
    EXPECT_EQ(write_json(*linked), R"({"live":true,"app":"codex"})");
    // Asked before the resume below, while this program has not yet written to the chat, so "mine"
    // has to be false.
    auto stamp = run_task(bare.runtime, app_chat_stamp(bare.engines, "codex", std::string(kThread)), kLimit);
    ASSERT_TRUE(stamp && *stamp) << (stamp && !*stamp ? stamp->error() : "");
    EXPECT_EQ((*stamp)->at("size").as_uint64(), fs::file_size(rollout));
    EXPECT_EQ((*stamp)->at("mine"), false);

    RpcChatRequest resume{.pane = "real-pane", .engine = RpcEngine::Codex, .resume_thread = std::string(kThread)};
    auto resumed = run_task(bare.runtime, start_rpc_chat(bare.engines, std::move(resume)), kLimit);
    ASSERT_TRUE(resumed && *resumed) << (resumed && !*resumed ? resumed->error() : "");
    // The same id as the stored one shows that the old thread goes on and no new one was begun.
    EXPECT_EQ((*resumed)->session->id, kThread);
    stop_rpc_agent(*(*resumed)->agent);

    // A well-formed id that differs from kThread only in its second group, so it fails when Codex
    // looks it up and not on its form.
    auto unknown = run_task(bare.runtime, check_resume_link(bare.engines, "real-pane-2", "codex",
                                                            "0190f0e1-0000-7b3d-8e4f-5a6b7c8d9e0f"), kLimit);
    EXPECT_EQ(unknown->at("why"), "Copy: ChatGPT could not be continued (ChatGPT could not find this chat).");
}

}  // namespace
}  // namespace qv
