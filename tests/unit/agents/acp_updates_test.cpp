// ACP session updates of Google's agent tool as the news of a running turn,
// its pictures, and the history gathered while a stored chat loads.
#include "agents/acp_updates.h"

#include "support/bare_engines.h"
#include "support/fake_rpc_agents.h"
#include "support/news_collector.h"
#include "support/parsed.h"
#include "support/temp_dir.h"

#include "util/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::parsed;
using testing::WiredAgent;
using Lines = std::vector<std::string>;

// Updates are handed to an agent that has one session, "s-1", with a running turn, and the news
// this turn sends is compared as JSON text, key order included. The fixture's news_of does both
// halves: it passes updates in and takes out what was collected. Tests therefore read as a
// sequence, where each call returns only the news since the call before. The picture tests also
// write files into the session's folder between calls, since the turn looks there while it handles
// updates. The last test uses the folder listing and the captions without an agent.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, 'p') + std::string("IEND\xAE\x42\x60\x82", 8);

class AcpUpdates : public ::testing::Test {
protected:
    // USERPROFILE gets no value here, so that the home folder comes from the test home that
    // brain() builds on.
    AcpUpdates() : profile("USERPROFILE", nullptr) {}

    // Feeds the updates in order and empties the collector. With an empty list it only empties it,
    // which the tests use to drop or fetch news that came another way.
    Lines news_of(std::initializer_list<const char*> updates, const char* session_id = "s-1") {
        for (const char* update : updates) {
            json::value params = json::object{{"sessionId", session_id}, {"update", parsed(update)}};
            acp_update(*wired.agent, params);
        }
        Lines texts;
        // The lock is needed because news can also arrive from another thread, as in the FIFO
        // test.
        std::lock_guard guard(news.lock);
        for (const auto& value : news.news) texts.push_back(write_json(value));
        news.news.clear();
        return texts;
    }
    fs::path brain() const { return bare.claude_home.home.path() / ".gemini/quorvane-cli/brain/s-1"; }

    // Members are built in this order, and the later ones use the earlier: the agent takes the
    // files of the engines, and the session takes the agent and the collector's sink.
    testing::BareEngines bare{false};
    testing::ScopedEnv profile;
    WiredAgent wired{RpcEngine::Gemini, bare.engines->files};
    testing::CollectedNews news;
    // The last argument is the MCP server name under which this turn's own tools are called; the
    // cases below use it to tell our tools from another server's.
    RpcSessionRef session =
        testing::session_with_turn(*wired.agent, "s-1", news.sink(), std::nullopt, "", std::nullopt, "quorvane_1");
};

TEST_F(AcpUpdates, updates_become_text_thinking_tools_plans_and_tokens) {
    struct Case {
        const char* name;
        // Fed one at a time, all within the same turn.
        std::vector<const char*> updates;
        Lines expected;
    };
    // A thinking step stays open while its messageId stays the same: both m1 pieces go to
    // think-m1, the first m2 piece closes it, and the answer's text closes think-m2. Updates
    // without a tool name are matched by id alone, so c2 closes here although this turn never saw
    // it start, while c6, still in progress, gives no news. Blank output is left out of the news.
    // In the last case the count of -1 and the echoed user text are dropped, which leaves only the
    // 42 tokens.
    const std::vector<Case> cases = {
        {"thinking in two steps, closed by the answer",
         {R"({"sessionUpdate":"agent_thought_chunk","messageId":"m1","content":{"type":"text","text":"Hmm"}})",
          R"({"sessionUpdate":"agent_thought_chunk","messageId":"m1","content":{"type":"text","text":" yes"}})",
          R"({"sessionUpdate":"agent_thought_chunk","messageId":"m2","content":{"type":"text","text":"So"}})",
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done"}})"},
         {R"({"step":{"id":"think-m1","kind":"think","more":"Hmm"}})",
          R"({"step":{"id":"think-m1","kind":"think","more":" yes"}})",
          R"({"step":{"id":"think-m1","done":true}})",
          R"({"step":{"id":"think-m2","kind":"think","more":"So"}})",
          R"({"step":{"id":"think-m2","done":true}})",
          R"({"text":"Done"})"}},
        {"a tool call closes the thinking after its line and before its status",
         {R"({"sessionUpdate":"agent_thought_chunk","messageId":"m3","content":{"type":"text","text":"x"}})",
          R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"view_file","args":{"AbsolutePath":"/a.txt"}})"},
         {R"({"step":{"id":"think-m3","kind":"think","more":"x"}})",
          R"({"tool":{"id":"c1","name":"view_file","kind":"read","state":"run","input":"/a.txt"}})",
          R"({"step":{"id":"think-m3","done":true}})", R"({"status":"Working"})"}},
        {"our own MCP tool, another server's, and one without a tool name",
         {R"({"sessionUpdate":"tool_call","toolCallId":"c2","name":"call_mcp_tool","status":"pending",)"
          R"("args":{"ServerName":"quorvane_1","ToolName":"read_file","Arguments":{"path":"a.txt"}}})",
          R"({"sessionUpdate":"tool_call","toolCallId":"c3","name":"call_mcp_tool",)"
          R"("args":{"ServerName":"github","toolName":"create_issue","args":"{\"title\":\"Bug\"}"}})",
          R"({"sessionUpdate":"tool_call","toolCallId":"c4","name":"call_mcp_tool","args":{"ServerName":"quorvane"}})"},
         {R"({"tool":{"id":"c2","name":"read_file","kind":"read","state":"run","mcp":true,"input":"a.txt"}})",
          R"({"tool":{"id":"c3","name":"create_issue","kind":"other","state":"run","input":"{\"title\":\"Bug\"}"}})",
          R"({"tool":{"id":"c4","name":"a Quorvane tool","kind":"other","state":"run","mcp":true}})"}},
        {"nameless updates close a call only when it ended",
         {R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"completed",)"
          R"("content":[{"type":"content","content":{"type":"text","text":"  body  "}}]})",
          R"({"sessionUpdate":"tool_call_update","toolCallId":"c5","status":"failed","content":"   "})",
          R"({"sessionUpdate":"tool_call_update","toolCallId":"c6","status":"in_progress"})"},
         {R"({"tool":{"id":"c2","state":"done","out":"body"}})", R"({"step":{"id":"c2","done":true}})",
          R"({"tool":{"id":"c5","state":"failed"}})", R"({"step":{"id":"c5","done":true}})"}},
        {"a search with and without a domain",
         {R"({"sessionUpdate":"tool_call","toolCallId":"w1","name":"search_web","args":{"query":"cats","domain":"e.org"}})",
          R"({"sessionUpdate":"tool_call","toolCallId":"w2","name":"search_web","args":{"query":"dogs","domain":""}})",
          R"({"sessionUpdate":"tool_call_update","toolCallId":"w1","name":"search_web","status":"completed"})"},
         {R"({"tool":{"id":"w1","name":"search_web","kind":"web","state":"run","input":"cats"}})",
          R"({"status":"Searching the web","step":{"id":"w1","kind":"web","text":"cats on e.org"}})",
          R"({"tool":{"id":"w2","name":"search_web","kind":"web","state":"run","input":"dogs"}})",
          R"({"status":"Searching the web","step":{"id":"w2","kind":"web","text":"dogs"}})",
          R"({"tool":{"id":"w1","name":"search_web","kind":"web","state":"done"}})",
          R"({"step":{"id":"w1","done":true}})"}},
        {"plans of both kinds",
         {R"({"sessionUpdate":"tool_call","toolCallId":"p1","name":"update_steps",)"
          R"("args":{"steps":[{"title":"Read","status":"done"},{"title":"Write","status":"in_progress"}]}})",
          R"({"sessionUpdate":"plan","entries":[{"content":"Read","status":"completed","priority":"low"}]})",
          R"({"sessionUpdate":"plan"})"},
         {R"({"status":"Working","plan":[{"text":"Read","state":"completed"},{"text":"Write","state":"in_progress"}]})",
          R"({"plan":[{"text":"Read","state":"completed"}]})", R"({"plan":[]})"}},
        {"the turn's tokens",
         {R"({"sessionUpdate":"usage_update","used":5,"_meta":{"antigravity":{"turnUsage":{"outputTokens":42}}}})",
          R"({"sessionUpdate":"usage_update","_meta":{"antigravity":{"turnUsage":{"outputTokens":-1}}}})",
          R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"echo"}})"},
         {R"({"tokens":42})"}},
    };
    for (const auto& c : cases) {
        // A fresh turn for each case, so that an open thinking or search step cannot leak its
        // closing line into the next one.
        session->turn.emplace(news.sink(), std::nullopt, "", std::nullopt);
        // Throws away news left over from before the case.
        news_of({});
        Lines got;
        for (const char* update : c.updates)
            for (auto& line : news_of({update})) got.push_back(std::move(line));
        // The whole list is compared, so surplus news fails a case just as missing news does.
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(AcpUpdates, updates_without_a_running_turn_or_of_other_sessions_are_dropped) {
    // The agent has no session "s-2", and the running turn of "s-1" must not get its text.
    EXPECT_TRUE(news_of({R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})"}, "s-2").empty());
    {
        std::lock_guard guard(session->turn_lock);
        // The turn object stays but nobody takes its news any more, which is a different state
        // from having no turn. The lock guards the turn's fields against the reader.
        session->turn->sink = nullptr;
    }
    EXPECT_TRUE(news_of({R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})"}).empty());
}

TEST_F(AcpUpdates, a_loading_session_gathers_only_its_message_chunks) {
    // From here until the load is taken, updates of "s-1" are history, even though the session has
    // a running turn that could take news.
    rpc_watch_load(*wired.agent, "s-1");
    EXPECT_TRUE(news_of({R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"Old question"}})",
                         R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Old answer"}})",
                         R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"view_file"})",
                         R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image"}})"})
                    .empty());
    // Taking the load returns the pieces in order and ends the watch. The tool call and the chunk
    // without text are not in it.
    EXPECT_EQ(rpc_take_load(*wired.agent, "s-1"),
              (std::vector<LoadedPiece>{{LoadedRole::User, "Old question"}, {LoadedRole::Agent, "Old answer"}}));
    // The same kind of update is news again once the watch is over.
    EXPECT_EQ(news_of({R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"New"}})"}),
              Lines{R"({"text":"New"})"});
}

TEST_F(AcpUpdates, only_new_finished_pictures_are_reported_once) {
    fs::create_directories(brain());
    // This picture is complete before the tool is called, so it counts as old and must not be
    // reported later.
    std::ofstream(brain() / "old.png", std::ios::binary) << kPng;
    // The call must come before the next files are written: it opens the step makes-1 and fixes
    // which pictures are already there.
    EXPECT_EQ(news_of({R"({"sessionUpdate":"tool_call","toolCallId":"g1","name":"generate_image","args":{}})"}),
              (Lines{R"({"tool":{"id":"g1","name":"generate_image","kind":"make","state":"run"}})",
                     R"({"status":"Making the picture","step":{"id":"makes-1","kind":"make","text":""}})"}));
    // Everything but the last 4 of the 32 bytes, which cuts into the PNG's ending.
    std::ofstream(brain() / "sunset_2.png", std::ios::binary) << kPng.substr(0, kPng.size() - 4);
    std::ofstream(brain() / "notes.txt") << "not a picture";
    // An ordinary text update also makes the turn look for pictures, so this shows that the
    // unfinished file was passed over.
    EXPECT_EQ(news_of({R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Drawing"}})"}),
              (Lines{R"({"text":"Drawing"})"}))
        << "a picture still being written is not reported";
    std::ofstream(brain() / "sunset_2.png", std::ios::binary | std::ios::app) << kPng.substr(kPng.size() - 4);
    // This update carries no token count and so has no news of its own; the one line can only come
    // from the picture.
    auto made = news_of({R"({"sessionUpdate":"usage_update"})"});
    ASSERT_EQ(made.size(), 1u);
    // The name is the file name without its trailing number, and the same line closes the step
    // opened above.
    EXPECT_EQ(made[0], R"({"new_picture":{"file":")" + (brain() / "sunset_2.png").string() +
                           R"(","name":"sunset"},"step":{"id":"makes-1","done":true}})");
    // The file is still there, but a picture that was reported once is not reported again.
    EXPECT_TRUE(news_of({R"({"sessionUpdate":"usage_update"})"}).empty());
    std::lock_guard guard(session->turn_lock);
    EXPECT_EQ(session->turn->pictures_made, 1u);
}

TEST_F(AcpUpdates, a_picture_is_finished_by_its_own_ending) {
    fs::create_directories(brain());
    // Makes a WebP file whose header claims one length while the file really has another size.
    auto webp = [](std::uint32_t riff_length, std::size_t size) {
        std::string bytes = "RIFF";
        // The length is stored lowest byte first, so 92 becomes 5C 00 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((riff_length >> (8 * i)) & 0xFF));
        bytes += "WEBPVP8 ";
        // The header takes 16 bytes; the rest is filler up to the wanted size.
        bytes.resize(size, 'w');
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool finished;
    };
    // A RIFF length leaves out the first 8 bytes, so 92 stands for a file of 100: the one cut at
    // 60 is unfinished. JPEG and PNG are told by their last bytes instead. The single D9 is half
    // of a JPEG ending, for a file shorter than any ending that is looked for.
    const std::vector<Case> cases = {
        {"whole JPEG", "\xFF\xD8\xFF\xE0 jpeg \xFF\xD9", true},
        {"JPEG without its end", "\xFF\xD8\xFF\xE0 jpeg", false},
        {"whole PNG", kPng, true},
        {"half a PNG", kPng.substr(0, 20), false},
        {"whole WebP", webp(92, 100), true},
        {"half a WebP", webp(92, 60), false},
        {"one byte", "\xD9", false},
    };
    UniqueFd folder(::open(brain().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    for (const auto& c : cases) {
        fs::path file = brain() / "picture.bin";
        // Truncating matters because a shorter case follows a longer one and would keep its tail.
        // The stream is a temporary, so the file is closed and written out before the check below
        // opens it.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        // The name ends in .bin for all cases, so the answer must come from the bytes.
        EXPECT_EQ(picture_file_finished(folder.get(), "picture.bin"), c.finished) << c.name;
    }
}

TEST_F(AcpUpdates, a_fifo_or_a_link_in_the_picture_folder_is_no_picture_and_holds_no_line) {
    testing::TempDir elsewhere;
    std::ofstream(elsewhere / "secret.png", std::ios::binary) << kPng;
    fs::create_directories(brain());
    // Starts the picture step while the folder is still empty, so that both entries made below
    // count as new.
    EXPECT_EQ(news_of({R"({"sessionUpdate":"tool_call","toolCallId":"g1","name":"generate_image","args":{}})"}).size(), 2u);
    const fs::path pipe = brain() / "pipe.png";
    // Opening a FIFO for reading normally waits until someone opens it for writing, and here
    // nobody does.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The link leads to a complete picture, so only its being a link can keep it out of the news.
    fs::create_symlink(elsewhere / "secret.png", brain() / "linked.png");

    // The lines go through the connection's reader on a thread of their own,
    // so a reader held by the FIFO fails the test instead of hanging it.
    auto read = std::async(std::launch::async, [&] {
        // The first line makes the reader look into the folder; the second gives news only if the
        // reader got past it.
        wired.feed(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1",)"
                   R"("update":{"sessionUpdate":"usage_update"}}})");
        wired.feed(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1",)"
                   R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"next"}}}})");
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Opening the other end lets the held reader go on.
        UniqueFd writer(::open(pipe.c_str(), O_WRONLY | O_CLOEXEC));
        // The thread uses the fixture and the locals by reference, so it has to end before the
        // test returns.
        read.wait();
        FAIL() << "the FIFO held the connection's reader";
    }
    // The text is the only news: neither the FIFO nor the link was reported as a picture.
    EXPECT_EQ(news_of({}), Lines{R"({"text":"next"})"});

    // A session folder that is itself a link is not entered either.
    fs::remove_all(brain());
    // The folder behind this link holds a finished picture, so an empty list shows that the link
    // was not followed.
    fs::create_directory_symlink(elsewhere.path(), brain());
    EXPECT_TRUE(gemini_brain_folder("s-1").empty());
    EXPECT_TRUE(news_of({R"({"sessionUpdate":"usage_update"})"}).empty());
    std::lock_guard guard(session->turn_lock);
    EXPECT_EQ(session->turn->pictures_made, 0u);
}

TEST(GeminiBrainFolder, lists_pictures_by_extension_and_refuses_odd_session_ids) {
    testing::TempDir home;
    // Declared after the folder, so the variable is put back before the folder is removed.
    testing::ScopedEnv h("HOME", home.path().c_str());
    testing::ScopedEnv profile("USERPROFILE", nullptr);
    const fs::path folder = home.path() / ".gemini/quorvane-cli/brain/abc-123";
    fs::create_directories(folder);
    // The files hold just "x", so the list goes by names alone. The case of the extension does not
    // matter, ".png" is a bare name without an extension, and "g.png.txt" counts as a .txt file.
    for (const char* name : {"b.PNG", "a.jpeg", "c.webp", "d.jpg", ".png", "e.gif", "f", "g.png.txt"})
        std::ofstream(folder / name) << "x";
    std::vector<std::string> names;
    for (const auto& file : gemini_brain_folder("abc-123")) names.push_back(file.filename().string());
    // Sorted by name, although b.PNG was made before a.jpeg.
    EXPECT_EQ(names, (std::vector<std::string>{"a.jpeg", "b.PNG", "c.webp", "d.jpg"}));
    fs::create_directories(home.path() / ".gemini/quorvane-cli/brain/x");
    // The first id would lead back to the folder made above, which has pictures in it, so its
    // empty list shows that the id itself was refused.
    for (const char* odd : {"../brain/abc-123", "abc.123", "abc/123", ""}) EXPECT_TRUE(gemini_brain_folder(odd).empty()) << odd;
    // All numbers at the end go, here both 12 and 3, and underscores become spaces. A name that is
    // only a number leaves an empty caption.
    EXPECT_EQ(picture_caption("/p/sunset_over_the_sea_12_3.png"), "sunset over the sea");
    EXPECT_EQ(picture_caption("/p/2024.jpg"), "");
}

}  // namespace
}  // namespace qv
