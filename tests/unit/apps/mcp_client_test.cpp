// The MCP client against real servers (the SDK's, server-everything) and
// against stand-ins that send what no SDK sends.
#include "apps/mcp_fixture.h"
#include "platform/temp_folder.h"
#include "support/parsed.h"
#include "support/processes.h"
#include "support/sse_lines.h"
#include "tools/tools_fixture.h"

#include <gtest/gtest.h>

#include <csignal>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::McpFixture;
using testing::record_lines;
using testing::ScopedEnv;
using testing::TempDir;

// Tests that need the Node peers assert that this text is empty before they do anything else, so a
// machine without them stops there with the text in the failure message, not with a later start
// error.
std::string missing_peers() { return testing::peers_missing(); }

// The lines the stand-in read, as their compact JSON text.
std::vector<std::string> read_lines(const fs::path& record) {
    // The record holds other entries too, such as starts and process groups. Entries without a
    // "line" member are passed over, so the result has just the messages, in the order they were
    // recorded.
    std::vector<std::string> lines;
    for (const auto& entry : record_lines(record))
        if (const auto* line = entry.as_object().if_contains("line")) lines.emplace_back(line->as_string());
    return lines;
}

std::size_t starts(const fs::path& record) {
    std::size_t count = 0;
    for (const auto& entry : record_lines(record)) count += entry.as_object().contains("start");
    return count;
}

TEST(McpClientPeers, server_everything_lists_and_echoes_over_stdio_and_http) {
    ASSERT_EQ(missing_peers(), "");
    McpFixture f;
    // The constructor waits until the port accepts connections, so the first request through the
    // Hub does not race the server's start.
    testing::HttpPeer http({testing::everything_script().string(), "streamableHttp"}, testing::free_port());
    f.serve({McpServer{.name = "everything",
                       .command = "node",
                       .args = {testing::everything_script().string(), "stdio"},
                       .kind = "stdio"},
             McpFixture::http("everything-http", http.url())});
    // The same checks run over both transports, so a difference between stdio and HTTP shows up
    // under the server's name.
    for (std::string name : {"everything", "everything-http"}) {
        auto tools = f.tools(name);
        ASSERT_TRUE(tools) << name << ": " << tools.error();
        auto names = testing::tool_names(*tools);
        // The server lists more than this test cares about, so it looks for the one tool and
        // leaves the rest of the list open.
        EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end()) << name;
        EXPECT_EQ(f.call(name, "echo", json::object{{"message", "hi"}}), (ToolCallText{false, "Echo: hi"})) << name;
        EXPECT_EQ(f.call(name, "get-sum", json::object{{"a", 2}, {"b", 3}}),
                  (ToolCallText{false, "The sum of 2 and 3 is 5."}))
            << name;
    }
}

TEST(McpClientPeers, tool_lists_are_read_page_by_page_once_per_connection) {
    ASSERT_EQ(missing_peers(), "");
    // Three ways a list can end. "two-pages" ends when no cursor comes back, "endless" has a
    // cursor on each page and is cut off after ten, and "number-cursor" sends one that is not
    // text, which counts as no cursor. For "endless" the last request is therefore "after 9", and
    // a page t11 is not asked for.
    const struct {
        const char* listing;
        std::vector<std::string> tools;
        std::vector<std::string> requests;  // the params of each tools/list the server got
    } cases[] = {
        {"two-pages", {"look", "change"}, {"{}", R"({"cursor":"page 2"})"}},
        {"endless",
         {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"},
         {"{}", R"({"cursor":"after 1"})", R"({"cursor":"after 2"})", R"({"cursor":"after 3"})",
          R"({"cursor":"after 4"})", R"({"cursor":"after 5"})", R"({"cursor":"after 6"})", R"({"cursor":"after 7"})",
          R"({"cursor":"after 8"})", R"({"cursor":"after 9"})"}},
        {"number-cursor", {"look"}, {"{}"}},
    };
    // Each case gets a new fixture and log, since a list already read on a connection would be
    // served again without a request.
    for (const auto& c : cases) {
        McpFixture f;
        const fs::path log = f.dir() / "log.jsonl";
        f.serve({McpFixture::sdk_stdio("pages", {{"MCP_SERVER_LIST", c.listing}, {"MCP_SERVER_LOG", log.string()}})});
        auto tools = f.tools("pages");
        ASSERT_TRUE(tools) << c.listing << ": " << tools.error();
        EXPECT_EQ(testing::tool_names(*tools), c.tools) << c.listing;
        // A second read on the same connection asks nothing.
        ASSERT_TRUE(f.tools("pages"));
        // The log is read after both tools() calls, so a second round of requests would appear
        // here as extra entries. Other methods, such as the handshake, are filtered out, and
        // write_json turns the params into text that compares exactly, cursor included.
        std::vector<std::string> requests;
        for (const auto& entry : record_lines(log))
            if (entry.at("method") == "tools/list") requests.push_back(write_json(entry.at("params")));
        EXPECT_EQ(requests, c.requests) << c.listing;
    }
}

TEST(McpClientPeers, a_failed_page_fails_the_list_and_the_next_read_starts_again) {
    ASSERT_EQ(missing_peers(), "");
    McpFixture f;
    const fs::path log = f.dir() / "log.jsonl";
    f.serve({McpFixture::sdk_stdio("pages", {{"MCP_SERVER_LIST", "fail-third"}, {"MCP_SERVER_LOG", log.string()}})});
    // Pages one and two had arrived by then, yet the caller gets the error of page three and no
    // partial list.
    EXPECT_EQ(f.tools_error("pages"), "MCP error -32000: page 3 is not there");
    // The failed read must leave nothing behind in the connection. If its pages were kept, this
    // list would come back short or with t1 and t2 twice.
    auto again = f.tools("pages");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(testing::tool_names(*again), (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
    // A first page is a tools/list with empty params, since later ones carry a cursor. One comes
    // from the failed read and one from the retry; a retry that went on from the last cursor would
    // leave the count at 1.
    std::size_t first_pages = 0;
    for (const auto& entry : record_lines(log))
        first_pages += entry.at("method") == "tools/list" && write_json(entry.at("params")) == "{}";
    EXPECT_EQ(first_pages, 2u);
}

TEST(McpClientPeers, tool_results_become_one_text) {
    ASSERT_EQ(missing_peers(), "");
    McpFixture f;
    f.serve({McpFixture::sdk_stdio("sdk")});
    // "é" takes two bytes in UTF-8, so this is 200,000 bytes of text. A cut, or a character split
    // where two reads meet, would make the comparison fail.
    const std::string long_text = [] {
        std::string text;
        for (int i = 0; i < 100'000; ++i) text += "é";
        return text;
    }();
    // The bool is the failed flag. It is set when the tool reports an error and also when the
    // server refuses the request, as for "no-such-tool", so both reach the caller as text and not
    // as a separate kind of error.
    const struct {
        const char* tool;
        ToolCallText answer;
    } cases[] = {
        {"parts", {false, "first\n[a picture, which Quorvane does not pass on yet]\nsecond"}},
        {"structured", {false, R"({"sum":3,"items":["a"]})"}},
        {"fails", {true, "The tool said it failed"}},
        {"fails_text", {true, "it broke"}},
        {"file_no_text", {false, "[a file]"}},
        {"file_text", {false, "file body"}},
        {"long", {false, long_text}},
        {"nothing", {false, "Done."}},
        {"look", {false, R"(look {"text":"é"})"}},
        // The server's own requests are answered: a ping, and a refusal of what this client does not do.
        {"ping_client", {false, "pong"}},
        {"sample", {false, "refused: -32601 MCP error -32601: Not available in Quorvane"}},
        {"roots", {false, R"({"roots":[]})"}},
        {"no-such-tool", {true, "MCP error -32602: no tool no-such-tool"}},
    };
    // All the tools get the same argument, which just "look" repeats in its expected text. The
    // calls share one connection, so a failed one must not spoil those after it.
    for (const auto& c : cases)
        EXPECT_EQ(f.call("sdk", c.tool, json::object{{"text", "é"}}), c.answer) << c.tool;
}

TEST(McpClientResults, odd_result_shapes_still_give_one_text) {
    // A text part whose text is not a string counts as an empty part and is still joined, hence
    // "\nb" with its leading line break. If the whole text comes out empty, the structured content
    // is used, and failing that "Done.". Parts with no type or an unknown one add nothing. Just a
    // true isError marks a failure, so "yes" does not.
    const struct {
        std::string_view result;
        ToolCallText answer;
    } cases[] = {
        {R"({"content":[{"type":"text","text":5},{"type":"text","text":"b"}]})", {false, "\nb"}},
        {R"({"content":[{"type":"text","text":""}]})", {false, "Done."}},
        {R"({"content":[{"text":"no type"},{"type":"audio"},"x"],"structuredContent":{"s":1}})", {false, R"({"s":1})"}},
        {R"({"content":[],"structuredContent":null,"isError":"yes"})", {false, "Done."}},
        {R"({"content":[{"type":"resource","resource":{"text":7}}],"isError":true})", {true, "[a file]"}},
        {R"("not an object")", {false, "Done."}},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_result_text_of(testing::parsed(c.result)), c.answer) << c.result;
}

TEST(McpClientResults, only_an_answer_under_the_very_id_as_a_whole_number_counts) {
    // An error member wins over a result, even when it is null or its message is not text. A null
    // result is still a result, unlike a missing one. The ids 2.0 and 2e0 equal 2 in value but are
    // not written as whole numbers, so they do not match.
    const struct {
        std::string_view message;
        std::string outcome;  // "none", the result's JSON, or "error: {text}"
    } cases[] = {
        {R"({"id":2,"result":{"a":1}})", R"({"a":1})"},
        {R"({"id":2})", "error: The server sent an answer with neither a result nor an error"},
        {R"({"id":2,"result":null})", "null"},
        {R"({"id":2,"error":{"message":"No"},"result":{}})", "error: No"},
        {R"({"id":2,"error":null})", "error: The server returned an error"},
        {R"({"id":2,"error":{"message":7}})", "error: The server returned an error"},
        {R"({"id":"2","result":{}})", "none"},
        {R"({"id":2.0,"result":{}})", "none"},
        {R"({"id":2e0,"result":{}})", "none"},
        {R"({"id":3,"result":{}})", "none"},
        {R"([{"id":2,"result":{}}])", "none"},
    };
    for (const auto& c : cases) {
        auto answer = mcp_answer(2, testing::parsed(c.message));
        // There are two layers to take apart: the outer optional is empty when the message is not
        // the answer to this id, and the inner outcome holds either the result or the server's
        // error text.
        const std::string outcome = !answer ? "none" : *answer ? write_json(**answer) : "error: " + answer->error();
        EXPECT_EQ(outcome, c.outcome) << c.message;
    }
}

// An event stream's texts: notices, the server's own requests, odd ids and
// answers, each damaged byte by byte, and the corpus. Only a text that may
// be the answer is parsed whole; each must give what the whole value gives.
TEST(McpClientResults, a_data_text_gives_the_answer_its_whole_value_gives) {
    // These aim at a quick scan for the id. One has "id":2 just inside params, one names id twice,
    // one spells the key with an escape, and 18446744073709551618 is 2^64 + 2, which would wrap
    // round to 2 in 64 bits.
    const std::vector<std::string> events = {
        R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"}]}})",
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":2,"progress":0.5}})",
        R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{"id":2}})",
        R"({"id":"2","result":{}})",
        R"({"id":2.0,"result":{}})",
        R"({"id":-0,"result":{}})",
        R"({"id":3,"id":2,"result":1})",
        R"({"i\u0064":2,"result":{}})",
        R"({"id":18446744073709551618,"result":{}})",
        R"({"id":null,"error":{"message":"No"}})",
        R"([{"id":2,"result":{}}])",
        R"({"id":2,"error":{"message":"No"}})",
    };
    std::vector<std::string> texts = testing::damaged_texts(events);
    const auto corpus = testing::corpus_data_texts();
    texts.insert(texts.end(), corpus.begin(), corpus.end());
    // Two long texts that differ in their id. Asked for 2, the first must come through whole and
    // the second be passed over; asked for 3, it is the other way round.
    texts.push_back(R"({"id":2,"result":")" + std::string(20'000, 'x') + R"("})");
    texts.push_back(R"({"id":3,"result":")" + std::string(20'000, 'x') + R"("})");
    // Turns an outcome into one string, so that no answer, an error and a result can be compared
    // and printed in the same way.
    auto written = [](const std::optional<McpOutcome>& answer) {
        return !answer ? std::string("none") : *answer ? write_json(**answer) : "error: " + answer->error();
    };
    // Each of these ids stands in at least one event: 0 as -0, 2 in most of them, 3 as the first
    // of a doubled key, and 7 on a request the server makes itself.
    for (std::uint64_t id : {0u, 2u, 3u, 7u})
        for (const auto& text : texts) {
            // A text that does not parse as a whole has no answer to give, so the quick path must
            // say "none" for it too, even if the part with the id was intact.
            auto value = parse_json(text);
            const std::optional<McpOutcome> whole = value ? mcp_answer(id, *value) : std::nullopt;
            // An assertion, not an expectation: the damaged texts are many, and one mismatch with
            // its id and text is enough to go on.
            ASSERT_EQ(written(mcp_answer_of_text(id, text)), written(whole))
                << "id " << id << " in " << ::testing::PrintToString(text);
        }
}

TEST(McpClientRaw, requests_carry_ids_one_two_three_after_the_handshake_in_the_private_folder) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    // The expected folder lies in .cache under HOME, so no runtime folder may take its place. Both
    // variables are set before the first request, as the server is started by that request and its
    // working folder is recorded then.
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", nullptr);
    McpFixture f;
    const fs::path record = f.dir() / "record.jsonl";
    f.serve({McpFixture::raw("raw", "answer", {{"MCP_RAW_RECORD", record.string()}})});
    ASSERT_TRUE(f.tools("raw"));
    EXPECT_EQ(f.call("raw", "raw", json::object{{"a", 1}}), (ToolCallText{false, R"(raw {"a":1})"}));
    // The whole record is compared, so an extra message or a different member order fails as well.
    // The initialized notice carries no id and uses none up, which is why tools/list is 2 and the
    // call is 3.
    EXPECT_EQ(read_lines(record),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                  R"("capabilities":{},"clientInfo":{"name":"quorvane","version":"0.4.0"}}})",
                  R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})",
                  R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"raw","arguments":{"a":1}}})",
              }));
    auto work = chat_work_folder();
    ASSERT_TRUE(work);
    // The first entry is the one written at the start, with the folder the child runs in. It must
    // be the same one chat_work_folder() gives to the rest of the program.
    EXPECT_EQ(record_lines(record).at(0).at("cwd").as_string(), work->string());
    EXPECT_EQ(*work, home.path() / ".cache/quorvane/quorvane-chat");
}

TEST(McpClientRaw, an_id_sent_back_as_text_is_never_an_answer) {
    // Without this the test would sit out the normal limit. It is declared before the fixture and
    // so destroyed after it, which keeps the short limits in force while the fixture closes its
    // connections.
    testing::ShortLimits limits(testing::short_limits(800ms));
    McpFixture f;
    f.serve({McpFixture::raw("raw", "text-ids")});
    EXPECT_EQ(f.tools_error("raw"), "raw did not answer in time");
}

TEST(McpClientRaw, the_servers_own_requests_are_answered_and_stray_lines_skipped) {
    McpFixture f;
    const fs::path record = f.dir() / "record.jsonl";
    f.serve({McpFixture::raw("raw", "server-requests", {{"MCP_RAW_RECORD", record.string()}})});
    auto tools = f.tools("raw");
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ(testing::tool_names(*tools), std::vector<std::string>{"raw"});
    // The replies must repeat the server's id in its own kind: "p-1" stays text and 41 stays a
    // number. The ping gets an empty result, while the other request is refused with an error, so
    // the server is not left waiting.
    const auto lines = read_lines(record);
    EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"jsonrpc":"2.0","id":"p-1","result":{}})"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        R"({"jsonrpc":"2.0","id":41,"error":{"code":-32601,"message":"Not available in Quorvane"}})"),
              lines.end());
    EXPECT_EQ(f.call("raw", "raw"), (ToolCallText{false, "raw {}"}));
}

TEST(McpClientRaw, an_answer_with_an_error_and_a_result_or_with_neither_is_an_error) {
    // The first text is the one used for an error without a readable message, so the result sent
    // beside the error is not passed on as an answer.
    const struct {
        const char* mode;
        const char* text;
    } cases[] = {
        {"error-and-result", "The server returned an error"},
        {"bare-answer", "The server sent an answer with neither a result nor an error"},
    };
    for (const auto& c : cases) {
        McpFixture f;
        f.serve({McpFixture::raw("raw", c.mode)});
        EXPECT_EQ(f.call("raw", "raw"), (ToolCallText{true, c.text})) << c.mode;
    }
}

// The call's own limit stays far above how long any of these takes, so a
// server that is not seen to end fails the call with "did not answer in time".
TEST(McpClientRaw, a_server_that_ends_fails_its_waiting_request_and_starts_again_on_the_next) {
    // The short exit wait keeps the cases whose server does not leave by itself from slowing the
    // test at each close.
    testing::ShortLimits limits(McpLimits{.tools_call = 120s, .exit_wait = 300ms});
    // The reason after "The server closed: " is chosen in steps. The last line on standard error
    // wins, so "warming up\nthe disk is full" gives "the disk is full". With nothing there it is
    // the exit code, where -1 stands for an end by a signal. When the client stopped the server
    // for crossing a bound, that bound is named.
    const struct {
        const char* mode;
        TextPairs env;
        const char* text;
    } cases[] = {
        {"exit", {{"MCP_RAW_STDERR", "warming up\nthe disk is full"}}, "The server closed: the disk is full"},
        {"exit", {{"MCP_RAW_CODE", "1"}}, "The server closed: The tool closed (code 1)"},
        {"killed", {}, "The server closed: The tool closed (code -1)"},
        {"long-line", {}, "The server closed: The tool sent a line over 64 MB, so it was stopped"},
        {"close-output", {}, "The server closed: The tool closed (code -1)"},
        // Its exit counts, though a child it left holds its output open.
        {"exit-behind", {}, "The server closed: The tool closed (code 1)"},
        {"exit-detached", {}, "The server closed: The tool closed (code 1)"},
        // It floods requests and reads none of the answers: they may wait
        // for it up to the bound, and then it is stopped.
        {"flood", {}, "The server closed: The tool left over 64 MB of its input unread, so it was stopped"},
    };
    for (const auto& c : cases) {
        McpFixture f;
        const fs::path record = f.dir() / "record.jsonl";
        // The cases are const, so each run copies its variables before adding the record's path,
        // which differs from fixture to fixture.
        TextPairs env = c.env;
        env.emplace_back("MCP_RAW_RECORD", record.string());
        f.serve({McpFixture::raw("raw", c.mode, env)});
        EXPECT_EQ(f.call("raw", "raw"), (ToolCallText{true, c.text})) << c.mode;
        for (const auto& entry : record_lines(record)) {
            const auto* group = entry.as_object().if_contains("group");
            if (!group) continue;
            // The second number in a group entry is the process id of the child the server left
            // behind; modes that leave none write no such entry.
            const auto left = static_cast<pid_t>(group->at(1).to_number<int>());
            // A child in the server's group ends with it; one that left the
            // group is out of reach, and the test ends it itself.
            if (std::string_view(c.mode) == "exit-detached") {
                // It has to be alive here, which shows that ending the server's group did not
                // reach it. The kill below keeps it from outliving the test.
                EXPECT_TRUE(testing::alive(left)) << c.mode;
                ::kill(left, SIGKILL);
            } else {
                EXPECT_TRUE(testing::ends_within(left)) << c.mode;
            }
        }
        // The next request must work without any reset by the caller. Two starts in the record,
        // one for the failed call and one for this list, also show that the failed call was not
        // quietly sent again to a new server.
        auto tools = f.tools("raw");
        EXPECT_TRUE(tools) << c.mode << ": " << (tools ? "" : tools.error());
        EXPECT_EQ(starts(record), 2u) << c.mode;
    }
}

TEST(McpClientRaw, two_first_requests_start_one_child) {
    McpFixture f;
    const fs::path record = f.dir() / "record.jsonl";
    f.serve({McpFixture::raw("raw", "slow-start", {{"MCP_RAW_RECORD", record.string()}, {"MCP_RAW_DELAY", "300"}})});
    auto first = testing::start_task(f.runtime(), server_tools(f.hub(), "raw"));
    auto second = testing::start_task(f.runtime(), mcp_tool_result_text(f.hub(), "raw", "raw", json::object()));
    auto listed = testing::wait_for(first);
    auto called = testing::wait_for(second);
    // An empty result means that a task did not finish in time, and it must not be dereferenced
    // below.
    ASSERT_TRUE(listed && called);
    EXPECT_TRUE(*listed);
    EXPECT_EQ(*called, (ToolCallText{false, "raw {}"}));
    EXPECT_EQ(starts(record), 1u);
}

TEST(McpClientRaw, servers_are_found_by_trimmed_name_in_any_ascii_case_and_only_when_usable_and_on) {
    McpFixture f;
    f.serve({McpFixture::raw("raw", "answer"), McpServer{.name = "legacy", .url = "https://x", .kind = "old"},
             McpFixture::raw("off-one", "answer")});
    // Switching off comes after the servers are set, and changes what is found without removing
    // the entry from the list.
    f.hub().set_off({"off-one"});
    EXPECT_TRUE(f.tools(" RAW\t"));
    // The lookup trims the name, but the message repeats it as given: the two spaces before
    // "legacy" and the one after it stay, next to the sentence's own. A server of an unusable
    // kind, one switched off and an unknown one all get the same message.
    EXPECT_EQ(f.tools_error("  legacy "), "There is no server called   legacy  that is switched on");
    EXPECT_EQ(f.tools_error("off-one"), "There is no server called off-one that is switched on");
    EXPECT_EQ(f.call("nobody", "x"), (ToolCallText{true, "There is no server called nobody that is switched on"}));
}

TEST(McpClientRaw, a_program_must_be_a_file_to_be_found) {
    McpFixture f;
    fs::create_directories(f.dir() / "bin" / "folder-tool");
    // PATH is cut down to one folder, whose sole entry is a directory named like the command. A
    // search that checked just for existence would accept it and then fail at the start with a
    // less useful error.
    ScopedEnv path("PATH", (f.dir() / "bin").c_str());
    McpServer bare = McpFixture::raw("bare", "answer");
    bare.command = "folder-tool";
    McpServer gone = McpFixture::raw("gone", "answer");
    // A command given as a full path skips the PATH search, and the message then repeats that
    // whole path.
    gone.command = (f.dir() / "missing" / "tool").string();
    f.serve({bare, gone});
    EXPECT_EQ(f.tools_error("bare"), "folder-tool is not installed on this computer");
    EXPECT_EQ(f.tools_error("gone"), gone.command + " is not installed on this computer");
}

TEST(McpClientRaw, batch_files_run_through_comspec_but_a_bare_dot_cmd_runs_itself) {
    McpFixture f;
    const fs::path record = f.dir() / "record.jsonl";
    ScopedEnv comspec("ComSpec", testing::kRawServer.c_str());
    // Upper case on purpose: the ending must be recognised in any case.
    const fs::path batch = f.dir() / "tool.CMD";
    std::ofstream(batch) << "not run itself\n";
    const fs::path dot_cmd = f.dir() / ".cmd";
    fs::copy_file(testing::kRawServer, dot_cmd);
    McpServer through = McpFixture::raw("through", "", {{"MCP_RAW_RECORD", record.string()}});
    through.command = batch.string();
    through.args = {"--flag"};
    McpServer direct = McpFixture::raw("direct", "", {{"MCP_RAW_RECORD", record.string()}});
    direct.command = dot_cmd.string();
    direct.args = {};
    f.serve({through, direct});
    // The order matters, since both servers append to one record and the arguments are compared as
    // a list.
    ASSERT_TRUE(f.tools("through"));
    ASSERT_TRUE(f.tools("direct"));
    std::vector<std::string> args;
    for (const auto& entry : record_lines(record))
        if (entry.as_object().contains("start")) args.push_back(write_json(entry.at("args")));
    // The batch file goes through as "/d", "/c", its path and then its own arguments. The direct
    // start has an empty list, so nothing was put in front of it.
    EXPECT_EQ(args, (std::vector<std::string>{R"(["/d","/c",")" + batch.string() + R"(","--flag"])", "[]"}));
}

TEST(McpClientRaw, closing_a_connection_ends_every_waiting_request_and_the_servers_group) {
    ASSERT_EQ(missing_peers(), "");
    McpFixture f;
    const fs::path log = f.dir() / "log.jsonl";
    f.serve({McpFixture::sdk_stdio("sdk", {{"MCP_SERVER_LOG", log.string()}})});
    ASSERT_TRUE(f.tools("sdk"));
    std::vector<std::future<ToolCallText>> waiting;
    // Each call would take a minute, far longer than the test needs, so an answer that comes back
    // early can come from the close alone.
    for (int i = 0; i < 3; ++i)
        waiting.push_back(testing::start_task(
            f.runtime(), mcp_tool_result_text(f.hub(), "sdk", "slow", json::object{{"ms", 60000}})));
    // Closing before the calls have reached the server would test requests that were not yet sent,
    // so the log must show all three first.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            std::size_t calls = 0;
            for (const auto& entry : record_lines(log)) calls += entry.at("method") == "tools/call";
            return calls == 3;
        },
        "three waiting calls"));
    // Taking the connection out of the Hub leaves the name free, so the last call below opens a
    // new one and does not meet the closed one.
    McpConnectionRef connection = f.hub().take_connection("sdk");
    ASSERT_TRUE(connection);
    // Read before the close, so that the end of that very process can be checked afterwards.
    const pid_t pid = connection->child_guard()->pid();
    close_server_connection(*connection);
    // There is no reason after "The server closed" because the client ended the connection itself.
    for (auto& call : waiting) EXPECT_EQ(testing::wait_for(call), (ToolCallText{true, "The server closed"}));
    EXPECT_TRUE(testing::ends_within(pid));
    // A second close of the same connection must be harmless.
    close_server_connection(*connection);
    // The name starts a new server on the next request.
    EXPECT_EQ(f.call("sdk", "look"), (ToolCallText{false, R"(look {})"}));
}

TEST(McpClientPeers, a_restarted_http_server_gets_a_new_session_and_the_request_goes_through) {
    ASSERT_EQ(missing_peers(), "");
    // The SDK's own transport answers an unknown session with 404, the
    // everything server with 400.
    const struct {
        std::vector<std::string> args;
        const char* tool;
        json::value arguments;
        std::string text;
    } cases[] = {
        {{testing::peer_script("mcp_server.mjs").string(), "http"}, "look", json::object(), "look {}"},
        {{testing::everything_script().string(), "streamableHttp"},
         "echo",
         json::object{{"message", "hi"}},
         "Echo: hi"},
    };
    for (const auto& c : cases) {
        McpFixture f;
        // The port is kept over the restarts, so the address the Hub already holds stays right and
        // just the session is lost.
        const std::uint16_t port = testing::free_port();
        auto server = std::make_unique<testing::HttpPeer>(c.args, port);
        f.serve({McpFixture::http("web", server->url())});
        EXPECT_EQ(f.call("web", c.tool, c.arguments), (ToolCallText{false, c.text})) << c.args[1];
        // The old server has to be gone before the new one is made. A plain assignment would build
        // the new peer first, while the old one still held the port.
        server.reset();
        server = std::make_unique<testing::HttpPeer>(c.args, port);
        // The client still holds the session of the ended server. It must open a new one and send
        // the call again, with nothing of this visible in the answer.
        EXPECT_EQ(f.call("web", c.tool, c.arguments), (ToolCallText{false, c.text})) << c.args[1];
        // A tool list not read yet in the lost session is read in a new one.
        server.reset();
        server = std::make_unique<testing::HttpPeer>(c.args, port);
        auto tools = f.tools("web");
        ASSERT_TRUE(tools) << c.args[1] << ": " << tools.error();
        auto names = testing::tool_names(*tools);
        EXPECT_NE(std::find(names.begin(), names.end(), c.tool), names.end()) << c.args[1];
    }
}

TEST(McpClientRaw, an_http_server_that_dies_in_the_middle_of_its_answer_closed_like_a_stdio_one) {
    ASSERT_EQ(missing_peers(), "");
    McpFixture f;
    testing::HttpPeer server({testing::kRawServer.string(), "die", "http"}, testing::free_port());
    f.serve({McpFixture::http("raw", server.url())});
    // The transport's own reason follows the same "The server closed: " opening that a stdio
    // server's exit gets, so callers need not tell the two apart.
    EXPECT_EQ(f.call("raw", "raw"),
              (ToolCallText{true, "The server closed: The connection ended in the middle of the answer"}));
}

// A call given up on a server that never answers it: the server is told to
// drop it, and the next call answers, even with one thread for blocking
// work, which an HTTP request still held would keep.
TEST(McpClientRaw, a_call_given_up_is_cancelled_on_the_server_and_the_next_call_still_answers) {
    ASSERT_EQ(missing_peers(), "");
    const struct {
        const char* what;
        bool http;
        bool stopped;  // else it runs out of time
        ToolCallText answer;
        std::string reason;
    } cases[] = {
        {"stdio, stopped", false, true, {true, "Stopped"}, "The user stopped the answer"},
        {"http, stopped", true, true, {true, "Stopped"}, "The user stopped the answer"},
        {"stdio, late", false, false, {true, "raw did not answer in time"}, "The answer took too long"},
        {"http, late", true, false, {true, "raw did not answer in time"}, "The answer took too long"},
    };
    for (const auto& c : cases) {
        // With a single blocking thread, an abandoned HTTP request that kept it would starve both
        // the cancel notice and the last call.
        McpFixture f(RuntimeOptions{.blocking_threads = 1});
        const fs::path record = f.dir() / "record.jsonl";
        std::unique_ptr<testing::HttpPeer> peer;
        if (c.http) {
            peer = std::make_unique<testing::HttpPeer>(std::vector<std::string>{testing::kRawServer.string(), "answer", "http"},
                                                       testing::free_port(),
                                                       std::vector<std::string>{"MCP_RAW_RECORD=" + record.string()});
            f.serve({McpFixture::http("raw", peer->url())});
        } else {
            f.serve({McpFixture::raw("raw", "answer", {{"MCP_RAW_RECORD", record.string()}})});
        }
        // Reading the list first uses up ids 1 and 2, so the hanging call is known to be 3. It
        // also gets the handshake done before any limit is shortened.
        ASSERT_TRUE(f.tools("raw")) << c.what;
        // Held in an optional so that the short limit can be lifted in the middle of the test; the
        // stopped cases run with the normal one.
        std::optional<testing::ShortLimits> limits;
        if (!c.stopped) limits.emplace(McpLimits{.tools_call = 300ms});
        CancelToken stop;
        auto call = testing::start_task(
            f.runtime(), mcp_tool_result_text(f.hub(), "raw", "raw", json::object{{"hang", true}}, stop));
        const std::string sent_call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"raw","arguments":{"hang":true}}})";
        auto has_line = [&](const std::string& wanted) {
            const auto lines = read_lines(record);
            return std::find(lines.begin(), lines.end(), wanted) != lines.end();
        };
        // The stop must come after the server has the call, since a call that was not sent would
        // need no notice.
        ASSERT_TRUE(testing::wait_until([&] { return has_line(sent_call); }, "the call at the server")) << c.what;
        if (c.stopped) stop.cancel();
        EXPECT_EQ(testing::wait_for(call), c.answer) << c.what;
        // Back to the normal limits, so the next call is not cut off at 300 ms.
        limits.reset();
        // The notice names the call by its number and gives the reason, which differs between a
        // stop by the user and a lapse of time.
        const std::string notice = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":")" +
                                   c.reason + R"("}})";
        EXPECT_TRUE(testing::wait_until([&] { return has_line(notice); }, "the cancel notice")) << c.what;
        if (c.http)
            for (const auto& entry : record_lines(record))
                if (const auto* line = entry.as_object().if_contains("line"); line && line->as_string() == notice) {
                    // The notice must travel in the session the call was made in, the first one,
                    // or the server could not match the id to its call.
                    EXPECT_EQ(write_json(entry.at("session")), R"("raw-1")") << c.what;
                }
        // One more call on the same name shows that the abandoned one left the connection usable
        // and that a late answer to id 3 is not taken for this one.
        EXPECT_EQ(f.call("raw", "raw", json::object{{"x", 1}}), (ToolCallText{false, R"(raw {"x":1})"})) << c.what;
    }
}

TEST(McpClientPeers, json_bodies_and_notices_before_the_answer_are_read) {
    ASSERT_EQ(missing_peers(), "");
    McpFixture f;
    const std::vector<std::string> args{testing::peer_script("mcp_server.mjs").string(), "http"};
    testing::HttpPeer streams(args, testing::free_port());
    // The same script as the other peer, with one variable that makes it answer in plain JSON
    // bodies, so the two differ just in how the answer is framed.
    testing::HttpPeer bodies(args, testing::free_port(), {"MCP_SERVER_JSON=1"});
    f.serve({McpFixture::http("streams", streams.url()), McpFixture::http("bodies", bodies.url())});
    // The notice is the first message in the stream, so reading must go on past it until the
    // answer with the right id arrives.
    EXPECT_EQ(f.call("streams", "notice_first"), (ToolCallText{false, "after the notice"}));
    EXPECT_EQ(f.call("bodies", "parts"),
              (ToolCallText{false, "first\n[a picture, which Quorvane does not pass on yet]\nsecond"}));
}

}  // namespace
}  // namespace qv
