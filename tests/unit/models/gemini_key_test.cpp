// Gemini on the user's key against a local server standing in for Google,
// with the program's real tool endpoint answering the model's tool calls.
#include "models/gemini_key.h"

#include "answer/engine_dispatch.h"
#include "core/app.h"
#include "tools/catalogue.h"
#include "tools/prompts.h"

#include "support/parsed.h"
#include "support/app_fixture.h"
#include "support/https_server.h"
#include "support/news_collector.h"
#include "support/run_task.h"
#include "support/sse_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

namespace qv {
namespace {

using testing::parsed;
namespace fs = std::filesystem;
using testing::SeenRequest;
using testing::TestAnswer;

using TurnOutcome = std::expected<void, std::string>;

// Handed to the engine by turn() and expected back unchanged in the x-goog-api-key header.
constexpr std::string_view kKey = "AIza-test-key";
constexpr std::string_view kModel = "gemini-4-carbon";  // priced at $4 a million input tokens

Message user(std::string text) {
    return Message{.role = "user", .text = std::move(text)};
}
Message assistant(std::string text) {
    return Message{.role = "assistant", .text = std::move(text)};
}

json::value text_part(std::string text) {
    return json::object{{"text", std::move(text)}};
}
// The flag beside the text is what sets this part apart from answer text, so it must surface as a
// thinking step and not as part of the reply.
json::value thought(std::string text) {
    return json::object{{"text", std::move(text)}, {"thought", true}};
}
// The name is not checked, so a test can pass an empty one to build a call that must not run.
json::value call_part(std::string name, json::value args) {
    return json::object{{"functionCall", json::object{{"name", std::move(name)}, {"args", std::move(args)}}}};
}
json::value read_call(std::string path) {
    return call_part("read_file", json::object{{"path", std::move(path)}});
}

// One stream value with the first candidate's parts and, when given, the usage counts.
json::value chunk(json::array parts, std::optional<json::object> usage = std::nullopt) {
    json::object value{
        {"candidates", json::array{json::object{{"content", json::object{{"role", "model"}, {"parts", parts}}}}}}};
    // Without counts the member is left out altogether rather than sent as null, as in a stream
    // event that reports no usage.
    if (usage) value["usageMetadata"] = std::move(*usage);
    return value;
}

// A 200 answer whose body streams each value as one event, one piece each.
TestAnswer stream(std::vector<json::value> values) {
    TestAnswer answer{.headers = {{"Content-Type", "text/event-stream"}}};
    // The blank line ends an event. One piece for each event lets a test cut or stall the
    // connection exactly between two events.
    for (const auto& value : values) answer.pieces.push_back("data: " + write_json(value) + "\r\n\r\n");
    return answer;
}

// The body is raw text and not a JSON value, so that a test can also send something that does not
// parse.
TestAnswer refusal(int status, std::string body) {
    return TestAnswer{.status = status, .headers = {{"Content-Type", "application/json"}}, .pieces = {std::move(body)}};
}

// The counts are fixed at 10 tokens in and 2 out, which the cost expected in the first test relies
// on.
TestAnswer said(std::string text) {
    return stream({chunk({text_part(std::move(text))}, json::object{{"promptTokenCount", 10}, {"candidatesTokenCount", 2}})});
}

// Google's stand-in: the n-th request gets the script's n-th answer, or
// what `rest` gives once the script has run out.
class FakeGoogle {
public:
    FakeGoogle() :
        m_server([this](const SeenRequest&) { return next(); }),
        m_base("QUORVANE_TEST_API_BASE", m_server.base_url().c_str()),
        m_authority("QUORVANE_TEST_CA_FILE", m_server.certificate_file().c_str()) {}

    // Replaces the script, goes back to its first answer and drops an earlier `rest` when none is
    // given. The server's record of requests is not cleared, so a test that calls this twice sees
    // the requests of both scripts counted together.
    void script(std::vector<TestAnswer> answers, std::function<TestAnswer()> rest = {}) {
        // next() takes the same lock, so a request that arrives meanwhile is answered from the old
        // script or the new one, never from a mix of the two.
        std::lock_guard guard(m_lock);
        m_script = std::move(answers);
        m_next = 0;
        m_rest = std::move(rest);
    }
    std::vector<SeenRequest> requests() const { return m_server.requests(); }
    // The JSON bodies of the requests so far.
    std::vector<json::value> bodies() const {
        std::vector<json::value> all;
        for (const auto& request : m_server.requests()) all.push_back(parsed(request.body));
        return all;
    }
    bool wait_for_requests(std::size_t count) { return m_server.wait_for_requests(count); }

private:
    // Runs for each request the server receives. The lock is still held while `rest` runs, so that
    // function must not call script(), which would lock the same mutex again.
    TestAnswer next() {
        std::lock_guard guard(m_lock);
        if (m_next < m_script.size()) return m_script[m_next++];
        if (m_rest) return m_rest();
        // An unexpected extra request gets an error with its own wording, so the test fails on a
        // text that names the cause instead of waiting for an answer.
        return refusal(500, R"({"error":{"message":"the test's script ran out"}})");
    }

    std::mutex m_lock;
    std::vector<TestAnswer> m_script;
    std::size_t m_next = 0;
    std::function<TestAnswer()> m_rest;
    // Members are built in the order they are declared. The server comes after the script state
    // its handler reads, and before the two settings that take its address and certificate.
    // Destruction runs the other way, so the handler's state outlives the server.
    testing::TestHttpsServer m_server;
    testing::ScopedEnv m_base;
    testing::ScopedEnv m_authority;
};

class GeminiKey : public ::testing::Test {
protected:
    // The member declarations below have already built the server, the app and the temporary
    // folder by the time this body fills the folder.
    GeminiKey() : app(fixture.app().state<App>()) {
        fs::create_directories(m_folder.path() / "site");
        // The path is resolved first, because a temporary folder may be reached through a symbolic
        // link and the tests compare text built from this path.
        folder = fs::canonical(m_folder.path() / "site").string();
        write("hello.txt", "hello from the folder\n");
        // The tool endpoint refuses to open this file, which gives the tests a call that fails.
        write(".env", "KEY=1\n");
    }

    // Binary mode keeps the bytes as given on every platform; the picture test compares their
    // encoded form exactly.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(fs::path(folder) / name, std::ios::binary) << text;
    }

    // Builds one request to the engine. The budget travels with the key, in dollars, and the pane
    // is always "p1", the name the stop test uses to reach the running answer.
    EngineTurn turn(std::vector<Message> messages, NewsSink sink, Pick pick, double budget) {
        return EngineTurn{.key = ClaudeKey{std::string(kKey), budget},
                          .engines = app->engine_state,
                          .pane = "p1",
                          .pick = std::move(pick),
                          .messages = std::move(messages),
                          .sink = std::move(sink),
                          .folder = folder};
    }

    static Pick gemini(std::optional<std::string> level = std::nullopt) {
        return Pick{.kind = "gemini", .model = std::string(kModel), .level = std::move(level)};
    }

    // The answer's outcome: "<ok>" or its error text.
    std::string answer(std::vector<Message> messages, Pick pick = gemini(), double budget = 100) {
        auto outcome = testing::run_task(fixture.app().runtime(),
                                         run_engine_turn(turn(std::move(messages), news.sink(), std::move(pick), budget)));
        if (!outcome) return "<none>";
        return outcome->has_value() ? "<ok>" : outcome->error().text;
    }

    std::vector<json::value> news_with(std::string_view key) { return news.with(key); }

    // Declared before the app fixture so that the server's address and certificate are in the
    // environment before the app is built, and stay there until it is gone.
    FakeGoogle google;
    testing::AppFixture fixture;
    std::shared_ptr<App> app;
    testing::CollectedNews news;
    std::string folder;

private:
    testing::TempDir m_folder;
};

// Follows one complete round: what the request carries, which tools it offers, and what the chat
// is told about text and cost.
TEST_F(GeminiKey, a_text_answer_sends_the_key_system_text_tools_and_thinking_level) {
    google.script({said("Hello there")});
    EXPECT_EQ(answer({user("Say hello")}, gemini("high")), "<ok>");
    EXPECT_EQ(news.text(), "Hello there");

    auto requests = google.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1beta/models/gemini-4-carbon:streamGenerateContent?alt=sse");
    EXPECT_EQ(requests[0].header("x-goog-api-key"), kKey);
    const json::object body = parsed(requests[0].body).as_object();
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    // Comparing the whole list pins the order of the members as well, and fails if the request
    // gains one.
    EXPECT_EQ(keys, (std::vector<std::string>{"systemInstruction", "contents", "tools", "generationConfig"}));
    const std::string system(body.at("systemInstruction").at("parts").at(0).at("text").as_string());
    // Only the beginning is compared, so the system text may go on after the tool instructions.
    EXPECT_TRUE(system.starts_with(tools_system_prompt(folder, folder_commands(*app->files_state, folder)))) << system;
    EXPECT_EQ(write_json(body.at("contents")), R"([{"role":"user","parts":[{"text":"Say hello"}]}])");
    EXPECT_EQ(write_json(body.at("generationConfig")),
              R"({"thinkingConfig":{"thinkingLevel":"high","includeThoughts":true}})");

    std::vector<std::string> names;
    for (const auto& declaration : body.at("tools").at(0).at("functionDeclarations").as_array())
        names.emplace_back(declaration.at("name").as_string());
    // Looking for a tool that must be there guards the two checks after it, which an empty list
    // would also pass.
    EXPECT_NE(std::find(names.begin(), names.end(), "read_file"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "view_picture"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "make_picture"), names.end());

    auto usage = news_with("usage");
    ASSERT_EQ(usage.size(), 1u);
    // Ten input tokens at $4 a million cost 0.00004 dollars. The other 0.00004 is for the two
    // output tokens, which makes $20 a million.
    EXPECT_EQ(write_json(usage[0]), R"({"usage":{"in":10,"out":2,"usd":0.00008}})");
}

TEST_F(GeminiKey, a_model_name_that_does_not_fit_an_address_sends_nothing) {
    // The name becomes part of the request's path, so a slash, a space, a letter outside ASCII, a
    // question mark or nothing at all must be refused before a connection is made.
    for (std::string model : {"gemini/4", "gemini 4", "g\u00e9mini-4", "gemini-4?alt=x", ""}) {
        Pick pick = gemini();
        pick.model = model;
        EXPECT_EQ(answer({user("hi")}, pick), "That model name does not work") << model;
    }
    EXPECT_TRUE(google.requests().empty());
}

// Whole messages are dropped from the oldest end until the rest fits, then leading assistant
// messages go too. The newest message is sent whatever its size.
TEST_F(GeminiKey, history_is_chosen_by_bytes_and_starts_at_a_user_message) {
    struct Case {
        const char* what;
        std::vector<Message> messages;
        std::vector<std::string> roles;  // of the contents sent
    };
    const std::string big(100'000, 'a');
    const std::string middle(60'000, 'b');
    // The first case holds 100,000 + 60,000 + 10 bytes, which is too much, while the last two
    // messages with 60,010 bytes fit. In the last case the message texts alone come to 60,002
    // bytes and would all fit; only the attached file's 100,000 bytes push the oldest message out,
    // and the assistant message after it then goes as well.
    const std::vector<Case> cases = {
        {"the oldest passes the limit", {user(big), user(middle), user("0123456789")}, {"user", "user"}},
        {"what remains starts with an assistant", {user(big), assistant(middle), user("0123456789")}, {"user"}},
        {"a huge newest message goes alone", {user("before"), user(std::string(200'000, 'c'))}, {"user"}},
        {"leading assistant messages are left out",
         {assistant("a"), user("b"), assistant("c"), user("d")},
         {"user", "model", "user"}},
        {"a file's text counts", {Message{.role = "user", .text = "x", .files = {Attached{.name = "f", .text = big}}},
                                  assistant(middle), user("y")}, {"user"}},
    };
    // The server keeps every request across the cases, so the expected number grows by one each
    // time and the newest body is the one to read.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        google.script({said("ok")});
        EXPECT_EQ(answer(c.messages), "<ok>") << c.what;
        auto bodies = google.bodies();
        ASSERT_EQ(bodies.size(), ++sent) << c.what;
        std::vector<std::string> roles;
        for (const auto& content : bodies.back().at("contents").as_array())
            roles.emplace_back(content.at("role").as_string());
        EXPECT_EQ(roles, c.roles) << c.what;
        // Whatever was dropped, the newest message must arrive with its text uncut, as the last
        // part of the last content.
        const auto& last = bodies.back().at("contents").as_array().back();
        EXPECT_EQ(last.at("parts").as_array().back().at("text"), json::value(c.messages.back().text)) << c.what;
    }
}

TEST_F(GeminiKey, pictures_go_before_the_text_of_their_message) {
    const std::string picture = (fs::path(folder) / "dot.png").string();
    // The seven bytes are no real picture. They come back as twelve base64 characters with two of
    // padding, so the file is passed on without being decoded, under the type named in the
    // attachment.
    write("dot.png", "PNGDATA");
    Message message{.role = "user",
                    .text = "What is this?",
                    .files = {Attached{.name = "dot.png", .image = "image/png", .path = picture}}};
    google.script({said("A dot")});
    EXPECT_EQ(answer({message}), "<ok>");
    auto bodies = google.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(write_json(bodies[0].at("contents")),
              R"([{"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"UE5HREFUQQ=="}},)"
              R"({"text":"What is this?\n[Picture attached: dot.png]"}]}])");

    // The message holds only a path, and the file is read anew for each answer. Once it is gone
    // the answer ends before anything is sent, so the request count stays at one.
    fs::remove(picture);
    EXPECT_EQ(answer({message}), "A picture in this chat is not there any more");
    EXPECT_EQ(google.requests().size(), 1u);
}

// The first request asks for the level and is refused, the second repeats the same contents with
// no thinking settings, and the third, after the tool call, asks for thoughts again but still
// without the level.
TEST_F(GeminiKey, a_first_400_is_sent_again_without_a_level_and_later_ones_end_the_answer) {
    google.script({refusal(400, R"({"error":{"message":"thinking level not supported"}})"),
                   stream({chunk({read_call("hello.txt")})}), said("Read it")});
    EXPECT_EQ(answer({user("Read hello.txt")}, gemini("high")), "<ok>");
    auto bodies = google.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(write_json(bodies[0].at("generationConfig")),
              R"({"thinkingConfig":{"thinkingLevel":"high","includeThoughts":true}})");
    EXPECT_EQ(write_json(bodies[1].at("generationConfig")), "{}");
    EXPECT_EQ(write_json(bodies[1].at("contents")), write_json(bodies[0].at("contents")));
    EXPECT_EQ(write_json(bodies[2].at("generationConfig")), R"({"thinkingConfig":{"includeThoughts":true}})");

    // Here the first request succeeds and the 400 comes on the second, so it is not sent again.
    // With the three requests before, that makes five.
    google.script({stream({chunk({read_call("hello.txt")})}), refusal(400, R"({"error":{"message":"Bad turn"}})")});
    EXPECT_EQ(answer({user("Read hello.txt")}, gemini("high")), "API key call failed (400): Bad turn");
    EXPECT_EQ(google.requests().size(), 5u);
}

TEST_F(GeminiKey, refused_requests_end_with_the_users_sentence) {
    struct Case {
        std::vector<TestAnswer> answers;
        std::string expected;
    };
    // Longer than the 250 characters kept of a message, so the expected text shows the cut.
    const std::string long_message(300, 'm');
    // Rows with a 400 need two refusals, because the first is sent again even though no level was
    // picked. The other statuses end the answer at once; another try would run the script out and
    // change the text. An error inside a 200 stream is treated alike: its code 429 gives the same
    // sentence as the status, and an error without a message falls back to a fixed text.
    const std::vector<Case> cases = {
        {{refusal(400, "{}"), refusal(400, R"({"error":{"message":"still bad"}})")}, "API key call failed (400): still bad"},
        {{refusal(429, R"({"error":{"message":"slow down"}})")},
         "Google says you are sending too much right now. Wait a minute, then send again."},
        {{refusal(400, "{}"), refusal(400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})")},
         "Google did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead."},
        {{refusal(500, R"({"error":{"message":")" + long_message + R"("}})")},
         "API key call failed (500): " + long_message.substr(0, 250)},
        {{refusal(503, "not json")}, "API key call failed (503): "},
        {{stream({json::object{{"error", json::object{{"code", 429}, {"message", "Resource has been exhausted"}}}}})},
         "Google says you are sending too much right now. Wait a minute, then send again."},
        {{stream({chunk({text_part("partial ")}), json::object{{"error", json::object{{"message", "Overloaded"}}}}})},
         "Gemini stopped: Overloaded"},
        {{stream({json::object{{"error", json::object()}}})}, "Gemini stopped: Gemini stopped"},
    };
    for (const auto& c : cases) {
        google.script(c.answers);
        EXPECT_EQ(answer({user("hi")}), c.expected);
    }
}

TEST_F(GeminiKey, thoughts_open_one_step_that_closes_before_the_text) {
    google.script({stream({chunk({thought("Let me see. ")}), chunk({thought("Yes.")}),
                           chunk({text_part("Answer"), thought("Again")}, json::object{{"thoughtsTokenCount", 4}})})});
    EXPECT_EQ(answer({user("hi")}), "<ok>");
    std::vector<std::string> shown;
    {
        // The list is read directly here and not through with() or text(), so the lock must be
        // held for the whole loop.
        std::lock_guard guard(news.lock);
        for (const auto& value : news.news)
            if (!value.as_object().contains("usage")) shown.push_back(write_json(value));
    }
    // The first thought opens a step and later ones only add to it. Text closes the open step
    // before it is shown, and a thought after that opens a new step with the next number. A step
    // still open when the stream ends is closed last, after the token count.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         R"({"status":"Thinking","step":{"id":"think1","kind":"think","more":"Let me see. "}})",
                         R"({"step":{"id":"think1","more":"Yes."}})",
                         R"({"step":{"id":"think1","done":true}})",
                         R"({"text":"Answer"})",
                         R"({"status":"Thinking","step":{"id":"think2","kind":"think","more":"Again"}})",
                         R"({"tokens":4})",
                         R"({"step":{"id":"think2","done":true}})",
                     }));
    // Thoughts are not sent back to the model.
    EXPECT_EQ(google.requests().size(), 1u);
}

TEST_F(GeminiKey, an_answer_needs_text_or_output_tokens) {
    struct Case {
        TestAnswer answer;
        std::string expected;
    };
    // Thoughts alone are no answer unless the counts show output: 3 thought tokens are enough,
    // while a negative or fractional count is ignored.
    const std::vector<Case> cases = {
        {stream({chunk({thought("hmm")})}), "Gemini sent no answer"},
        {stream({chunk({thought("hmm")}, json::object{{"thoughtsTokenCount", 3}})}), "<ok>"},
        {stream({chunk({thought("hmm")}, json::object{{"thoughtsTokenCount", -3}, {"candidatesTokenCount", 1.5}})}),
         "Gemini sent no answer"},
        {stream({}), "Gemini sent no answer"},
        // A call without a name is not run, so nothing asked for a tool.
        {stream({chunk({call_part("", json::object())})}), "Gemini sent no answer"},
    };
    for (const auto& c : cases) {
        google.script({c.answer});
        EXPECT_EQ(answer({user("hi")}), c.expected);
    }
    // One request for each case means that an empty answer is not tried again.
    EXPECT_EQ(google.requests().size(), cases.size());
    EXPECT_TRUE(news_with("tool").empty());
}

// Takes three rounds: one call, then two calls with a nameless one between them, then the closing
// text. Each round's model turn and its tool answers are added to the contents of the next
// request.
TEST_F(GeminiKey, calls_run_on_the_endpoint_and_their_answers_go_back_in_order) {
    const json::value nameless = json::object{{"functionCall", json::object{{"args", json::object{{"x", 1}}}}}};
    google.script({stream({chunk({text_part("Looking. "), read_call("hello.txt")})}),
                   stream({chunk({read_call("hello.txt"), nameless, read_call(".env")},
                                 json::object{{"promptTokenCount", 50}, {"candidatesTokenCount", 5}})}),
                   said("Done")});
    EXPECT_EQ(answer({user("Read my files")}), "<ok>");
    auto bodies = google.bodies();
    ASSERT_EQ(bodies.size(), 3u);

    // The third request carries the user's message and two pairs of model turn and tool answers,
    // so 1 + 2 + 2 contents.
    const auto& contents = bodies[2].at("contents").as_array();
    ASSERT_EQ(contents.size(), 5u);
    EXPECT_EQ(write_json(contents[1]),
              R"({"role":"model","parts":[{"text":"Looking. "},{"functionCall":{"name":"read_file","args":{"path":"hello.txt"}}}]})");
    // The file ends in a line break, but the result the model gets does not.
    EXPECT_EQ(write_json(contents[2]),
              R"({"role":"user","parts":[{"functionResponse":{"name":"read_file","response":{"result":"hello from the folder"}}}]})");
    // The nameless call stays in the model's turn but gets no response.
    EXPECT_EQ(contents[3].at("parts").as_array().size(), 3u);
    EXPECT_EQ(contents[3].at("parts").at(1), nameless);
    EXPECT_EQ(write_json(contents[4]),
              R"({"role":"user","parts":[)"
              R"({"functionResponse":{"name":"read_file","response":{"result":"hello from the folder"}}},)"
              R"({"functionResponse":{"name":"read_file","response":{"error":"Error: That file usually holds passwords or keys, so Quorvane keeps it closed"}}}]})");

    std::vector<std::string> lines;
    for (const auto& value : news_with("tool")) {
        const auto& line = value.at("tool");
        lines.push_back(std::string(line.at("id").as_string()) + " " + std::string(line.at("state").as_string()));
    }
    // An id is the round and the call's place in it, both from zero. The nameless call takes no
    // number, so .env is g1-1 although it is the third part. Each call finishes before the next
    // one starts.
    EXPECT_EQ(lines, (std::vector<std::string>{"g0-0 run", "g0-0 done", "g1-0 run", "g1-0 done", "g1-1 run",
                                               "g1-1 failed"}));
    std::size_t working = 0;
    for (const auto& value : news_with("status")) working += value.at("status") == json::value("Working");
    // Three calls ran, but only two responses asked for tools, and the status is sent for the
    // response.
    EXPECT_EQ(working, 2u);
    EXPECT_EQ(news.text(), "Looking. Done");
}

TEST_F(GeminiKey, the_monthly_limit_is_checked_before_any_call_runs) {
    // A million input tokens of this model cost $4.
    const json::object usage{{"promptTokenCount", 1'000'000}};
    google.script({stream({chunk({read_call("hello.txt")}, usage)})});
    // The spending is exactly 4.0 against a limit of 4.0, so reaching the limit is enough to stop.
    // The usage is still reported, because the tokens were already spent.
    EXPECT_EQ(answer({user("Read it")}, gemini(), 4.0), "The monthly API limit is reached");
    EXPECT_TRUE(news_with("tool").empty());
    auto usage_news = news_with("usage");
    ASSERT_EQ(usage_news.size(), 1u);
    EXPECT_EQ(write_json(usage_news[0]), R"({"usage":{"in":1000000,"out":0,"usd":4.0}})");

    google.script({stream({chunk({read_call("hello.txt")}, usage)}), said("Fine")});
    // Now 4.0 stays under 4.5, the call runs, and the closing response adds only 0.00008. The $4
    // of the answer before is not counted here; 8 would be over the limit.
    EXPECT_EQ(answer({user("Read it")}, gemini(), 4.5), "<ok>");
}

TEST_F(GeminiKey, the_sixtieth_response_that_asks_for_tools_ends_the_answer) {
    // The script is empty, so every request gets the same tool call and the model never finishes
    // by itself.
    google.script({}, [] { return stream({chunk({read_call("hello.txt")})}); });
    EXPECT_EQ(answer({user("Loop")}), "Gemini used tools 60 times without finishing, so Quorvane stopped it");
    EXPECT_EQ(google.requests().size(), kGeminiMaxRequests);
    auto tools = news_with("tool");
    // Each call gives two lines, run and done. The calls of the last allowed response still run,
    // as the id g59-0 shows, counting from zero; only the request that would follow is not sent.
    ASSERT_EQ(tools.size(), 2 * kGeminiMaxRequests);
    EXPECT_EQ(tools.back().at("tool").at("id"), json::value("g59-0"));
}

TEST_F(GeminiKey, a_lost_connection_ends_with_where_it_was_lost) {
    // The connection closes after the first event, so the second text must never show while the
    // first stays in the chat.
    TestAnswer cut = stream({chunk({text_part("Half ")}), chunk({text_part("never")})});
    cut.mode = TestAnswer::Mode::CloseAfterFirstPiece;
    google.script({cut});
    EXPECT_EQ(answer({user("hi")}), "The connection broke in the middle of the answer");
    EXPECT_EQ(news.text(), "Half ");

    // Nothing listens on port 1.
    testing::ScopedEnv nowhere("QUORVANE_TEST_API_BASE", "https://127.0.0.1:1");
    // The app was built before the address changed, so the address is read when the answer runs.
    // The wording differs from the one above because no answer had begun.
    EXPECT_EQ(answer({user("hi")}), "The company's server could not be reached");
}

TEST_F(GeminiKey, a_stop_ends_an_answer_waiting_for_google) {
    google.script({TestAnswer{.headers = {{"Content-Type", "text/event-stream"}},
                              // A second piece keeps the announced length unmet, so the answer cannot end by itself.
                              .pieces = {"data: {}\n\n", "data: {}\n\n"},
                              .mode = TestAnswer::Mode::StallAfterFirstPiece}});
    // Started without waiting for the end, since the test has to act while the answer is under
    // way.
    auto running = testing::start_task(fixture.app().runtime(),
                                       run_engine_turn(turn({user("hi")}, news.sink(), gemini(), 100)));
    // The stop must come after the request has reached the server; sent earlier, it might find no
    // running answer to end.
    ASSERT_TRUE(google.wait_for_requests(1));
    stop_chat(*app->engine_state, "p1");
    auto outcome = testing::wait_for(running);
    ASSERT_TRUE(outcome);
    // The task itself finished, but the value inside must be the error for a stopped turn and not
    // a success.
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), turn_stopped());
}

// The data texts of a stream, read in place where they are plain chunks of
// text, make the same news, kept parts, calls, counts and errors as each
// value read whole, text after text.
TEST(GeminiKeyStream, every_text_reads_as_the_whole_value_reads) {
    // The events mix plain text with shapes that are harder to read in place: escaped characters,
    // a flag before its text, empty parts, a tool call, two candidates, odd counts, a content
    // without parts, and an error.
    const std::vector<std::string> events = {
        R"({"candidates":[{"content":{"parts":[{"text":"Let me think","thought":true}],"role":"model"},"index":0}],)"
        R"("usageMetadata":{"promptTokenCount":12,"totalTokenCount":40,"thoughtsTokenCount":28,)"
        R"("promptTokensDetails":[{"modality":"TEXT","tokenCount":12}]},"modelVersion":"gemini-2.5-flash",)"
        R"("responseId":"aBcD"})",
        R"({"candidates":[{"content":{"parts":[{"thought":true},{"text":"Hello \"you\"\n\u00e9",)"
        R"("thoughtSignature":"c2ln"},{"text":""},{}],"role":"model"},"index":0}],)"
        R"("usageMetadata":{"promptTokenCount":12,"cachedContentTokenCount":4,"candidatesTokenCount":3,)"
        R"("thoughtsTokenCount":28,"cacheTokensDetails":[{"modality":"TEXT","tokenCount":4}]}})",
        R"({"candidates":[{"content":{"parts":[{"text":" more","thought":false}]},"finishReason":"STOP"}],)"
        R"("createTime":"2026-12-27T16:00:00Z"})",
        R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"read_file","args":{"path":"a.txt"}}}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{"parts":[{"text":"b"}]}}]})",
        R"({"candidates":[],"usageMetadata":{"promptTokenCount":5.0,"candidatesTokenCount":-1}})",
        R"({"candidates":[{"content":{"role":"model"}}]})",
        R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})",
    };
    std::vector<std::string> texts = testing::damaged_texts(events);
    const auto corpus = testing::corpus_data_texts();
    texts.insert(texts.end(), corpus.begin(), corpus.end());
    // In batches, so that a difference shows near the text that made it.
    for (std::size_t at = 0; at < texts.size(); at += 200) {
        // The last batch may be shorter: 450 texts make batches of 200, 200 and 50.
        const std::vector<std::string> batch(texts.begin() + at, texts.begin() + std::min(at + 200, texts.size()));
        // Only the flag differs between the two calls, so any difference comes from the way of
        // reading. The assertion stops at the first batch that differs.
        ASSERT_EQ(gemini_stream_reading_for_tests(batch, false), gemini_stream_reading_for_tests(batch, true))
            << "from " << ::testing::PrintToString(batch.front());
    }
}

}  // namespace
}  // namespace qv
