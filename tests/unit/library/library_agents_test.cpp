// The library's requests to the stand-in Codex app server and agy: listing
// projects and paged threads, opening a thread's turns and a replayed ACP
// session, the chats' folders, and the answers for kinds and ids that do
// not exist.
#include "library/library_texts.h"
#include "library/open_chat.h"
#include "library/shelf.h"
#include "support/bare_engines.h"
#include "support/fake_rpc_agents.h"
#include "support/library_home.h"
#include "support/parsed.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::parsed;
using testing::run_task;

// Stores threads, turns or sessions for a fake agent, runs one list, open or folder task on the
// fixture's runtime, and compares the answer with expected JSON or text. Several checks then read
// back the requests the fake recorded, so paging, cursors and normalised ids are tested as well as
// the result. A task gives two layers, run_task's own result and inside it the value or an error
// text, so both are tested before a value is read. Recorded requests add up within a test, so a
// later count includes earlier calls.
constexpr std::string_view kThread = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f";

// Recency is in seconds and fills both times; the first test reads 2'000'000'000 back as
// 2'000'000'000'000 milliseconds. The title uses only the first four characters of the id, so ids
// that start alike share a title.
json::object thread(std::string id, std::string cwd, std::int64_t recency, std::string project = "") {
    json::object t{{"id", id}, {"cwd", cwd}, {"name", "Chat " + id.substr(0, 4)}, {"recencyAt", recency},
                   {"updatedAt", recency}, {"ephemeral", false}, {"source", "cli"}};
    // A thread without a project carries JSON null here, not an empty string.
    t["projectId"] = project.empty() ? json::value(nullptr) : json::value(project);
    return t;
}

// The picture follows the text within one item, and an opened chat is expected to show it as
// [Picture] after a blank line.
json::object user_item(std::string text) {
    return json::object{{"type", "userMessage"}, {"id", "u"},
                        {"content", json::array{json::object{{"type", "text"}, {"text", text}},
                                                json::object{{"type", "localImage"}, {"path", "/p.png"}}}}};
}
json::object agent_item(std::string text) {
    return json::object{{"type", "agentMessage"}, {"id", "a"}, {"text", text}};
}

// Members are built in the order declared: the later ones take paths below the home that bare
// owns, and library_env needs library_file's text. The variable is set before a test body starts,
// but the file exists only once the test calls store().
class LibraryAgents : public ::testing::Test {
protected:
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the next request. Opening it truncates, so a second call replaces the stored
    // data.
    void store(const json::object& stored) { std::ofstream(library_file) << write_json(stored); }

    testing::BareEngines bare;
    testing::FakeRpcAgents fakes{bare.claude_home.home.path()};
    testing::LibraryHome library{bare.claude_home.home.path()};
    fs::path library_file = bare.claude_home.home.path() / "codex-library.json";
    testing::ScopedEnv library_env{"FAKE_CODEX_LIBRARY", library_file.c_str()};
};

TEST_F(LibraryAgents, codex_threads_are_paged_and_placed_and_the_loose_ones_come_last) {
    json::array threads;
    // Twenty threads more than five pages of a hundred can hold, so the last twenty must stay out
    // of the answer.
    for (int i = 0; i < 520; ++i) {
        // The fixed part has 24 characters, the number is padded to 12, and the terminator takes
        // the last byte.
        char id[37];
        std::snprintf(id, sizeof id, "0190f0e1-0000-7000-8000-%012d", i);
        // Odd threads lie in the Site project's root and even ones outside it. Thread 0 is in
        // /w/other but names p1, so it can be placed only by its project id.
        threads.push_back(thread(id, i % 2 ? "/w/site" : "/w/other", 2'000'000'000 - i, i == 0 ? "p1" : ""));
    }
    store(json::object{{"projects", parsed(R"([{"id":"p1","name":"Site","roots":[{"path":"/w/site"}]},
                                              {"id":"p2","name":"Idle","roots":[]}])")},
                       {"threads", std::move(threads)}});
    auto listed = run_task(bare.runtime, list_app_chats(bare.engines, "codex"));
    ASSERT_TRUE(listed && *listed) << (listed && !*listed ? listed->error() : "");
    const auto& groups = (*listed)->at("groups").as_array();
    // Two projects plus one group for the loose threads; Idle keeps its group although it has no
    // chats.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].at("name"), "Site");
    EXPECT_EQ(groups[1].at("name"), "Idle");
    EXPECT_TRUE(groups[1].at("chats").as_array().empty());
    EXPECT_FALSE(groups[0].as_object().contains("roots"));
    EXPECT_EQ(write_json(groups[2].at("id")), R"("chats")");
    const std::size_t placed = groups[0].at("chats").as_array().size();
    EXPECT_EQ(placed + groups[2].at("chats").as_array().size(), 500u) << "five pages of a hundred at most";
    EXPECT_EQ(groups[0].at("chats").at(0).at("at"), 2'000'000'000'000) << "by project id, in the server's order";
    // Of threads 0 to 499, the 250 odd ones match the root and thread 0 matches by id, which makes
    // 251 and leaves 249 loose.
    EXPECT_EQ(placed, 251u);

    auto pages = fakes.requests("codex", "thread/list");
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(write_json(pages[0].at("params")),
              R"({"sourceKinds":["cli","vscode","appServer"],"archived":false,"limit":100,"sortKey":"recency_at",)"
              R"("useStateDbOnly":true,"cursor":null})");
    EXPECT_EQ(pages[1].at("params").at("cursor"), "100");
    EXPECT_EQ(write_json(fakes.requests("codex", "project/list").at(0).at("params")), R"({"limit":100})");
}

TEST_F(LibraryAgents, a_codex_chat_opens_from_its_newest_turns) {
    json::array turns;
    // Each turn should yield two messages: the text after the request heading, and its two agent
    // items joined by a blank line. The number in the texts shows which turn came back.
    for (int i = 0; i < 60; ++i)
        turns.push_back(json::object{{"id", "t" + std::to_string(i)}, {"status", "completed"},
                                     {"items", json::array{user_item("Context\n## My request for Codex:\nAsk " +
                                                                     std::to_string(i)),
                                                           agent_item("Part one"), agent_item("Answer " + std::to_string(i))}}});
    store(json::object{{"threads", json::array{thread(std::string(kThread), "/w", 1)}},
                       {"turns", json::object{{std::string(kThread), std::move(turns)}}}});
    // Three messages are wanted but two are expected: the third would be turn 58's answer without
    // its question, so the page starts at turn 59's question.
    auto opened = run_task(bare.runtime, read_app_chat(bare.engines, "codex", std::string(kThread), 3));
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error() : "");
    EXPECT_EQ(write_json(**opened),
              R"({"messages":[{"role":"user","text":"Ask 59\n\n[Picture]","model":null},)"
              R"({"role":"assistant","text":"Part one\n\nAnswer 59","model":null}],"more":true})");
    auto asked = fakes.requests("codex", "thread/turns/list");
    ASSERT_EQ(asked.size(), 1u) << "fifty turns are more than twice three messages";
    EXPECT_EQ(write_json(asked[0].at("params")),
              std::string(R"({"threadId":")") + std::string(kThread) +
                  R"(","limit":50,"sortDirection":"desc","itemsView":"summary","cursor":null})");

    // This asks for more messages than exist, so every turn is read: pages of 50 and 10 turns give
    // 120 messages and nothing more to load.
    auto all = run_task(bare.runtime, read_app_chat(bare.engines, "codex", std::string(kThread), 500));
    ASSERT_TRUE(all && *all);
    EXPECT_EQ((*all)->at("messages").as_array().size(), 120u);
    EXPECT_EQ((*all)->at("more"), false);
    // One request from the first opening plus two from this one.
    EXPECT_EQ(fakes.count("codex", "thread/turns/list"), 3u);
}

TEST_F(LibraryAgents, gemini_lists_stored_sessions_and_replays_one_with_words_split_across_chunks) {
    // Puts the second session's folder, /tmp/scratch, under the temporary folder; the expected
    // list leaves that session out.
    testing::ScopedEnv tmp("TMPDIR", "/tmp");
    // Chunks of one role are joined with nothing between them, so "Old ques" and "tion" give "Old
    // question".
    testing::ScopedEnv history("FAKE_AGY_HISTORY", R"({"0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e01":
      [["user","Old ques"],["user","tion"],["agent","Old an"],["agent","swer"]]})");
    testing::ScopedEnv sessions("FAKE_AGY_SESSIONS", R"([
      {"sessionId":"0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e01","cwd":"/w/site","title":"Poems","updatedAt":"2031-01-06T09:00:00Z"},
      {"sessionId":"0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e02","cwd":"/tmp/scratch","title":"Gone"}])");
    auto listed = run_task(bare.runtime, list_app_chats(bare.engines, "gemini"));
    ASSERT_TRUE(listed && *listed) << (listed && !*listed ? listed->error() : "");
    // The group id is the folder without its leading slash and with a backslash between its parts,
    // doubled here by JSON. 2031-01-06T09:00:00Z becomes 1925456400000 milliseconds.
    EXPECT_EQ(write_json((*listed)->at("groups")),
              R"([{"id":"w\\site","name":"site","closed":false,"chats":[{"id":"0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e01",)"
              R"("title":"Poems","at":1925456400000,"folder":"/w/site"}]}])");
    EXPECT_EQ(write_json(fakes.requests("agy", "session/list").at(0).at("params")), "{}");

    // The braces and capitals must be gone by the time the id reaches the agent, which the
    // sessionId check below shows.
    auto opened = run_task(bare.runtime, read_app_chat(bare.engines, "gemini", "{0190F0E1-7C2A-7B3D-8E4F-5A6B7C8D9E01}", 40));
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error() : "");
    EXPECT_EQ(write_json((*opened)->at("messages")),
              R"([{"role":"user","text":"Old question","model":null},{"role":"assistant","text":"Old answer","model":null}])");
    auto load = fakes.requests("agy", "session/load").at(0).at("params");
    EXPECT_EQ(load.at("sessionId"), "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e01");
    // The replay is loaded with a folder of this name as its cwd, not with the session's own
    // /w/site.
    EXPECT_EQ(fs::path(std::string(load.at("cwd").as_string())).filename(), "quorvane-chat");
    EXPECT_EQ(write_json(load.at("mcpServers")), "[]");

    // The id has the right form but no stored history. The task itself completes, and the error
    // sits inside its result.
    auto missing = run_task(bare.runtime, read_app_chat(bare.engines, "gemini", "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e09", 40));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing) << "a session the agent cannot load gives its error";
}

TEST_F(LibraryAgents, unknown_kinds_ids_and_folders_say_so) {
    // The first three rows fail on the kind or on the form of the id. The claude rows differ by
    // prefix: a plain local_ id belongs to this computer's desktop chats, of which this test
    // stores none, while a mac: id names a computer that has to be known first.
    struct Case {
        const char* kind;
        const char* id;
        std::string_view error;
    } cases[] = {
        {"notes", "x", kNoSuchAppText},
        {"codex", "not-a-uuid", kChatGoneText},
        {"gemini", "../etc", kChatGoneText},
        {"claude", "local_x", kNoDesktopChatsText},
        {"claude", "mac:studio:local_0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f", kUnknownComputerText},
    };
    for (const auto& c : cases) {
        auto opened = run_task(bare.runtime, read_app_chat(bare.engines, c.kind, c.id, 10));
        ASSERT_TRUE(opened);
        ASSERT_FALSE(*opened) << c.kind << " " << c.id;
        EXPECT_EQ(opened->error(), c.error) << c.kind << " " << c.id;
    }
    EXPECT_EQ(fakes.starts("codex").size(), 0u) << "a bad id starts no agent";
    auto listed = run_task(bare.runtime, list_app_chats(bare.engines, "notes"));
    EXPECT_EQ(listed->error(), kNoSuchAppText);
}

TEST_F(LibraryAgents, a_chats_folder_is_checked_like_a_picked_one) {
    const fs::path site = bare.claude_home.home.path() / "site";
    fs::create_directories(site);
    store(json::object{{"threads", json::array{thread(std::string(kThread), "file://" + site.string(), 1),
                                               thread("0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e01", "site", 1),
                                               thread("0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e02", "/etc", 1)}}});
    auto folder = run_task(bare.runtime, app_chat_folder(bare.engines, "codex", std::string(kThread)));
    ASSERT_TRUE(folder && *folder) << (folder && !*folder ? folder->error() : "");
    EXPECT_EQ(**folder, fs::canonical(site).string());
    auto relative = run_task(bare.runtime, app_chat_folder(bare.engines, "codex", "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e01"));
    EXPECT_EQ(relative->error(), kChatGoneText) << "a relative folder is never resolved here";
    auto system = run_task(bare.runtime, app_chat_folder(bare.engines, "codex", "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e02"));
    EXPECT_EQ(system->error(), linux_words::kSystemFolder);

    // Only local_a records a folder; local_b shows the answer for a session that has none.
    library.session("local_a", {{"cwd", site.string()}});
    library.session("local_b", {});
    auto desktop = run_task(bare.runtime, app_chat_folder(bare.engines, "claude", "local_a"));
    EXPECT_EQ(desktop->value(), fs::canonical(site).string());
    EXPECT_EQ(run_task(bare.runtime, app_chat_folder(bare.engines, "claude", "local_b"))->error(), kChatGoneText);
    // Opening this same id gives kUnknownComputerText, but asking for its folder gives the answer
    // of a chat that is gone.
    EXPECT_EQ(run_task(bare.runtime, app_chat_folder(bare.engines, "claude",
                                                     "mac:studio:local_0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f"))
                  ->error(),
              kChatGoneText);
}

}  // namespace
}  // namespace qv
