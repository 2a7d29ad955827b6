// Answers streamed from a company's API on the user's key, against a local
// HTTPS server that stands in for OpenAI and Google.
#include "models/api_answer.h"

#include "agents/news.h"
#include "answer/answer_runner.h"
#include "core/keys.h"
#include "core/prices.h"
#include "core/usage_book.h"
#include "models/company_api.h"
#include "schedule/projects.h"

#include "support/app_fixture.h"
#include "support/fake_secret_store.h"
#include "support/https_server.h"
#include "support/news_collector.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace qv {
namespace {

using testing::SeenRequest;
using testing::TestAnswer;

// Upper bound for the polling in eventually(). The wait ends as soon as its condition holds, so
// the full ten seconds pass just when a check is about to fail.
constexpr auto kNewsLimit = std::chrono::seconds(10);

// The empty line after the data ends one server-sent event. The cases below join several of these
// strings, or cut one apart, to decide how the events fall on the pieces the server sends.
std::string sse(const json::value& value) {
    return "data: " + write_json(value) + "\n\n";
}

// Expected ahead of all other news, also when the company refuses the request or cannot be
// reached, so it does not depend on any reply.
json::value paid() {
    return json::object{{"paid", true}};
}
json::value text(std::string_view piece) {
    return json::object{{"text", piece}};
}
// The arguments follow TokenCounts (input, cached, output), while usage_news takes input and
// output. The cached count enters the expected news through the cost alone. The cost comes from
// turn_cost, so the tests hold no price of their own.
json::value usage(std::string_view model, std::uint64_t input, std::uint64_t cached, std::uint64_t output) {
    return usage_news(input, output, turn_cost(model, TokenCounts{input, cached, output}));
}

Pick codex() {
    return Pick{.kind = "codex", .model = "gpt-6.1-sol"};
}
// Without a level the request carries no generationConfig, and with one it does. The retry test
// relies on that difference.
Pick gemini(std::optional<std::string> level = std::nullopt) {
    return Pick{.kind = "gemini", .model = "gemini-4-carbon", .level = std::move(level)};
}

// A test queues the server's replies with answers(), then either lets run() wait for the end or
// starts the task itself when it must act while the answer is under way. It then compares three
// things: the end record, the collected news, and whether the pane still has an entry in
// app->answers.
class ApiAnswerTest : public ::testing::Test {
public:
    // `fixture` is declared before `app`, so it is already built when its state is read here,
    // although both stand at the bottom of the class.
    ApiAnswerTest() : app(fixture.app().state<App>()) {}
    // An answer left waiting by a failed check must not hold the run time's
    // shutdown for its request's whole time limit.
    ~ApiAnswerTest() override {
        // The map holds one token per pane, so an answer that a later one replaced can no longer
        // be reached through it. m_seen still has the token if the test read it with entry(), and
        // that is why both are cancelled. The same lock guards both.
        std::lock_guard guard(app->answers_lock);
        for (auto& [pane, token] : app->answers) token.cancel();
        for (auto& token : m_seen) token.cancel();
    }

    // The answers the company gives, in the order the requests come; past
    // the end every request waits for ever.
    void answers(std::vector<TestAnswer> list) {
        // assign() throws away replies left from an earlier case, so a case that used fewer than
        // it queued cannot feed the next one. The lock is the one next() takes when the server
        // asks for a reply.
        std::lock_guard guard(m_lock);
        m_answers.assign(list.begin(), list.end());
    }

    // The pane is always "p1", so two answers started in one test compete for the same entry, and
    // both write to the same news collector.
    ApiAnswer answer(Pick pick, std::string question = "hi") {
        return ApiAnswer{.key = "sk-test-key",
                         .pick = std::move(pick),
                         .messages = {Message{.role = "user", .text = std::move(question)}},
                         .pane = "p1",
                         .app = app,
                         .sink = news.sink()};
    }
    json::object run(Pick pick) {
        // Waits for the answer's end on the app's own run time. If no end comes, the placeholder
        // error makes the comparison fail with a readable text instead of reading an empty
        // optional. An answer that went well ends as an empty object.
        auto end = testing::run_task(fixture.app().runtime(), stream_api_answer(answer(std::move(pick))));
        return end.value_or(json::object{{"error", "<no end>"}});
    }
    // Writes the whole list as one string under the collector's lock, so a comparison covers order
    // and number of the news, and a failure prints them all.
    std::string news_json() {
        std::lock_guard guard(news.lock);
        return write_json(json::array(news.news.begin(), news.news.end()));
    }
    // Gives a copy of the pane's token, or nothing when no answer is registered. The copy stays
    // tied to the answer: cancelling it stops the answer, and it can be compared with a later
    // copy. Each token found is also kept in m_seen for the destructor.
    std::optional<CancelToken> entry(std::string_view pane = "p1") {
        std::lock_guard guard(app->answers_lock);
        auto found = app->answers.find(std::string(pane));
        if (found == app->answers.end()) return std::nullopt;
        m_seen.push_back(found->second);
        return found->second;
    }
    // True once `ready` holds, false when it does not within kNewsLimit.
    template <class F>
    static bool eventually(F ready) {
        // The steady clock keeps the limit right if the system time changes. The condition is
        // tested before the deadline, so it gets at least one try, and it runs on the test's
        // thread, so it must take any lock it needs.
        const auto deadline = std::chrono::steady_clock::now() + kNewsLimit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    // Replies go out strictly by arrival, whatever the request contains. Once the queue is empty a
    // request is left hanging, so an unplanned extra request gets no made-up success.
    TestAnswer next(const SeenRequest&) {
        std::lock_guard guard(m_lock);
        if (m_answers.empty()) return TestAnswer{.mode = TestAnswer::Mode::Never};
        TestAnswer first = std::move(m_answers.front());
        m_answers.pop_front();
        return first;
    }

    // This lock and the queue stand before `server` because its handler uses both: members are
    // built in this order and destroyed in reverse, so they exist for as long as the server does.
    std::mutex m_lock;
    std::deque<TestAnswer> m_answers;
    std::vector<CancelToken> m_seen;  // under app->answers_lock

public:
    // The order of these members matters. The server must exist before its certificate file and
    // address can be put in the environment, and both variables must be set before the fixture
    // builds the app. On the way out the app goes first and the server after it.
    testing::TestHttpsServer server{[this](const SeenRequest& request) { return next(request); }};
    testing::ScopedEnv trust{"QUORVANE_TEST_CA_FILE", server.certificate_file().c_str()};
    testing::ScopedEnv base{"QUORVANE_TEST_API_BASE", server.base_url().c_str()};
    testing::AppFixture fixture;
    std::shared_ptr<App> app;
    testing::CollectedNews news;
};

// Each case is one stream served in the given pieces. All cases share one server and one
// collector, so the news is cleared for each case while the requests pile up and are checked after
// the loop.
TEST_F(ApiAnswerTest, streams_become_text_and_usage_news_by_the_companys_rules) {
    struct Case {
        std::string name;
        Pick pick;
        std::vector<std::string> pieces;
        std::vector<json::value> news;  // after {"paid": true}
        json::object end;
    };
    // Early counts of 1 and 1 that must not show up in the news: the completed value sent later
    // replaces them, so a single usage entry is expected.
    const json::value in_progress = json::object{
        {"type", "response.in_progress"},
        {"response", json::object{{"usage", json::object{{"input_tokens", 1}, {"output_tokens", 1}}}}}};
    // The cached count lies one level deeper than the others. These numbers must come out as
    // usage(100, 40, 20).
    const json::value completed = json::object{
        {"type", "response.completed"},
        {"response", json::object{{"usage", json::object{{"input_tokens", 100},
                                                         {"input_tokens_details", json::object{{"cached_tokens", 40}}},
                                                         {"output_tokens", 20}}}}}};
    // Takes a JSON value and not a string, so a case can also send a delta that is no text, such
    // as 42, which must give no news.
    auto delta = [](json::value piece) {
        return sse(json::object{{"type", "response.output_text.delta"}, {"delta", std::move(piece)}});
    };
    // One candidate with the given parts. In the Gemini case a part marked as a thought and a part
    // without text are skipped, while "thought": false counts as normal text, so "Hi" and " there"
    // arrive as two news.
    auto parts = [](json::array list) {
        return sse(json::object{
            {"candidates", json::array{json::object{{"content", json::object{{"parts", std::move(list)}}}}}}});
    };
    // Of two such values the later wins. Thoughts are added to the output: 5 candidate tokens and
    // 7 thought tokens are reported as 12. A following value without counts leaves that result
    // alone.
    auto metadata = [](json::object counts) { return sse(json::object{{"usageMetadata", std::move(counts)}}); };
    // Cut after ten characters, at `data: {"ty`, this event is split inside its JSON. It gives
    // "lo" only if the reader joins the pieces before it looks for the end of the event.
    const std::string half = delta("lo");
    // The failure cases fix where the error text comes from: the message inside the response wins
    // over the one beside it, an error value uses its own, and with neither the text is "ChatGPT
    // stopped". A failure does not end the reading, so the "t" and the usage after it still
    // arrive. Counts of the wrong kind become 0 one by one: output -5 and cached "x" give 0, while
    // the input of 10 stays. For Gemini a value of type "error" means nothing.
    const std::vector<Case> cases = {
        {"openai deltas, the last usage replacing the first",
         codex(),
         {"event: response.output_text.delta\n" + delta("Hel"), half.substr(0, 10), half.substr(10), delta(""),
          delta(42), sse(in_progress), sse(completed), "data: [DONE]\n\n"},
         {text("Hel"), text("lo"), usage("gpt-6.1-sol", 100, 40, 20)},
         {}},
        {"openai failure without a message, read to the end",
         codex(),
         {delta("Par"), sse(json::object{{"type", "response.failed"}, {"response", json::object{}}}), delta("t"),
          sse(completed)},
         {text("Par"), text("t"), usage("gpt-6.1-sol", 100, 40, 20)},
         {{"error", "ChatGPT stopped"}}},
        {"openai failure with the response's message",
         codex(),
         {sse(json::object{{"type", "response.failed"},
                           {"response", json::object{{"error", json::object{{"message", "overloaded"}}}}},
                           {"message", "not this"}})},
         {},
         {{"error", "overloaded"}}},
        {"openai error value with its own message",
         codex(),
         {sse(json::object{{"type", "error"}, {"message", "boom"}})},
         {},
         {{"error", "boom"}}},
        {"openai counts that are no whole numbers count nothing",
         codex(),
         {sse(json::object{{"type", "response.completed"},
                           {"response", json::object{{"usage", json::object{{"input_tokens", 10},
                                                                            {"output_tokens", -5},
                                                                            {"input_tokens_details", "x"}}}}}})},
         {usage("gpt-6.1-sol", 10, 0, 0)},
         {}},
        {"gemini parts without thoughts, thoughts counted as output",
         gemini(),
         {parts({json::object{{"text", "secret"}, {"thought", true}}, json::object{{"inlineData", "x"}},
                 json::object{{"text", "Hi"}}, json::object{{"text", " there"}, {"thought", false}}}),
          metadata({{"promptTokenCount", 1}, {"candidatesTokenCount", 1}}),
          metadata({{"promptTokenCount", 10},
                    {"cachedContentTokenCount", 2},
                    {"candidatesTokenCount", 5},
                    {"thoughtsTokenCount", 7}}),
          sse(json::object{{"candidates", json::array{}}})},
         {text("Hi"), text(" there"), usage("gemini-4-carbon", 10, 2, 12)},
         {}},
        {"gemini stream without usage reports none, and has no error values",
         gemini(),
         {parts({json::object{{"text", "ok"}}}), sse(json::object{{"type", "error"}, {"message", "ignored"}})},
         {text("ok")},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers({TestAnswer{.headers = {{"Content-Type", "text/event-stream"}}, .pieces = c.pieces}});
        {
            // The collector is shared by all cases, so the news of the previous one must go before
            // this answer starts.
            std::lock_guard guard(news.lock);
            news.news.clear();
        }
        EXPECT_EQ(write_json(run(c.pick)), write_json(c.end));
        // Every case starts with the paid news, so the table leaves it out and it is put in front
        // here.
        std::vector<json::value> expected = {paid()};
        expected.insert(expected.end(), c.news.begin(), c.news.end());
        EXPECT_EQ(news_json(), write_json(json::array(expected.begin(), expected.end())));
        // The entry must be gone after a failed stream as well as after a good one; otherwise the
        // pane would still look busy.
        EXPECT_FALSE(entry());
    }

    const auto requests = server.requests();
    // Equal sizes prove one request for each case, so a failure reported inside the stream causes
    // no second try. They also make the index 0 and back() below safe to read.
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/responses");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    auto body = parse_json(requests[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->at("model"), "gpt-6.1-sol");
    // The last case is a Gemini one. Its model and the wish for a stream are in the path, and the
    // key travels in a header of its own instead of Authorization.
    EXPECT_EQ(requests.back().target, "/v1beta/models/gemini-4-carbon:streamGenerateContent?alt=sse");
    EXPECT_EQ(requests.back().header("x-goog-api-key"), "sk-test-key");
}

// No refusal here carries token counts, so the news must hold the paid entry and nothing else,
// whichever sentence the error becomes.
TEST_F(ApiAnswerTest, a_refused_request_ends_with_the_users_text_and_no_usage) {
    struct Case {
        std::string name;
        Pick pick;
        int status;
        std::string body;
        std::string error;
    };
    const std::string long_message(300, 'e');
    std::string accented;
    // Each round adds one letter of two bytes, so the text has 300 letters in 600 bytes. A cut at
    // 250 characters keeps 500 bytes, which is the substr in the last case; a cut by bytes would
    // keep just 125 letters.
    for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
    auto refusal = [](std::string message) {
        return write_json(json::object{{"error", json::object{{"message", std::move(message)}}}});
    };
    // Status 401 and 429 decide the sentence even though these messages say nothing about keys or
    // limits. The 400 is recognised by its words instead. Whatever matches neither gets the
    // general text with status and message, and a body that is no JSON, or a message that is a
    // number, leaves the part after the colon empty.
    const std::vector<Case> cases = {
        {"401 is the key text whatever its message", codex(), 401, refusal("nothing useful"),
         "OpenAI did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead."},
        {"429 from Google", gemini(), 429, refusal("slow"),
         "Google says you are sending too much right now. Wait a minute, then send again."},
        {"billing words in the message", codex(), 400, refusal("You exceeded your current quota"),
         "Your OpenAI account has no credit left for this key. Add credit on OpenAI's billing page, then send again."},
        {"500 with an unknown message", codex(), 500, refusal("server on fire"),
         "API key call failed (500): server on fire"},
        {"502 with a body that is no JSON", gemini(), 502, "<html>bad gateway</html>", "API key call failed (502): "},
        {"a message that is no text", codex(), 503, R"({"error":{"message":7}})", "API key call failed (503): "},
        {"a long message is cut to 250 characters", codex(), 500, refusal(accented),
         "API key call failed (500): " + accented.substr(0, 500)},
    };
    // The server's list grows over all cases, so the expected size goes up by exactly one with
    // each.
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers({TestAnswer{.status = c.status, .pieces = {c.body}}});
        {
            std::lock_guard guard(news.lock);
            news.news.clear();
        }
        EXPECT_EQ(run(c.pick), (json::object{{"error", c.error}}));
        EXPECT_EQ(news_json(), write_json(json::array{paid()}));
        EXPECT_EQ(server.requests().size(), ++requests) << "a refusal is never sent again";
    }
}

// The retry exists for models that refuse the thinking level: a 400 to a request with a
// generationConfig is followed by the same request without it. The cases show that this happens
// once at most.
TEST_F(ApiAnswerTest, a_400_is_sent_once_more_only_without_its_generation_config) {
    struct Case {
        std::string name;
        Pick pick;
        // The replies in the order the requests come. A case with two statuses needs the retry to
        // use up its list.
        std::vector<int> statuses;
        std::size_t requests;
        json::object end;
    };
    // Sent with every status but 200, so the 500 case shows the same message behind another
    // number.
    const std::string refused = R"({"error":{"message":"thinkingLevel is not supported"}})";
    const std::vector<Case> cases = {
        {"the second request answers", gemini("high"), {400, 200}, 2, {}},
        {"a second 400 is an error like any other", gemini("high"), {400, 400}, 2,
         {{"error", "API key call failed (400): thinkingLevel is not supported"}}},
        {"a second 500 is not retried either", gemini("high"), {400, 500}, 2,
         {{"error", "API key call failed (500): thinkingLevel is not supported"}}},
        {"no generation config, no retry", gemini(), {400}, 1,
         {{"error", "API key call failed (400): thinkingLevel is not supported"}}},
    };
    // Index of the current case's first request in the server's list, which is not emptied between
    // cases.
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TestAnswer> list;
        // A 200 becomes a small Gemini stream with the text "ok"; any other status carries the
        // refusal.
        for (int status : c.statuses)
            list.push_back(status == 200 ? TestAnswer{.pieces = {sse(json::object{
                                                          {"candidates", json::array{json::object{
                                                                             {"content", json::object{{"parts", json::array{json::object{{"text", "ok"}}}}}}}}}})}}
                                         : TestAnswer{.status = status, .pieces = {refused}});
        answers(std::move(list));
        EXPECT_EQ(write_json(run(c.pick)), write_json(c.end));
        const auto requests = server.requests();
        // Must stop the test on a mismatch, because the indexes `before` and `before + 1` are read
        // below.
        ASSERT_EQ(requests.size(), before + c.requests);
        auto first = parse_json(requests[before].body);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->as_object().contains("generationConfig"), c.pick.level.has_value());
        // The second body may differ by the missing generationConfig, but the conversation has to
        // be the same, or the retry would answer another question.
        if (c.requests == 2) {
            auto second = parse_json(requests[before + 1].body);
            ASSERT_TRUE(second);
            EXPECT_FALSE(second->as_object().contains("generationConfig"));
            EXPECT_EQ(second->at("contents"), first->at("contents"));
        }
        before = requests.size();
    }
    // An OpenAI request has no generationConfig, so its 400 stays the answer.
    answers({TestAnswer{.status = 400, .pieces = {refused}}});
    // The level is set here as well, so it is the company and not the missing level that rules out
    // the retry.
    EXPECT_EQ(run(Pick{.kind = "codex", .model = "gpt-6.1-sol", .level = "high"}),
              (json::object{{"error", "API key call failed (400): thinkingLevel is not supported"}}));
    EXPECT_EQ(server.requests().size(), before + 1);
}

// The server takes the request and sends nothing back, not even a status, so the stop has to
// interrupt the wait for the first bytes.
TEST_F(ApiAnswerTest, stop_while_the_head_is_awaited_ends_stopped_and_leaves_no_entry) {
    answers({TestAnswer{.mode = TestAnswer::Mode::Never}});
    auto end = testing::start_task(fixture.app().runtime(), stream_api_answer(answer(codex())));
    // Stopping before the request is out would test something else. Once the server has seen it,
    // the entry must be there for the stop command to find by its pane.
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_TRUE(entry());
    auto stopped = fixture.call("stop", json::object{{"pane", "p1"}});
    EXPECT_FALSE(stopped->error);
    auto record = testing::wait_for(end);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (json::object{{"error", "Stopped"}}));
    EXPECT_FALSE(entry());
    // No counts had arrived, so no usage is reported after the stop.
    EXPECT_EQ(news_json(), write_json(json::array{paid()}));
}

// The first piece holds the text and the counts 30 and 3, and then the server stalls. The second
// piece with 99 stays unsent, so a usage built from it would be wrong.
TEST_F(ApiAnswerTest, text_arrives_while_the_company_still_answers_and_a_stop_reports_the_usage_so_far) {
    answers({TestAnswer{
        .pieces = {sse(json::object{{"candidates", json::array{json::object{
                                                       {"content", json::object{{"parts", json::array{json::object{
                                                                                              {"text", "Once"}}}}}}}}},
                                    {"usageMetadata", json::object{{"promptTokenCount", 30}, {"candidatesTokenCount", 3}}}}),
                   sse(json::object{{"usageMetadata", json::object{{"promptTokenCount", 99}}}})},
        .mode = TestAnswer::Mode::StallAfterFirstPiece}});
    auto end = testing::start_task(fixture.app().runtime(), stream_api_answer(answer(gemini())));
    // The text can be seen here only if it is passed on before the stream ends. Waiting for it
    // also fixes the order: a cancel that came earlier could leave the text out of the news.
    ASSERT_TRUE(eventually([&] { return news.text() == "Once"; })) << news_json();
    auto token = entry();
    ASSERT_TRUE(token);
    // Cancels through the token itself, without the stop command, and must lead to the same
    // "Stopped" end.
    token->cancel();
    auto record = testing::wait_for(end);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, (json::object{{"error", "Stopped"}}));
    // The usage comes after the stop, with the last counts read: 30 input, no cached and 3 output
    // tokens.
    EXPECT_EQ(news_json(), write_json(json::array{paid(), text("Once"), usage("gemini-4-carbon", 30, 0, 3)}));
    EXPECT_FALSE(entry());
}

// Both answers use pane "p1", so the second replaces the first one's entry. When the first then
// ends, it may clear the entry only if it is still its own; otherwise the second could no longer
// be stopped by its pane.
TEST_F(ApiAnswerTest, a_second_answer_owns_the_pane_entry_after_the_first_ends) {
    answers({TestAnswer{.mode = TestAnswer::Mode::Never}, TestAnswer{.mode = TestAnswer::Mode::Never}});
    auto first = testing::start_task(fixture.app().runtime(), stream_api_answer(answer(codex(), "one")));
    // The first request must have arrived before the second answer starts, or it would be open
    // which of them registered last.
    ASSERT_TRUE(server.wait_for_requests(1));
    auto first_token = entry();
    ASSERT_TRUE(first_token);

    auto second = testing::start_task(fixture.app().runtime(), stream_api_answer(answer(codex(), "two")));
    ASSERT_TRUE(server.wait_for_requests(2));
    auto second_token = entry();
    ASSERT_TRUE(second_token);
    EXPECT_FALSE(*second_token == *first_token);

    // Stops the first answer by its own token, since a stop by pane would now reach the second.
    first_token->cancel();
    auto first_end = testing::wait_for(first);
    ASSERT_TRUE(first_end);
    EXPECT_EQ(*first_end, (json::object{{"error", "Stopped"}}));
    auto still = entry();
    ASSERT_TRUE(still);
    EXPECT_TRUE(*still == *second_token);
    // The entry being the right one is not enough: the first answer's cancel must not have spread
    // to the second token.
    EXPECT_FALSE(second_token->is_cancelled());

    // Stopping by pane still finds the second answer, which is what the kept entry is for.
    auto stopped = fixture.call("stop", json::object{{"pane", "p1"}});
    EXPECT_FALSE(stopped->error);
    auto second_end = testing::wait_for(second);
    ASSERT_TRUE(second_end);
    EXPECT_EQ(*second_end, (json::object{{"error", "Stopped"}}));
    EXPECT_FALSE(entry());
}

TEST_F(ApiAnswerTest, a_connection_that_breaks_mid_answer_still_reports_what_was_counted) {
    // Text and counts are joined into one piece, so both are out before the connection closes. The
    // thousand blanks are the part that does not arrive, which makes the body end too early.
    answers({TestAnswer{
        .pieces = {sse(json::object{{"type", "response.output_text.delta"}, {"delta", "Half"}}) +
                       sse(json::object{
                           {"type", "response.in_progress"},
                           {"response", json::object{{"usage", json::object{{"input_tokens", 50}, {"output_tokens", 5}}}}}}),
                   std::string(1000, ' ')},
        .mode = TestAnswer::Mode::CloseAfterFirstPiece}});
    // The end names the broken connection, yet the text and the counts 50 and 5 read before it are
    // kept and reported.
    EXPECT_EQ(run(codex()), (json::object{{"error", kBrokenStreamText}}));
    EXPECT_EQ(news_json(), write_json(json::array{paid(), text("Half"), usage("gpt-6.1-sol", 50, 0, 5)}));
}

TEST_F(ApiAnswerTest, a_server_that_cannot_be_reached_ends_with_its_text) {
    // A port that was just free: nothing listens there.
    std::string closed;
    {
        boost::asio::io_context context;
        // Port 0 lets the system choose a free port. The probe closes at the end of the block, and
        // after that a connection to this port is refused.
        boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed = "https://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    }
    // The app was built with the test server's address, so this works because the address is read
    // when the request is made.
    testing::ScopedEnv nowhere("QUORVANE_TEST_API_BASE", closed.c_str());
    EXPECT_EQ(run(codex()), (json::object{{"error", kUnreachableText}}));
    EXPECT_EQ(news_json(), write_json(json::array{paid()}));
    EXPECT_FALSE(entry());
}

TEST_F(ApiAnswerTest, a_model_name_that_does_not_work_sends_nothing) {
    // The blank in the name is what fails. The name would become part of the request's path, so it
    // is rejected before anything is sent, and no entry may stay behind.
    EXPECT_EQ(run(Pick{.kind = "gemini", .model = "gemini 4"}), (json::object{{"error", kBadModelNameText}}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(entry());
}

TEST_F(ApiAnswerTest, a_chat_in_a_project_sends_the_project_notes_with_every_answer) {
    auto projects = fixture.app().state<Projects>();
    ASSERT_TRUE(projects->save(json::object{{"id", "X"}, {"name", "Launch"}, {"notes", "- ship friday"}}, 1));
    // Ties the project to "p1", the pane that answer() uses. The notes are found through the pane,
    // as the answer itself says nothing of a project.
    projects->set_pane("p1", "X");
    const TestAnswer hi{.pieces = {sse(json::object{{"type", "response.output_text.delta"}, {"delta", "Hi"}}),
                                   sse(json::object{{"type", "response.completed"}})}};
    // Two answers, because the notes must go with the second one too and not just with the first.
    answers({hi, hi});
    (void)run(codex());
    (void)run(codex());
    ASSERT_EQ(server.requests().size(), 2u);
    // The body is searched as raw JSON, so `\\n` in this literal stands for the two characters
    // backslash and n that a line break becomes there.
    for (const auto& request : server.requests()) {
        EXPECT_NE(request.body.find("written by the user. Follow them in every answer:\\n<project_notes>\\n- ship friday"),
                  std::string::npos)
            << request.body;
    }
}

TEST(TextDeltaNews, only_a_non_empty_text_is_sent) {
    testing::CollectedNews news;
    // The nullptr in this list becomes a JSON null, which is a value. The call after the loop
    // passes no value at all, and both must be ignored.
    const std::vector<json::value> values = {"", nullptr, 3, json::object{}, "piece"};
    for (const auto& value : values) text_delta_news(news.sink(), &value);
    text_delta_news(news.sink(), nullptr);
    ASSERT_EQ(news.news.size(), 1u);
    EXPECT_EQ(news.news[0], text("piece"));
}

// The company answers by itself: before any model list, and also when the
// list says that Codex is missing.
TEST_F(ApiAnswerTest, a_chatgpt_key_answers_a_chat_without_a_folder_through_the_company) {
    // Keeps the key in memory, so the test does not touch the secret store of the computer it runs
    // on.
    auto keeper = std::make_shared<testing::MemorySecretStore>();
    use_secret_store_for_tests(keeper);
    // The store is set for the whole program. Resetting it in a destructor also covers a failed
    // ASSERT, which leaves the test early.
    struct Unkept {
        ~Unkept() { use_secret_store_for_tests(nullptr); }
    } unkept;
    ASSERT_TRUE(save_api_key(*app->store, "codex", "sk-proj-streamed"));
    // First no model list at all, then a list that reports Codex as missing. Neither may keep the
    // answer from the company's API.
    const std::optional<json::value> lists[] = {
        std::nullopt, *parse_json(R"([{"id":"codex","models":[],"problem":"Codex is not installed on this computer"}])")};
    for (const auto& groups : lists) {
        SCOPED_TRACE(groups ? "Codex is missing" : "no list yet");
        {
            std::lock_guard guard(app->model_groups_lock);
            app->model_groups = groups;
        }
        answers({TestAnswer{
            .pieces = {sse(json::object{{"type", "response.output_text.delta"}, {"delta", "Hello"}}),
                       sse(json::object{{"type", "response.completed"},
                                        {"response", json::object{{"usage", json::object{{"input_tokens", 1000},
                                                                                         {"output_tokens", 100}}}}}})}}});
        // The reply function holds both by reference, so they must live until run_answer has
        // ended.
        std::vector<json::value> replies;
        std::mutex lock;
        // Unlike answer(), this request has no key in it. use_key makes run_answer fetch the saved
        // one, which the Authorization check below proves.
        AnswerRequest request{.messages = {Message{.role = "user", .text = "hi"}},
                              .app = app,
                              .reply =
                                  [&](json::value envelope) {
                                      std::lock_guard guard(lock);
                                      replies.push_back(std::move(envelope));
                                  },
                              .pane = "p1",
                              .pick = codex(),
                              .use_key = true};
        auto end = testing::run_task(fixture.app().runtime(), run_answer(std::move(request)));
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, json::object{});
        // On this path each piece of news is wrapped together with its pane before it reaches the
        // reply function.
        auto envelope = [](json::value value) { return json::object{{"pane", "p1"}, {"news", std::move(value)}}; };
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(write_json(json::array(replies.begin(), replies.end())),
                      write_json(json::array{envelope(paid()), envelope(text("Hello")),
                                             envelope(usage("gpt-6.1-sol", 1000, 0, 100))}));
        }
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-proj-streamed");
    }
    EXPECT_EQ(server.requests().size(), 2u);
    auto rows = usage_this_month(*app->store);
    // Two answers were counted but one row comes back, so usage of the same source, kind and model
    // is put together.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("from"), "api");
    EXPECT_EQ(rows[0].at("kind"), "codex");
    EXPECT_EQ(rows[0].at("model"), "gpt-6.1-sol");
}

}  // namespace
}  // namespace qv
