// Chat turns on a local model server, run through the engine dispatch
// against a stand-in OpenAI-style server that streams chat completions.
#include "models/local_chat.h"

#include "answer/engine_dispatch.h"
#include "core/app.h"
#include "core/keys.h"
#include "tools/prompts.h"

#include "support/parsed.h"
#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/fake_secret_store.h"
#include "support/https_server.h"
#include "support/news_collector.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>

namespace qv {
namespace {

using testing::parsed;
using testing::CollectedNews;
using testing::SeenRequest;
using testing::TestAnswer;
using testing::TestHttpsServer;
using TurnOutcome = std::expected<void, TurnError>;

// An event stream of the values, ended as OpenAI-style servers end it.
std::string sse(const std::vector<std::string>& values) {
    std::string body;
    for (const auto& value : values) body += "data: " + value + "\n\n";
    return body + "data: [DONE]\n\n";
}

std::string text_delta(std::string_view text) {
    return write_json(json::object{{"choices", json::array{json::object{{"delta", json::object{{"content", text}}}}}}});
}

TestAnswer stream_of(const std::vector<std::string>& values) {
    return TestAnswer{.status = 200, .headers = {{"Content-Type", "text/event-stream"}}, .pieces = {sse(values)}};
}

std::string outcome_text(const std::optional<TurnOutcome>& outcome) {
    if (!outcome) return "<none>";
    return outcome->has_value() ? "<ok>" : outcome->error().text;
}

class LocalChat : public ::testing::Test {
protected:
    LocalChat() :
        app(fixture.app().state<App>()),
        server([this](const SeenRequest& request) { return answer(request); }),
        ca("QUORVANE_TEST_CA_FILE", server.certificate_file().c_str()),
        server_id("s" + std::to_string(std::hash<std::string>{}(server.base_url()) % 10'000'000'000ULL)) {
        use_secret_store_for_tests(keeper);
        save_servers(server.base_url() + "/v1");
    }
    ~LocalChat() override { use_secret_store_for_tests(nullptr); }

    void save_servers(const std::string& url) {
        json::object list{{"list", json::array{json::object{{"id", server_id}, {"name", "Desk"}, {"url", url}}}}};
        ASSERT_TRUE(save_store_file(fixture.data(), "servers", list));
    }

    TestAnswer answer(const SeenRequest& request) {
        std::lock_guard guard(lock);
        if (auto queued = queues.find(request.target); queued != queues.end() && !queued->second.empty()) {
            TestAnswer next = queued->second.front();
            queued->second.pop_front();
            return next;
        }
        if (auto fixed = answers.find(request.target); fixed != answers.end()) return fixed->second;
        return TestAnswer{.status = 404, .pieces = {R"({"error":"not found"})"}};
    }
    void then(std::string target, TestAnswer next) {
        std::lock_guard guard(lock);
        queues[std::move(target)].push_back(std::move(next));
    }
    void always(std::string target, TestAnswer fixed) {
        std::lock_guard guard(lock);
        answers[std::move(target)] = std::move(fixed);
    }

    Pick pick(std::string model = "llama3") { return Pick{.kind = "local", .model = server_id + "#" + model}; }
    EngineTurn turn(std::vector<Message> messages, std::optional<std::string> folder = std::nullopt,
                    std::optional<Pick> chosen = std::nullopt) {
        return EngineTurn{.engines = app->engine_state,
                          .pane = "p1",
                          .pick = chosen.value_or(pick()),
                          .messages = std::move(messages),
                          .sink = news.sink(),
                          .folder = std::move(folder)};
    }
    std::optional<TurnOutcome> run(EngineTurn engine_turn) {
        return testing::run_task(fixture.app().runtime(), run_engine_turn(std::move(engine_turn)));
    }
    // The bodies of the chat requests so far, parsed.
    std::vector<json::object> chat_bodies() {
        std::vector<json::object> bodies;
        for (const auto& request : server.requests())
            if (request.target == "/v1/chat/completions") bodies.push_back(parsed(request.body).as_object());
        return bodies;
    }
    std::vector<std::string> statuses() {
        std::lock_guard guard(news.lock);
        std::vector<std::string> found;
        for (const auto& value : news.news)
            if (auto* status = value.as_object().if_contains("status"))
                if (!value.as_object().contains("step")) found.emplace_back(status->as_string());
        return found;
    }
    std::vector<std::string> notes() {
        std::lock_guard guard(news.lock);
        std::vector<std::string> found;
        for (const auto& value : news.news)
            if (auto* note = value.as_object().if_contains("note")) found.emplace_back(note->as_string());
        return found;
    }

    testing::AppFixture fixture;
    std::shared_ptr<App> app;
    std::shared_ptr<testing::MemorySecretStore> keeper = std::make_shared<testing::MemorySecretStore>();
    std::mutex lock;
    std::map<std::string, std::deque<TestAnswer>> queues;
    std::map<std::string, TestAnswer> answers;
    TestHttpsServer server;
    testing::ScopedEnv ca;
    std::string server_id;
    CollectedNews news;
};

Message user(std::string text) { return Message{.role = "user", .text = std::move(text)}; }
Message assistant(std::string text) { return Message{.role = "assistant", .text = std::move(text)}; }

TEST_F(LocalChat, a_turn_streams_thinking_and_text_with_the_servers_key) {
    ASSERT_TRUE(save_api_key(*app->store, "server:" + server_id, "sk-desk-98765"));
    always("/v1/chat/completions",
           stream_of({R"({"choices":[{"delta":{"reasoning_content":"plan"}}]})", text_delta("\n\nHello"),
                      text_delta(" world"), R"({"choices":[],"usage":{"prompt_tokens":40,"completion_tokens":3}})"}));
    EXPECT_EQ(outcome_text(run(turn({user("first"), assistant("earlier"), user("hi")}))), "<ok>");
    EXPECT_EQ(news.text(), "Hello world");
    EXPECT_EQ(news.count("tokens"), 1u);

    auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const auto& body = bodies[0];
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "stream", "messages", "stream_options"}));
    EXPECT_EQ(body.at("model"), "llama3");
    const auto& messages = body.at("messages").as_array();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].at("role"), "system");
    EXPECT_TRUE(std::string(messages[0].at("content").as_string()).starts_with(kPlainChatPrompt));
    EXPECT_EQ(write_json(messages[2]), R"({"role":"assistant","content":"earlier"})");
    EXPECT_EQ(write_json(messages[3]), R"({"role":"user","content":"hi"})");
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer sk-desk-98765");
}

TEST_F(LocalChat, the_history_sent_is_the_newest_150000_bytes_and_the_model_keeps_later_hashes) {
    always("/v1/chat/completions", stream_of({text_delta("ok")}));
    std::vector<Message> chat;
    for (int i = 0; i < 200; ++i) chat.push_back(user(std::string(999, 'a') + char('0' + i % 10)));
    EXPECT_EQ(outcome_text(run(turn(chat, std::nullopt, pick("mymodel:7b#x")))), "<ok>");
    EXPECT_EQ(outcome_text(run(turn({user("old"), user(std::string(200'000, 'b'))}))), "<ok>");
    auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].at("model"), "mymodel:7b#x");
    EXPECT_EQ(bodies[0].at("messages").as_array().size(), 151u);
    EXPECT_EQ(std::string(bodies[0].at("messages").as_array()[1].at("content").as_string()), chat[50].text);
    ASSERT_EQ(bodies[1].at("messages").as_array().size(), 2u);
    EXPECT_EQ(bodies[1].at("messages").as_array()[1].at("content").as_string().size(), 200'000u);
}

TEST_F(LocalChat, tool_calls_run_through_the_endpoint_and_a_repeated_read_is_not_made_again) {
    testing::TempDir folder;
    { std::ofstream(folder.path() / "notes.txt") << "the launch is on friday\n"; }
    const std::string call = R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":)"
                             R"({"name":"read_file","arguments":"{\"path\": \"notes.txt\"}"}}]}}]})";
    then("/v1/chat/completions", stream_of({call}));
    then("/v1/chat/completions", stream_of({call}));
    then("/v1/chat/completions", stream_of({text_delta("It is on Friday.")}));
    EXPECT_EQ(outcome_text(run(turn({user("when is the launch?")}, folder.path().string()))), "<ok>");
    EXPECT_EQ(news.text(), "It is on Friday.");

    auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    ASSERT_TRUE(bodies[0].contains("tools"));
    bool offers_read = false;
    for (const auto& tool : bodies[0].at("tools").as_array())
        offers_read = offers_read || tool.at("function").at("name") == "read_file";
    EXPECT_TRUE(offers_read);
    EXPECT_FALSE(std::string(bodies[0].at("messages").as_array()[0].at("content").as_string()).starts_with(kPlainChatPrompt));

    const auto& second = bodies[1].at("messages").as_array();
    EXPECT_EQ(write_json(second[second.size() - 2]),
              R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":)"
              R"({"name":"read_file","arguments":"{\"path\": \"notes.txt\"}"}}]})");
    const auto& tool_answer = second.back().as_object();
    EXPECT_EQ(tool_answer.at("role"), "tool");
    EXPECT_EQ(tool_answer.at("tool_call_id"), "c1");
    const std::string first_text(tool_answer.at("content").as_string());
    EXPECT_NE(first_text.find("the launch is on friday"), std::string::npos) << first_text;

    const std::string repeated(bodies[2].at("messages").as_array().back().at("content").as_string());
    EXPECT_EQ(repeated, first_text + "\nAlready done. Now answer Orvel.");
    auto seen = statuses();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Working"), 2);
}

TEST_F(LocalChat, refused_options_are_dropped_and_a_model_that_refuses_tools_stays_chat_only) {
    testing::TempDir folder;
    // A refusal's body is never read as the answer, even when it looks like a stream.
    then("/v1/chat/completions",
         TestAnswer{.status = 400, .pieces = {sse({text_delta("leak"), R"({"error":"unknown field include_usage"})"})}});
    then("/v1/chat/completions", TestAnswer{.status = 400, .pieces = {R"({"error":"bad request"})"}});
    always("/v1/chat/completions", stream_of({text_delta("plain answer")}));
    const Pick refusing = pick("refuser");
    EXPECT_EQ(outcome_text(run(turn({user("hi")}, folder.path().string(), refusing))), "<ok>");
    auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_TRUE(bodies[0].contains("stream_options") && bodies[0].contains("tools"));
    EXPECT_TRUE(!bodies[1].contains("stream_options") && bodies[1].contains("tools"));
    EXPECT_TRUE(!bodies[2].contains("stream_options") && !bodies[2].contains("tools"));
    EXPECT_EQ(notes(), std::vector<std::string>{"This model can only chat"});
    EXPECT_EQ(news.text(), "plain answer");

    EXPECT_EQ(outcome_text(run(turn({user("again")}, folder.path().string(), refusing))), "<ok>");
    bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_FALSE(bodies[3].contains("tools"));
    EXPECT_EQ(notes().size(), 2u);
}

TEST_F(LocalChat, turns_end_with_the_sentence_for_what_went_wrong) {
    struct Case {
        std::string name;
        std::string model;  // the whole model text
        std::optional<TestAnswer> chat;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no server part", "llama3", std::nullopt, "That local model is not there any more"},
        {"unknown server", "s404#llama3", std::nullopt,
         "That model server is not in the list any more. Add it again on the Usage and keys page."},
        {"nothing written", server_id + "#llama3", stream_of({R"({"choices":[{"delta":{}}]})"}), "Desk sent no answer"},
        {"stream error", server_id + "#llama3", stream_of({text_delta("Hal"), R"({"error":{"message":"overloaded"}})"}),
         "Desk stopped: overloaded"},
        {"model gone", server_id + "#llama3", TestAnswer{.status = 404, .pieces = {"no such model"}},
         "Desk does not have that model any more"},
        {"server error", server_id + "#llama3", TestAnswer{.status = 500, .pieces = {"  disk full \n"}},
         "Desk answered with error 500: disk full"},
        {"broken stream", server_id + "#llama3",
         TestAnswer{.status = 200, .pieces = {sse({text_delta("Hi")}), "more"}, .mode = TestAnswer::Mode::CloseAfterFirstPiece},
         "Desk could not be reached"},
    };
    for (const auto& c : cases) {
        if (c.chat) always("/v1/chat/completions", *c.chat);
        Pick chosen{.kind = "local", .model = c.model};
        EXPECT_EQ(outcome_text(run(turn({user("hi")}, std::nullopt, chosen))), c.expected) << c.name;
    }

    // A server on this computer is not asked about the network.
    save_servers("https://127.0.0.1:9/v1");
    EXPECT_EQ(outcome_text(run(turn({user("hi")}))), "Desk is not answering. Is it on?");
}

TEST_F(LocalChat, tokens_without_text_end_with_a_note_and_success) {
    always("/v1/chat/completions", stream_of({R"({"choices":[],"usage":{"completion_tokens":12}})"}));
    EXPECT_EQ(outcome_text(run(turn({user("hi")}))), "<ok>");
    EXPECT_EQ(notes(), std::vector<std::string>{"The model finished without writing an answer"});
}

TEST_F(LocalChat, a_chat_too_long_for_the_loaded_context_is_not_sent) {
    always("/api/ps", TestAnswer{.pieces = {R"({"models":[{"name":"llama3:latest","context_length":2048}]})"}});
    always("/v1/chat/completions", stream_of({text_delta("fits")}));
    const std::string long_text(10'000, 'w');
    auto outcome = run(turn({user(long_text)}));
    const std::string text = outcome_text(outcome);
    EXPECT_TRUE(text.starts_with("llama3 has a 2k memory (2048 tokens), and this chat already needs about ")) << text;
    EXPECT_TRUE(text.ends_with(" tokens. The server would cut something off without telling you. To fix it, set "
                               "Context length to 64k in Ollama's settings."))
        << text;
    EXPECT_TRUE(chat_bodies().empty());

    EXPECT_EQ(outcome_text(run(turn({user("short")}))), "<ok>");
    EXPECT_EQ(chat_bodies().size(), 1u);
}

TEST_F(LocalChat, an_ollama_model_that_is_not_loaded_is_loaded_first) {
    then("/api/ps", TestAnswer{.pieces = {R"({"models":[]})"}});
    always("/api/ps", TestAnswer{.pieces = {R"({"models":[{"model":"llama3","context_length":65536}]})"}});
    always("/api/generate", TestAnswer{.pieces = {R"({"done":true})"}});
    always("/v1/chat/completions", stream_of({text_delta("ready")}));
    EXPECT_EQ(outcome_text(run(turn({user("hi")}))), "<ok>");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Loading the model", "Thinking"}));
    std::vector<std::string> order;
    for (const auto& request : server.requests()) {
        order.push_back(request.method + " " + request.target);
        if (request.target == "/api/generate") {
            EXPECT_EQ(request.body, R"({"model":"llama3"})");
        }
    }
    const std::vector<std::string> expected = {"GET /api/ps", "POST /api/generate", "GET /api/ps",
                                               "POST /v1/chat/completions"};
    EXPECT_EQ(order, expected);
}

TEST_F(LocalChat, a_slow_server_without_a_load_state_is_waited_for_by_name) {
    always("/v1/chat/completions", TestAnswer{.mode = TestAnswer::Mode::Never});
    auto running = testing::start_task(fixture.app().runtime(), run_engine_turn(turn({user("hi")})));
    ASSERT_TRUE(server.wait_for_requests(3));
    // The status names the server once a second has passed without an answer.
    bool waited = testing::eventually([&] {
        auto seen = statuses();
        return std::find(seen.begin(), seen.end(), "Waiting for Desk") != seen.end();
    });
    EXPECT_TRUE(waited);
    stop_chat(*app->engine_state, "p1");
    EXPECT_EQ(outcome_text(testing::wait_for(running)), "Stopped");
}

}  // namespace
}  // namespace qv
