// The Codex app server's notifications as the news of a running turn.
#include "agents/codex_events.h"
#include "agents/line_fields.h"
#include "agents/rpc_turns.h"
#include "core/prices.h"

#include "support/bare_engines.h"
#include "support/fake_rpc_agents.h"
#include "support/news_collector.h"
#include "support/parsed.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::parsed;
using testing::WiredAgent;

// One notification as a test writes it. Both pointers are borrowed, so a text built at run time
// must outlive the call that sends it.
struct Note {
    const char* method;
    const char* params;  // "threadId" is added
};

// Starts each test with a turn already running in thread t1, with no spending limit. The
// notifications go straight to codex_event, so nothing here depends on how a line is read. Tests
// that need a limit or a fresh turn put a new one into the same session with turn.emplace.
class CodexEvents : public ::testing::Test {
protected:
    // The news values that the notifications give, one JSON text each.
    std::vector<std::string> news_of(std::initializer_list<Note> notes) {
        // The notes are sent before the lock is taken, because the news comes in through the sink
        // during the sending and the lock guards the list that is read and cleared below.
        for (const auto& note : notes) send(note);
        std::vector<std::string> texts;
        std::lock_guard guard(news.lock);
        for (const auto& value : news.news) texts.push_back(write_json(value));
        // Clearing makes each call return just the news since the one before. An empty call,
        // news_of({}), therefore sends nothing and collects what earlier send calls gave.
        news.news.clear();
        return texts;
    }
    // Writes the thread into the params, replacing one that is already there. The params must be a
    // JSON object, so tests of missing or null params call codex_event themselves.
    void send(const Note& note, const char* thread = "t1") {
        json::value params = parsed(note.params);
        params.as_object()["threadId"] = thread;
        codex_event(*wired.agent, note.method, params);
    }
    // Waits for the end of the turn the fixture began with. A turn put in later by a test has its
    // own channel, and its end has to be read from that receiver.
    RpcTurnOutcome end() {
        auto got = testing::run_task(bare.runtime, outcome.receive());
        // Two layers can be empty: the run may give no result, and the channel may close without
        // an outcome. Both become an error, so a check for success fails instead of reading a
        // missing value.
        if (!got || !*got) return std::unexpected(std::string("<no end>"));
        return **got;
    }

    // The order of these members matters, since they are built from top to bottom: the agent needs
    // the engines' files, and the session needs the agent, the news sink and the sending half of
    // the channel.
    testing::BareEngines bare{false};
    WiredAgent wired{RpcEngine::Codex, bare.engines->files};
    testing::CollectedNews news;
    // Both halves stay in the pair at first. The session then moves the sender out, while the
    // reference below keeps naming the receiver, which remains here.
    std::pair<OneshotSender<RpcTurnOutcome>, OneshotReceiver<RpcTurnOutcome>> channel = make_oneshot<RpcTurnOutcome>();
    OneshotReceiver<RpcTurnOutcome>& outcome = channel.second;
    RpcSessionRef session =
        testing::session_with_turn(*wired.agent, "t1", news.sink(), std::nullopt, "gpt-6.1-sol", std::move(channel.first));
};

using Lines = std::vector<std::string>;

// Notifications and the news values they give, in order.
struct Case {
    const char* name;
    std::vector<Note> notes;
    // The whole list is compared, so a missing, extra or reordered news value fails the case.
    Lines expected;
};

// Checks how an item's fields end up in a tool line. Any exit code that is a number is not assumed
// here; the traced case is 2, which adds "Exit code 2" on a new line after the output, while a
// null code adds nothing. A declined command counts as failed. For a file change the paths are
// joined with ", " and the diffs with line breaks, and an entry that lacks one of the two still
// gives the other.
TEST_F(CodexEvents, tool_items_become_tool_lines) {
    // The server name decides how an MCP call is shown: read_file from quorvane gets the kind
    // read, the mcp mark and its path as input, while create_issue from github gets the kind other
    // and, on failure, the error message as its output. A tool that is the number 7 has no usable
    // name and gives no line.
    const std::vector<Case> cases = {
        {"a declined command with its exit code",
         {{"item/started", R"({"item":{"type":"commandExecution","id":"c1","command":"ls -l","status":"inProgress"}})"},
          {"item/commandExecution/outputDelta", R"({"itemId":"c1","delta":"a.txt\n"})"},
          {"item/completed", R"({"item":{"type":"commandExecution","id":"c1","command":"ls -l","status":"declined",)"
                             R"("aggregatedOutput":"a.txt","exitCode":2}})"}},
         {R"({"tool":{"id":"c1","name":"commandExecution","kind":"run","state":"run","input":"ls -l"}})",
          R"({"tool":{"id":"c1","more":"a.txt\n"}})",
          R"({"tool":{"id":"c1","name":"commandExecution","kind":"run","state":"failed","input":"ls -l","out":"a.txt\nExit code 2"}})"}},
        {"a command without an exit code",
         {{"item/completed", R"({"item":{"type":"commandExecution","id":"c2","command":"pwd","status":"completed",)"
                             R"("aggregatedOutput":"/x","exitCode":null}})"}},
         {R"({"tool":{"id":"c2","name":"commandExecution","kind":"run","state":"done","input":"pwd","out":"/x"}})"}},
        {"a file change",
         {{"item/completed", R"({"item":{"type":"fileChange","id":"f1","status":"completed","changes":[)"
                             R"({"path":"a.txt","diff":"-x\n+y"},{"diff":"only a diff"},{"path":"b.txt"}]}})"}},
         {R"({"tool":{"id":"f1","name":"fileChange","kind":"edit","state":"done","input":"a.txt, b.txt","out":"-x\n+y\nonly a diff"}})"}},
        {"our own MCP tool and another server's failure",
         {{"item/completed", R"({"item":{"type":"mcpToolCall","id":"m1","server":"quorvane","tool":"read_file",)"
                             R"("status":"completed","arguments":{"path":"a.txt"},"result":{"content":[{"type":"text","text":"body"}]}}})"},
          {"item/completed", R"({"item":{"type":"mcpToolCall","id":"m2","server":"github","tool":"create_issue",)"
                             R"("status":"failed","arguments":{},"error":{"message":"no token"}}})"}},
         {R"({"tool":{"id":"m1","name":"read_file","kind":"read","state":"done","mcp":true,"input":"a.txt","out":"body"}})",
          R"({"tool":{"id":"m2","name":"create_issue","kind":"other","state":"failed","out":"no token"}})"}},
        {"plan tools and nameless calls give no line",
         {{"item/started", R"({"item":{"type":"mcpToolCall","id":"m3","server":"quorvane","tool":"update_steps"}})"},
          {"item/started", R"({"item":{"type":"mcpToolCall","id":"m4","server":"quorvane","tool":"TodoWrite"}})"},
          {"item/started", R"({"item":{"type":"mcpToolCall","id":"m5","server":"quorvane","tool":7}})"}},
         {}},
        {"a helper without prompt or tool",
         {{"item/started", R"({"item":{"type":"collabAgentToolCall","id":"h1","status":"inProgress"}})"}},
         {R"({"tool":{"id":"h1","name":"collabAgentToolCall","kind":"agent","state":"run","input":"A helper"}})"}},
    };
    // The cases run one after another on the same turn, so they use different item ids and each
    // one is emptied of its news before the next begins.
    for (const auto& c : cases) {
        for (const auto& note : c.notes) send(note);
        EXPECT_EQ(news_of({}), c.expected) << c.name;
    }
}

// Covers the items shown as steps of the turn: web searches, opened pages, pictures, reasoning and
// the plan.
TEST_F(CodexEvents, searches_pictures_and_reasoning_become_steps) {
    std::string ten;
    // Builds ten results, T0 to T9, with a comma before each but the first. All have https links,
    // so any that are dropped are dropped for their number.
    for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + R"({"title":"T)" + std::to_string(i) + R"(","url":"https://e/)" + std::to_string(i) + "\"}";
    // Kept in a named string because the note below holds just a pointer into it.
    const std::string ten_results = R"({"item":{"type":"webSearch","id":"w2","query":"q","action":{"type":"search"},"results":[)" + ten + "]}}";
    send({"item/completed", ten_results.c_str()});
    auto texts = news_of({});
    ASSERT_EQ(texts.size(), 1u);
    // Ten usable links go in and eight come out: the step's list of links is capped.
    EXPECT_EQ(parsed(texts[0]).at("step").at("links").as_array().size(), 8u);

    const std::vector<Case> cases = {
        {"a search of several queries, without links that are not http",
         {{"item/started", R"({"item":{"type":"webSearch","id":"w1","query":"cats"}})"},
          {"item/completed", R"({"item":{"type":"webSearch","id":"w1","query":"cats","action":{"type":"search",)"
                             R"("queries":["cats",1,"kittens"]},"results":[{"title":"Cats","url":"https://c"},)"
                             R"({"title":"x","url":"ftp://c"},{"url":"htt"},{"url":"http://d"}]}})"}},
         {R"({"status":"Searching the web","step":{"id":"w1","kind":"web","text":""}})",
          R"({"step":{"id":"w1","kind":"web","text":"cats, kittens","done":true,"links":[{"title":"Cats","url":"https://c"},{"title":null,"url":"http://d"}]}})"}},
        {"a page opened",
         {{"item/completed", R"({"item":{"type":"webSearch","id":"w3","query":"","action":{"type":"openPage","url":"https://p"}}})"}},
         {R"({"step":{"id":"w3","kind":"page","text":"https://p","done":true,"links":[]}})"}},
        {"a failed picture, one without a prompt, one with a long prompt",
         {{"item/started", R"({"item":{"type":"imageGeneration","id":"i1"}})"},
          {"item/completed", R"({"item":{"type":"imageGeneration","id":"i1","failure":{"kind":"x"},"savedPath":"/p.png"}})"},
          {"item/completed", R"({"item":{"type":"imageGeneration","id":"i2","result":"aGk="}})"},
          {"item/completed", R"({"item":{"type":"imageGeneration","id":"i3","savedPath":"/q.png","failure":null,)"
                             R"("revisedPrompt":"A very long prompt about a lighthouse on a cliff at dusk, with gulls"}})"},
          {"item/completed", R"({"item":{"type":"imageGeneration","id":"i4","result":""}})"}},
         {R"({"status":"Making the picture","step":{"id":"i1","kind":"make","text":""}})",
          R"({"step":{"id":"i1","done":true}})",
          R"({"step":{"id":"i2","done":true},"new_picture":{"file":null,"data":"aGk=","name":"Picture"}})",
          R"({"step":{"id":"i3","done":true},"new_picture":{"file":"/q.png","data":null,"name":"A very long prompt about a lighthouse on a cliff at dusk, wi"}})",
          R"({"step":{"id":"i4","done":true}})"}},
        {"reasoning summaries in two parts",
         {{"item/started", R"({"item":{"type":"reasoning","id":"r1"}})"},
          {"item/reasoning/summaryTextDelta", R"({"itemId":"r1","summaryIndex":0,"delta":"Look"})"},
          {"item/reasoning/summaryTextDelta", R"({"itemId":"r1","summaryIndex":0,"delta":"ing"})"},
          {"item/reasoning/summaryTextDelta", R"({"itemId":"r1","summaryIndex":1,"delta":"Decide"})"},
          {"item/completed", R"({"item":{"type":"reasoning","id":"r1"}})"},
          {"item/reasoning/summaryTextDelta", R"({"summaryIndex":0,"delta":"again"})"}},
         {R"({"status":"Thinking","step":{"id":"r1","kind":"think","text":""}})",
          R"({"status":"Thinking","step":{"id":"r1-0","kind":"think","more":"Look"}})",
          R"({"step":{"id":"r1-0","kind":"think","more":"ing"}})",
          R"({"step":{"id":"r1-0","done":true}})",
          R"({"status":"Thinking","step":{"id":"r1-1","kind":"think","more":"Decide"}})",
          R"({"step":{"id":"r1","done":true}})",
          R"({"step":{"id":"r1-1","done":true}})",
          R"({"status":"Thinking","step":{"id":"think-0","kind":"think","more":"again"}})"}},
        {"the plan",
         {{"turn/plan/updated", R"({"plan":[{"step":"Read","status":"completed"},{"step":"Write","status":"inProgress"},{"status":"pending"}]})"},
          {"turn/plan/updated", R"({"plan":null})"}},
         {R"({"plan":[{"text":"Read","state":"completed"},{"text":"Write","state":"in_progress"},{"text":null,"state":"pending"}]})",
          R"({"plan":[]})"}},
    };
    // In the reasoning case a part's id is the item id and the summary index, as in r1-0. The
    // first piece of a part brings the status, and a piece with index 1 closes r1-0 before r1-1
    // opens. The item's end closes r1 and then the part still open. A piece without an item id
    // falls back to think-0.
    for (const auto& c : cases) {
        for (const auto& note : c.notes) send(note);
        EXPECT_EQ(news_of({}), c.expected) << c.name;
    }
}

TEST_F(CodexEvents, answers_are_separated_and_commentary_becomes_plan_and_thinking) {
    // The delta of a commentary message gives no news. Its text is used when the item completes:
    // the two checklist lines become the plan, and what is left, trimmed, becomes a finished
    // thinking step.
    EXPECT_EQ(news_of({{"item/started", R"({"item":{"type":"agentMessage","id":"a0","phase":"commentary"}})"},
                       {"item/agentMessage/delta", R"({"itemId":"a0","delta":"hidden"})"},
                       {"item/completed", R"({"item":{"type":"agentMessage","id":"a0","phase":"commentary",)"
                                          R"("text":"  - [x] Read the notes\r\n* [>] Write it\n\nWorking on it.  "}})"}}),
              (Lines{R"({"plan":[{"text":"Read the notes","state":"completed"},{"text":"Write it","state":"in_progress"}]})",
                     R"({"step":{"id":"a0","kind":"think","text":"Working on it.","done":true}})"}));
    // A turn whose whole answer came as commentary still answers.
    EXPECT_EQ(news_of({{"turn/completed", R"({"turn":{"id":"u1","status":"completed","error":null}})"}}),
              (Lines{R"({"text":"Working on it."})", R"({"usage":{"in":0,"out":0,"usd":null}})"}));
    // A completed status with a null error ends the turn with a value, not an error.
    EXPECT_TRUE(end());

    auto [sender, receiver] = make_oneshot<RpcTurnOutcome>();
    // A new turn starts without a last message. That is why "One" below comes without a blank line
    // in front of it, although the session has already carried a turn.
    session->turn.emplace(news.sink(), std::nullopt, "gpt-6.1-sol", std::move(sender));
    // The separator depends on the item id. Two pieces of a1 follow each other directly, while the
    // first piece of a2 is preceded by a text of its own holding "\n\n".
    EXPECT_EQ(news_of({{"item/agentMessage/delta", R"({"itemId":"a1","delta":"One"})"},
                       {"item/agentMessage/delta", R"({"itemId":"a1","delta":" more"})"},
                       {"item/agentMessage/delta", R"({"itemId":"a2","delta":"Two"})"}}),
              (Lines{R"({"text":"One"})", R"({"text":" more"})", R"({"text":"\n\n"})", R"({"text":"Two"})"}));
}

// The reader takes the plain pieces of an answer in place and parses every
// other line: both roads must give the same news and leave the turn the same.
TEST(CodexReader, a_line_read_in_place_gives_the_news_of_its_parse) {
    // The line is fed exactly as written, so it may be broken JSON. A false in_place doesn't mean
    // that the line is invalid: the reader may refuse a valid line, which is then parsed.
    struct Case {
        const char* name;
        std::string line;
        bool in_place;  // whether the reader takes it without parsing
    };
    const std::string method = R"("method":"item/agentMessage/delta")";
    // Puts the params in as raw text, without checking or escaping them, so a case can hold
    // repeated keys, bad bytes or a wrong type.
    auto delta = [&](std::string params) { return "{" + method + R"(,"params":)" + params + "}"; };
    // The reader takes a line holding the method and params alone, where params has string values
    // for threadId and delta and perhaps turnId and itemId, in any order. Another key, a repeated
    // one (even when spelled with an escape), a null, a bad byte or trailing text makes it refuse.
    // In the byte cases a \x escape swallows all hex digits after it, so the text that follows
    // starts with a space or a letter outside a to f.
    const std::vector<Case> cases = {
        {"piece of the last message", delta(R"({"threadId":"t1","turnId":"u1","itemId":"a1","delta":"Hi"})"), true},
        {"piece of a new message", delta(R"({"threadId":"t1","turnId":"u1","itemId":"a2","delta":"Hi"})"), true},
        {"piece without a message", delta(R"({"threadId":"t1","delta":"Hi"})"), true},
        {"piece of commentary", delta(R"({"threadId":"t1","itemId":"a0","delta":"hidden"})"), true},
        {"empty piece", delta(R"({"threadId":"t1","itemId":"a1","delta":""})"), true},
        {"escapes", delta(R"({"threadId":"t1","itemId":"a1","delta":"a\n\"b\"\u00e9\ud83d\ude00\\\/\u0000"})"), true},
        {"escaped key", delta(R"({"threadId":"t1","itemId":"a1","d\u0065lta":"x"})"), true},
        {"unknown thread", delta(R"({"threadId":"t9","itemId":"a1","delta":"x"})"), true},
        {"params first", R"({"params":{"delta":"x","itemId":"a3","threadId":"t1"},)" + method + "}", true},
        {"white space", " \t{ \"method\" : \"item/agentMessage/delta\" , \"params\" : { \"threadId\" : \"t1\" , "
                        "\"delta\" : \"a b\" } } \r",
         true},
        {"plain piece in other letters", delta("{\"threadId\":\"t1\",\"itemId\":\"a1\",\"delta\":\"h\xc3\xa9 \xf0\x9f\x98\x80\"}"),
         true},
        {"plain piece with an escape", delta(R"({"threadId":"t1","turnId":"u1","itemId":"a1","delta":"a\"b"})"), true},
        {"plain piece and white space after it", delta(R"({"threadId":"t1","itemId":"a1","delta":"x"})") + " ", true},
        {"plain piece with its keys in another order", delta(R"({"delta":"x","itemId":"a2","turnId":"u1","threadId":"t1"})"),
         true},
        {"plain piece with a key that only starts like one", delta(R"({"threadIdx":"t1","delta":"x"})"), false},
        {"plain piece with bad UTF-8", delta("{\"threadId\":\"t1\",\"delta\":\"a\xed\xa0\x80\"}"), false},
        {"plain piece with a control byte in its turn", delta("{\"threadId\":\"t1\",\"turnId\":\"u\x01\",\"delta\":\"x\"}"),
         false},
        {"plain piece with empty params", delta("{}"), false},
        {"long plain piece with an escape", delta(R"({"threadId":"t1","itemId":"a1","delta":"a longer piece \"quoted\" here"})"),
         true},
        {"long plain piece with a control byte", delta("{\"threadId\":\"t1\",\"delta\":\"0123456789\x1f abcdef\"}"), false},
        {"long plain piece with bad UTF-8", delta("{\"threadId\":\"t1\",\"delta\":\"01234567 \xc3\x28 abcdef\"}"), false},
        {"long plain piece in other letters", delta("{\"threadId\":\"t1\",\"delta\":\"01234567 \xc3\xa9t\xc3\xa9 abcdef\"}"), true},
        {"tab between the keys", "{\t" + method + R"(,"params":{"threadId":"t1","delta":"x"}})", false},
        {"delta not a string", delta(R"({"threadId":"t1","itemId":"a1","delta":5})"), false},
        {"delta null", delta(R"({"threadId":"t1","itemId":"a1","delta":null})"), false},
        {"no delta", delta(R"({"threadId":"t1","itemId":"a1"})"), false},
        {"item null", delta(R"({"threadId":"t1","itemId":null,"delta":"x"})"), false},
        {"item a number", delta(R"({"threadId":"t1","itemId":7,"delta":"x"})"), false},
        {"no thread", delta(R"({"itemId":"a1","delta":"x"})"), false},
        {"thread a number", delta(R"({"threadId":1,"delta":"x"})"), false},
        {"another key in params", delta(R"({"threadId":"t1","delta":"x","extra":1})"), false},
        {"key twice", delta(R"({"threadId":"t1","delta":"x","delta":"y"})"), false},
        {"escaped key twice", delta(R"({"threadId":"t1","delta":"x","d\u0065lta":"y"})"), false},
        {"method twice", "{" + method + "," + method + R"(,"params":{"threadId":"t1","delta":"x"}})", false},
        {"a request id", R"({"id":4,)" + method + R"(,"params":{"threadId":"t1","delta":"x"}})", false},
        {"jsonrpc", R"({"jsonrpc":"2.0",)" + method + R"(,"params":{"threadId":"t1","delta":"x"}})", false},
        {"another method", R"({"method":"item/reasoning/summaryTextDelta","params":{"threadId":"t1","delta":"x"}})", false},
        {"params not an object", "{" + method + R"(,"params":[1]})", false},
        {"no params", "{" + method + "}", false},
        {"lone surrogate", delta(R"({"threadId":"t1","delta":"a\ud800b"})"), false},
        {"bad UTF-8", delta("{\"threadId\":\"t1\",\"delta\":\"a\xff\"}"), false},
        {"raw tab", delta("{\"threadId\":\"t1\",\"delta\":\"a\tb\"}"), false},
        {"bad escape", delta(R"({"threadId":"t1","delta":"a\qb"})"), false},
        {"trailing garbage", delta(R"({"threadId":"t1","delta":"x"})") + " x", false},
        {"cut short", "{" + method + R"(,"params":{"threadId":"t1","delta":"x"})", false},
        {"not an object", "[1,2]", false},
        {"not JSON", "hello", false},
    };
    // Runs one line through a new agent and turn, by the reader or by the parser, and returns all
    // the news of the run. Starting afresh keeps the state left by one road from reaching the
    // other.
    auto news_of = [](const std::string& line, bool reader, bool& taken) {
        testing::BareEngines bare{false};
        WiredAgent wired{RpcEngine::Codex, bare.engines->files};
        testing::CollectedNews news;
        auto session = testing::session_with_turn(*wired.agent, "t1", news.sink(), std::nullopt, "gpt-6.1-sol");
        const std::weak_ptr<RpcAgent> weak = wired.agent;
        // Falls back to parsing when the reader is not asked or refuses, so a line is handled by
        // one road and never by both. A line that is not JSON gives no value and is dropped.
        auto feed = [&](std::string_view text, bool by_reader) {
            bool took = by_reader && rpc_read_text(weak, text);
            if (!took)
                if (auto value = parse_json(text)) rpc_read_line(weak, std::move(*value));
            return took;
        };
        // Marks a0 as commentary first, so the case with a piece of a0 can show that both roads
        // hold it back.
        feed(R"({"method":"item/started","params":{"threadId":"t1","item":{"type":"agentMessage","id":"a0","phase":"commentary"}}})",
             false);
        // Makes a1 the last message. A tested piece of a1 then joins it directly, while one of a2
        // or a3 must bring the blank line.
        feed(R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":"a1","delta":"x"}})", false);
        // Just this line may take the reader's road; the ones around it are always parsed, so a
        // difference in the news comes from the tested line. If it was a piece of a2, the closing
        // "y" of a1 gets a blank line before it, which shows the state that was left.
        taken = feed(line, reader);
        // What the piece left in the turn: which message a next piece follows.
        feed(R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","itemId":"a1","delta":"y"}})", false);
        std::vector<std::string> texts;
        std::lock_guard guard(news.lock);
        for (const auto& value : news.news) texts.push_back(write_json(value));
        return texts;
    };
    for (const auto& c : cases) {
        // Holds which road the first run took. The second flag is there because the helper wants
        // one; that run never asks the reader.
        bool taken = false;
        bool parsed = false;
        auto read = news_of(c.line, true, taken);
        // Compares complete runs, so it covers the news of the line itself and its effect on the
        // piece after it.
        EXPECT_EQ(read, news_of(c.line, false, parsed)) << c.name;
        // Needed beside the comparison above: a reader that refused every line would give equal
        // news, and just this check would notice.
        EXPECT_EQ(taken, c.in_place) << c.name;
    }
    // An ACP agent's lines all take the ordinary road.
    testing::BareEngines bare{false};
    WiredAgent gemini{RpcEngine::Gemini, bare.engines->files};
    // The first case is one that the reader takes for Codex, so the refusal here is due to the
    // engine and not to the line.
    EXPECT_FALSE(rpc_read_text(gemini.agent, cases.front().line));
}

// The reader holds a turn's sink only while it hands over a piece: once
// the turn ends, nothing it captured is kept, and later pieces give nothing.
TEST(CodexReader, the_sink_of_an_ended_turn_is_not_kept_by_the_reader) {
    testing::BareEngines bare{false};
    WiredAgent wired{RpcEngine::Codex, bare.engines->files};
    // Serves as a marker for the sink's lifetime: the sink holds a copy of this pointer, and the
    // weak one beside it tells when the last copy is gone.
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    std::vector<std::string> texts;
    auto session = testing::session_with_turn(
        *wired.agent, "t1", [&texts, captured](json::value value) { texts.push_back(write_json(value)); });
    // From here on the sink's captures alone keep the value alive, so the watch expires exactly
    // when the last copy of the sink is destroyed.
    captured.reset();
    const std::weak_ptr<RpcAgent> weak = wired.agent;
    // Builds a line that the reader takes in place. The item and text are inserted unescaped, so
    // they must not contain quotes or backslashes.
    auto piece = [](std::string_view item, std::string_view text) {
        return R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","turnId":"u1","itemId":")" +
               std::string(item) + R"(","delta":")" + std::string(text) + R"("}})";
    };
    // Calls the reader directly and requires it to accept, since falling back to the parser would
    // leave the tested road unused.
    ASSERT_TRUE(rpc_read_text(weak, piece("a1", "One")));
    ASSERT_TRUE(rpc_read_text(weak, piece("a2", "Two")));
    EXPECT_EQ(texts, (Lines{R"({"text":"One"})", R"({"text":"\n\n"})", R"({"text":"Two"})"}));
    // A sink copied out of the turn still reaches the same news.
    NewsSink copy;
    {
        // The lock covers just the copying of the sink. The copy is called after the lock is
        // released.
        std::lock_guard guard(session->turn_lock);
        copy = session->turn->sink;
    }
    copy(json::object{{"text", "Three"}});
    EXPECT_EQ(texts.back(), R"({"text":"Three"})");
    // The copy holds the captured pointer too. Were it kept, the watch could not expire below,
    // whatever the reader did.
    copy = nullptr;

    finish_rpc_turn(*session, RpcTurnOutcome());
    // Fails if the reader or the ended turn still holds a copy of the sink.
    EXPECT_TRUE(watch.expired());
    // The reader still takes the late line, because accepting a line and having a turn to tell are
    // separate matters. The count stays at four: "One", the blank line, "Two" and "Three".
    EXPECT_TRUE(rpc_read_text(weak, piece("a2", "late")));
    EXPECT_EQ(texts.size(), 4u);
}

// The hot readers' string scan looks at eight bytes at a time: wherever its
// closing quote and a byte that refuses it fall in those eight, before or
// after the quote, it must read what a look at each byte reads.
TEST(LineFields, a_plain_string_reads_as_a_byte_by_byte_look_reads_it) {
    // What one read leaves behind: on success the text and the position just after the closing
    // quote, on refusal an empty text and the position unchanged.
    struct Read {
        bool plain = false;
        std::string text;
        std::size_t at = 0;
        bool operator==(const Read&) const = default;
    };
    // The slow, plain version that the scan is measured against. Looking for the first quote is
    // enough even with escaped quotes, because a backslash before it refuses the string anyway.
    auto by_bytes = [](std::string_view line, std::size_t at) {
        const std::size_t end = line.find('"', at);
        if (end == std::string_view::npos) return Read{false, "", at};
        const std::string_view text = line.substr(at, end - at);
        // The byte must be unsigned: as a signed char, the bytes of a letter such as \xc3\xa9
        // would be negative and count as control bytes.
        for (unsigned char byte : text)
            if (byte == '\\' || byte < 0x20) return Read{false, "", at};
        // Checks the text up to the quote and no further, so bad UTF-8 later in the line does not
        // refuse the string.
        if (!simdjson::validate_utf8(text.data(), text.size())) return Read{false, "", at};
        return Read{true, std::string(text), end + 1};
    };
    // Takes the position by value and lets the scan move that copy, so the result shows where the
    // scan stopped. On refusal the text is replaced by an empty one and the comparison doesn't
    // depend on what the scan left in it.
    auto scanned = [](std::string_view line, std::size_t at) {
        std::string_view text;
        const bool plain = plain_string_into(line, at, text);
        return Read{plain, plain ? std::string(text) : "", at};
    };
    // Holds bytes that refuse a string (a backslash, control bytes, broken UTF-8), bytes that must
    // pass (\x7f and the two-byte letter \xc3\xa9), and a quote, which ends the string early.
    const std::string odd[] = {"\\", "\x1f", "\x01", "\xff", "\xc3\xa9", "\xc3", "\"", "\x7f", "\x80"};
    std::size_t plain_reads = 0;
    // Lengths from 0 to 20 put the closing quote at every place within a group of eight, and also
    // beyond two full groups.
    for (std::size_t length = 0; length <= 20; ++length) {
        const std::string body(length, 'a');
        // The first line closes its string and the second never does, which must be refused
        // without reading past the end.
        std::vector<std::string> lines{"xyz" + body + "\",\"rest\"}}", "xyz" + body};
        for (const auto& byte : odd)
            for (std::size_t place = 0; place <= length + 10; ++place) {
                // The part after the string contains a backslash on purpose: it lies beyond the
                // closing quote and must not refuse the string.
                std::string line = "xyz" + body + "\",\"rest\\n\"}}";
                // The offset 3 skips "xyz". With a length of 5, place 5 puts the byte right before
                // the closing quote, place 6 right after it, and the last place, 15, well into the
                // rest.
                line.insert(3 + place, byte);
                lines.push_back(line);
            }
        for (const auto& line : lines)
            for (std::size_t at : {std::size_t{3}, std::size_t{2}, line.size(), line.size() + 1}) {
                // The starts are the string itself, one byte earlier to shift the groups of eight,
                // the end of the line, and one past it. The last must be refused with the position
                // left as it was.
                const Read expected = at > line.size() ? Read{false, "", at} : by_bytes(line, at);
                EXPECT_EQ(scanned(line, at), expected) << ::testing::PrintToString(line) << " from " << at;
                plain_reads += expected.plain;
            }
    }
    // Makes sure that some strings were really read, since two readers that refuse everything
    // would agree as well.
    EXPECT_GT(plain_reads, 0u);
}

// A line counts as a step when it has a mark in brackets, perhaps after bullet signs: a space is
// pending, x or X is completed and > is in progress. A line with another mark, such as [y], stays
// in the text.
TEST(CodexPlanSteps, checklist_lines_leave_the_rest_as_text) {
    struct Case {
        const char* text;
        const char* entries;
        const char* rest;
    };
    for (const auto& c : {Case{"[ ] one\n[X] two", R"([{"text":"one","state":"pending"},{"text":"two","state":"completed"}])", ""},
                          Case{"Just words\n  with a second line ", "[]", "Just words\n  with a second line"},
                          Case{"-*- [>]   spaced  \nrest", R"([{"text":"spaced","state":"in_progress"}])", "rest"},
                          Case{"[y] not a mark", "[]", "[y] not a mark"}}) {
        // The step's text loses its outer spaces, so "   spaced  " becomes "spaced". The remaining
        // text is trimmed at its ends but keeps the indent of its second line.
        auto steps = codex_plan_steps(c.text);
        EXPECT_EQ(write_json(steps.entries), c.entries) << c.text;
        EXPECT_EQ(steps.rest, c.rest) << c.text;
    }
}

TEST_F(CodexEvents, token_reports_count_from_the_turns_own_baseline) {
    // The totals run over the whole thread, so the first report fixes what came before this turn:
    // total minus last, which is 800 input, 90 cached and 45 output tokens. The second report then
    // gives 1500 - 800 = 700 input, 300 - 90 = 210 cached and 80 - 45 = 35 output. The news
    // carries the output count alone.
    EXPECT_EQ(news_of({{"thread/tokenUsage/updated",
                        R"({"tokenUsage":{"total":{"inputTokens":1000,"cachedInputTokens":100,"outputTokens":50},)"
                        R"("last":{"inputTokens":200,"cachedInputTokens":10,"outputTokens":5}}})"},
                       {"thread/tokenUsage/updated",
                        R"({"tokenUsage":{"total":{"inputTokens":1500,"cachedInputTokens":300,"outputTokens":80},)"
                        R"("last":{"inputTokens":500}}})"}}),
              (Lines{R"({"tokens":5})", R"({"tokens":35})"}));
    {
        std::lock_guard guard(session->turn_lock);
        EXPECT_EQ(session->turn->meter.input, 700u);
        EXPECT_EQ(session->turn->meter.cached, 210u);
    }
    // On the plan no cost is computed.
    EXPECT_EQ(news_of({{"turn/completed", R"({"turn":{"id":"u1","status":"failed","error":null}})"}}),
              Lines{R"({"usage":{"in":700,"out":35,"usd":null}})"});
    // A failed turn whose error is null still needs words for the user, so it ends with this
    // general sentence.
    EXPECT_EQ(end().error().text, "ChatGPT stopped");
    EXPECT_TRUE(news_of({{"item/agentMessage/delta", R"({"itemId":"late","delta":"x"})"}}).empty());
}

TEST_F(CodexEvents, a_turn_on_the_key_stops_at_its_limit_and_reports_its_usage_once) {
    auto [sender, receiver] = make_oneshot<RpcTurnOutcome>();
    // The second argument is the limit in dollars. A turn that has one runs on the key, so its
    // cost is computed, unlike that of the fixture's turn.
    session->turn.emplace(news.sink(), 0.05, "gpt-6.1-sol", std::move(sender));
    {
        std::lock_guard guard(session->turn_lock);
        // Sets the id by hand, as no turn/started is sent here. Without an id there would be
        // nothing to name in the interrupt expected below.
        session->turn->turn_id = "u1";
    }
    // Total and last are equal, so the baseline is zero. The 10000 input tokens stay under the
    // limit and give the token news alone.
    EXPECT_EQ(news_of({{"thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"inputTokens":10000,"outputTokens":10},)"
                                                     R"("last":{"inputTokens":10000,"outputTokens":10}}})"}}),
              Lines{R"({"tokens":10})"});
    auto over = news_of({{"thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"inputTokens":30000,"outputTokens":20},)"
                                                       R"("last":{"inputTokens":20000,"outputTokens":10}}})"}});
    // Stops the test when the size is wrong, because the lines below index into the list.
    ASSERT_EQ(over.size(), 2u);
    EXPECT_EQ(over[0], R"({"tokens":20})");
    auto usage = parsed(over[1]).at("usage");
    EXPECT_EQ(usage.at("in"), 30000);
    EXPECT_GE(usage.at("usd").to_number<double>(), 0.05);
    // The outcome is there although no turn/completed was sent: passing the limit ends the turn by
    // itself and also writes the interrupt to the agent.
    auto got = testing::run_task(bare.runtime, receiver.receive());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->error(), monthly_limit_reached());
    auto written = wired.next_line(bare.runtime);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->at("method"), "turn/interrupt");
    EXPECT_EQ(write_json(written->at("params")), R"({"threadId":"t1","turnId":"u1"})");
    // A stop that comes after the limit has ended the turn must not report the usage a second
    // time.
    rpc_cancel_turn(*wired.agent, *session);
    EXPECT_TRUE(news_of({}).empty()) << "the usage is reported once";
}

TEST_F(CodexEvents, a_model_the_price_table_lacks_still_stops_at_the_limit_at_an_estimate) {
    auto [sender, receiver] = make_oneshot<RpcTurnOutcome>();
    session->turn.emplace(news.sink(), 0.05, "gpt-6.4-sol", std::move(sender));
    auto over = news_of({{"thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"inputTokens":30000,"outputTokens":20},)"
                                                       R"("last":{"inputTokens":30000,"outputTokens":20}}})"}});
    ASSERT_EQ(over.size(), 2u);
    auto usage = parsed(over[1]).at("usage");
    // The estimate equals the price of gpt-6.2-sol for the same 30000 input, 0 cached and 20
    // output tokens, and the news marks it as estimated. A missing price must not switch the limit
    // off.
    EXPECT_DOUBLE_EQ(usage.at("usd").to_number<double>(), *turn_cost("gpt-6.2-sol", {30000, 0, 20}));
    EXPECT_EQ(usage.at("estimated"), true);
    auto got = testing::run_task(bare.runtime, receiver.receive());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->error(), monthly_limit_reached());
}

TEST_F(CodexEvents, errors_on_the_key_end_the_turn_with_the_companys_sentence) {
    // On the plan an error notification waits for the turn's end.
    EXPECT_TRUE(news_of({{"error", R"({"error":{"message":"insufficient_quota"},"willRetry":false})"}}).empty());
    auto [sender, receiver] = make_oneshot<RpcTurnOutcome>();
    session->turn.emplace(news.sink(), 5.0, "gpt-6.1-sol", std::move(sender));
    // An error that will be retried is not the end, even on the key, so the turn goes on without
    // news.
    EXPECT_TRUE(news_of({{"error", R"({"error":{"message":"stream disconnected"},"willRetry":true})"}}).empty());
    // Without a retry the error itself ends the turn, and no turn/completed is needed. The message
    // is turned into a sentence that tells the user what to do.
    send({"error", R"({"error":{"message":"You exceeded your current quota"},"willRetry":false})"});
    auto got = testing::run_task(bare.runtime, receiver.receive());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->error().text,
              "Your OpenAI account has no credit left for this key. Add credit on OpenAI's billing page, then send again.");

    auto [failed_sender, failed] = make_oneshot<RpcTurnOutcome>();
    session->turn.emplace(news.sink(), 5.0, "gpt-6.1-sol", std::move(failed_sender));
    // An error that arrives inside turn/completed goes through the same translation as one from an
    // error notification.
    send({"turn/completed", R"({"turn":{"id":"u2","status":"failed","error":{"message":"429 Too Many Requests"}}})"});
    auto ended = testing::run_task(bare.runtime, failed.receive());
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->error().text, "OpenAI says you are sending too much right now. Wait a minute, then send again.");
}

TEST_F(CodexEvents, the_late_end_of_a_stopped_turn_does_not_end_the_next_one) {
    {
        std::lock_guard guard(session->turn_lock);
        // Names the stopped turn that this one took the place of, while the new turn has no id of
        // its own yet.
        session->turn->replaced_turn_id = "old";
    }
    EXPECT_TRUE(news_of({{"turn/completed", R"({"turn":{"id":"old","status":"interrupted"}})"}}).empty());
    // Once the turn has its id, the end must carry that id: "other" is ignored and "new" ends the
    // turn with a single news value, its usage.
    send({"turn/started", R"({"turn":{"id":"new"}})"});
    EXPECT_TRUE(news_of({{"turn/completed", R"({"turn":{"id":"other","status":"completed"}})"}}).empty());
    EXPECT_EQ(news_of({{"turn/completed", R"({"turn":{"id":"new","status":"completed"}})"}}).size(), 1u);
    EXPECT_TRUE(end());
}

TEST_F(CodexEvents, notifications_of_unknown_threads_give_nothing) {
    // Covers three ways to miss the session: a thread nobody runs, params without a thread, and
    // params that are null. The last two bypass send, which would add the thread.
    send({"item/agentMessage/delta", R"({"itemId":"a","delta":"x"})"}, "other");
    codex_event(*wired.agent, "item/agentMessage/delta", parsed(R"({"delta":"x"})"));
    codex_event(*wired.agent, "turn/completed", json::value());
    EXPECT_TRUE(news_of({}).empty());
    // The agent must not get an answer either, so the lines written to it are checked as well as
    // the news.
    EXPECT_TRUE(wired.written_now(bare.runtime).empty());
}

TEST_F(CodexEvents, a_stop_before_the_turn_id_interrupts_once_the_id_arrives) {
    // The stop comes while the turn has no id, so it has to be remembered until turn/started
    // brings one.
    rpc_cancel_turn(*wired.agent, *session);
    EXPECT_TRUE(wired.written_now(bare.runtime).empty()) << "no id to interrupt yet";
    send({"turn/started", R"({"turn":{"id":"u9","status":"inProgress"}})"});
    auto written = wired.next_line(bare.runtime);
    ASSERT_TRUE(written);
    EXPECT_EQ(write_json(*written), R"({"id":1,"method":"turn/interrupt","params":{"threadId":"t1","turnId":"u9"}})");
    // The late answer to turn/start records the id again without a second interrupt.
    codex_cancel_on_stop(*wired.agent, *session, "u9");
    EXPECT_TRUE(wired.written_now(bare.runtime).empty());
    // Pieces that arrive after the stop give no news, although the session is still known.
    EXPECT_TRUE(news_of({{"item/agentMessage/delta", R"({"itemId":"a","delta":"late"})"}}).empty());

    // With the id known, the stop interrupts at once.
    session->turn.emplace(news.sink(), std::nullopt, "gpt-6.1-sol", std::nullopt);
    // Recording the id of a turn that nobody has stopped writes nothing; the stop that follows
    // then finds the id and interrupts at once.
    codex_cancel_on_stop(*wired.agent, *session, "u10");
    rpc_cancel_turn(*wired.agent, *session);
    written = wired.next_line(bare.runtime);
    ASSERT_TRUE(written);
    EXPECT_EQ(write_json(written->at("params")), R"({"threadId":"t1","turnId":"u10"})");
    // The request id counts the requests written to the agent, so 2 also confirms that the first
    // stop wrote a single interrupt.
    EXPECT_EQ(written->at("id"), 2);
}

}  // namespace
}  // namespace qv
