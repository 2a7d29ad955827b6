/*
 * Runs the key and spending commands through the app fixture while a local HTTPS server takes the
 * part of each company. Environment variables point the app at that server and its certificate,
 * and an in-memory keeper takes the place of the system keyring. A test sets the server's reply,
 * calls a command by name, then compares the answer, the requests the server saw and the files in
 * the data folder. Server and environment have to exist before the app does, which the order of
 * the fixture's members sees to.
 */
#include "support/app_fixture.h"
#include "support/fake_secret_store.h"
#include "support/https_server.h"

#include "core/app.h"
#include "core/keys.h"
#include "core/usage_book.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

using testing::AppFixture;
using testing::MemorySecretStore;
using testing::ScopedEnv;
using testing::SeenRequest;
using testing::TestAnswer;
using testing::TestHttpsServer;

// The company's server for every kind, answering with the status each case sets.
class KeyCommands : public ::testing::Test {
protected:
    // The handler reads m_answer when a request comes in, so a test changes the reply by assigning
    // the member before it calls a command.
    KeyCommands() : m_server([this](const SeenRequest&) { return m_answer; }) {
        use_secret_store_for_tests(m_keeper);
    }
    // This body runs before the members are destroyed, so the override is taken back while
    // m_keeper still exists and does not reach into the next test.
    ~KeyCommands() override { use_secret_store_for_tests(nullptr); }

    // A missing file reads as empty text rather than failing.
    std::string keys_text() {
        std::ifstream in(m_fixture.data() / "keys.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A missing file or text that does not parse becomes null.
    json::value settings() {
        std::ifstream in(m_fixture.data() / "settings.json");
        return parse_json(std::string(std::istreambuf_iterator<char>(in), {})).value_or(nullptr);
    }

    // Ownership is shared with the override, and the pointer is kept here so that tests can close
    // the keeper and count its saves.
    std::shared_ptr<MemorySecretStore> m_keeper = std::make_shared<MemorySecretStore>();
    TestAnswer m_answer;
    TestHttpsServer m_server;
    // Both variables take their values from m_server, so they come after it. They come before
    // m_fixture so that they are already set when the app is built and stay set until it is gone.
    ScopedEnv m_base{"QUORVANE_TEST_API_BASE", m_server.base_url().c_str()};
    ScopedEnv m_trust{"QUORVANE_TEST_CA_FILE", m_server.certificate_file().c_str()};
    AppFixture m_fixture;
};

// Each row is a refusal, so keys.json must still be absent after every one, and the rows can share
// one app without affecting each other.
TEST_F(KeyCommands, a_key_is_saved_only_after_its_company_accepts_it) {
    struct Case {
        const char* name;
        std::string kind, key;
        std::optional<int> status;  // none: the server never answers
        std::string error;          // empty: saved
        // False where the form check turns the key down, so that no request leaves the app.
        bool asked = true;
    };
    // Sixteen characters reach the server. The first row drops one with substr(1), and its fifteen
    // are refused without a request.
    const std::string sixteen = "sk-0123456789abc";
    // The rows refused for their form set a 200, which shows that the refusal does not come from
    // the server. Statuses 400, 401 and 403 share one text, while 429 and 503 are quoted by
    // number.
    const Case cases[] = {
        {"fifteen characters", "claude", sixteen.substr(1), 200, "That does not look like an API key", false},
        {"a space inside", "claude", "sk-0123 456789abcd", 200, "That does not look like an API key", false},
        {"a character past ASCII", "codex", "sk-0123456789abcdé", 200, "That does not look like an API key", false},
        {"an unknown kind", "local", sixteen, 200, "That does not look like an API key", false},
        {"a kind in capitals", "Claude", sixteen, 200, "That does not look like an API key", false},
        {"refused with 401", "claude", sixteen, 401, "That key was not accepted"},
        {"refused with 400", "gemini", sixteen, 400, "That key was not accepted"},
        {"refused with 403", "codex", sixteen, 403, "That key was not accepted"},
        {"rate limited", "claude", sixteen, 429, "The company answered with error 429"},
        {"a server error", "codex", sixteen, 503, "The company answered with error 503"},
        {"no answer in time", "gemini", sixteen, std::nullopt, "The company's server could not be reached"},
    };
    // The server keeps its requests from row to row, so the expected count is a running total.
    std::size_t requests = 0;
    for (const auto& c : cases) {
        m_answer = c.status ? TestAnswer{.status = *c.status, .pieces = {"{}"}} : TestAnswer{.mode = TestAnswer::Mode::Never};
        // A server that never answers is given up on sooner than in the product.
        ScopedEnv limit("QUORVANE_TEST_KEY_CHECK_MS", c.status ? nullptr : "300");
        auto answer = m_fixture.call("key_save", json::object{{"kind", c.kind}, {"key", c.key}});
        // A key that was saved carries no error and would show up here as <saved>, which matches
        // no row.
        EXPECT_EQ(answer->error.value_or("<saved>"), c.error) << c.name;
        if (c.asked) ++requests;
        // The row without an answer counts too: the request arrives even though no reply follows.
        EXPECT_EQ(m_server.requests().size(), requests) << c.name;
        EXPECT_FALSE(std::filesystem::exists(m_fixture.data() / "keys.json")) << c.name;
    }
}

TEST_F(KeyCommands, each_company_is_asked_with_its_own_headers_and_the_trimmed_key) {
    struct Case {
        std::string kind, path, header, value;
    };
    const std::string key = "sk-0123456789abcd";
    const Case cases[] = {
        {"claude", "/v1/models", "x-api-key", key},
        {"codex", "/v1/models", "Authorization", "Bearer " + key},
        {"gemini", "/v1beta/models", "x-goog-api-key", key},
    };
    // An empty model list is enough, since a 200 is what accepts the key.
    m_answer = {.status = 200, .pieces = {R"({"data":[]})"}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The key is wrapped in a space, a no-break space and line ends. The exact header
        // comparison below fails if the trimming leaves one of them.
        auto answer = m_fixture.call("key_save", json::object{{"kind", c.kind}, {"key", " \u00a0\n" + key + " \r\n"}});
        ASSERT_TRUE(answer->value) << answer->error.value_or("");
        // Has to stop the test on failure, because the next line indexes the list with i. It also
        // shows that one save makes one request.
        ASSERT_EQ(m_server.requests().size(), i + 1);
        const SeenRequest seen = m_server.requests()[i];
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, c.path);
        EXPECT_EQ(seen.header(c.header), c.value);
        if (c.kind == "claude") {
            EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
        }
        // The page gets the last four characters and not the key: sk-0123456789abcd is answered as
        // abcd.
        EXPECT_EQ(answer->value->at(c.kind), (json::object{{"end", "abcd"}}));
    }
    EXPECT_EQ(keys_text().find(key), std::string::npos) << "a key is never stored in the clear";
    // Reading the key back through the app's own store shows that the stored form still yields the
    // trimmed key.
    auto app = m_fixture.app().state<App>();
    EXPECT_EQ(read_api_key(*app->store, "codex"), key);

    auto removed = m_fixture.call("key_remove", json::object{{"kind", "codex"}});
    ASSERT_TRUE(removed->value) << removed->error.value_or("");
    // The answer lists all three kinds. The removed one turns to null and the other two keep their
    // ends.
    EXPECT_EQ(write_json(*removed->value), R"({"claude":{"end":"abcd"},"codex":null,"gemini":{"end":"abcd"}})");
    // Unlike key_save, which refuses this kind, removing it succeeds.
    EXPECT_TRUE(m_fixture.call("key_remove", json::object{{"kind", "local"}})->value);
}

TEST_F(KeyCommands, a_keeper_that_cannot_be_opened_saves_nothing_after_a_good_answer) {
    // The company accepts the key in this test, so the closed keeper is what makes the save fail.
    m_keeper->set_reachable(false);
    m_answer = {.status = 200};
    EXPECT_EQ(m_fixture.error_of("key_save", json::object{{"kind", "claude"}, {"key", "sk-0123456789abcd"}}),
              "Your keyring (Secret Service) is locked or not running. Unlock your keyring and try again.");
    EXPECT_EQ(m_keeper->saves(), 0) << "no new lock while the keeper is closed";
    EXPECT_FALSE(std::filesystem::exists(m_fixture.data() / "keys.json"));
}

TEST_F(KeyCommands, usage_shows_the_month_the_key_ends_the_switch_and_the_limits) {
    auto fresh = m_fixture.call("usage");
    ASSERT_TRUE(fresh->value) << fresh->error.value_or("");
    // Defaults of a new data folder: no use, no keys, the Claude key switched on and a limit of 20
    // dollars for each kind.
    EXPECT_EQ(write_json(*fresh->value),
              R"({"month":[],"keys":{"claude":null,"codex":null,"gemini":null},"claudeKey":true,)"
              R"("backup":{"auto":false,"caps":{"claude":20.0,"codex":20.0,"gemini":20.0}}})");

    auto app = m_fixture.app().state<App>();
    // Written straight to the store, so the month gets its one entry without a request to a
    // company.
    record_usage(*app->store, "api", "claude", "claude-opus", {.input_tokens = 5, .output_tokens = 6, .usd = 0.5});
    ASSERT_TRUE(save_api_key(*app->store, "gemini", "AIzaSy-0123456789"));
    EXPECT_TRUE(m_fixture.call("claude_key", json::object{{"on", false}})->value);
    // Only codex is sent. The other two limits must still read 20.0 below.
    EXPECT_TRUE(m_fixture.call("backup", json::object{{"auto", true}, {"caps", json::object{{"codex", 7.5}}}})->value);

    auto later = m_fixture.call("usage");
    ASSERT_TRUE(later->value);
    EXPECT_EQ(write_json(*later->value),
              R"({"month":[{"from":"api","kind":"claude","model":"claude-opus","n":1,"in":5,"out":6,"usd":0.5,"unknown":0}],)"
              R"("keys":{"claude":null,"codex":null,"gemini":{"end":"6789"}},"claudeKey":false,)"
              R"("backup":{"auto":true,"caps":{"claude":20.0,"codex":7.5,"gemini":20.0}}})");
}

TEST_F(KeyCommands, limits_are_checked_whole_before_anything_is_saved) {
    // Seeds a single cap of 3 beside a caps map that names gemini alone. After the call claude has
    // the 0 just sent, codex falls back to 3.0, gemini keeps 9.0, and cap itself is no longer
    // written.
    std::ofstream(m_fixture.data() / "settings.json")
        << R"({"theme":"dark","backup":{"auto":false,"cap":3,"caps":{"gemini":9}},"claude_key":true})";
    ASSERT_TRUE(m_fixture.call("backup", json::object{{"auto", true}, {"caps", json::object{{"claude", 0}}}})->value);
    EXPECT_EQ(write_json(settings()),
              R"({"theme":"dark","backup":{"auto":true,"caps":{"claude":0.0,"codex":3.0,"gemini":9.0}},"claude_key":true})");

    const std::string refused = "A limit has to be a number of dollars, 0 or more";
    // The last map pairs a good codex limit with a kind in capitals. One bad entry refuses the
    // whole map, so the 1 for codex must not be saved.
    for (json::value caps : {json::value(json::object{{"claude", -1}}), json::value(json::object{{"local", 5}}),
                             json::value(json::object{{"codex", 1}, {"Gemini", 2}})})
        EXPECT_EQ(m_fixture.error_of("backup", json::object{{"auto", false}, {"caps", caps}}), refused) << caps;
    // The refused calls all sent auto as false, so a value that is still true shows that none of
    // them wrote anything.
    EXPECT_EQ(settings().at("backup").at("auto"), true) << "a refused call saved something";

    // An empty map is allowed: it changes the switch and leaves the limits as they were.
    ASSERT_TRUE(m_fixture.call("backup", json::object{{"auto", false}, {"caps", json::object()}})->value);
    EXPECT_EQ(write_json(settings().at("backup")), R"({"auto":false,"caps":{"claude":0.0,"codex":3.0,"gemini":9.0}})");

    // Values of the wrong type are refused with a text that names the argument, unlike the limit
    // text above for numbers out of range.
    EXPECT_EQ(m_fixture.error_of("backup", json::object{{"auto", false}, {"caps", json::array{1}}}),
              "invalid args `caps` for command `backup`: invalid type: sequence, expected a map");
    EXPECT_EQ(m_fixture.error_of("backup", json::object{{"auto", false}, {"caps", json::object{{"claude", "5"}}}}),
              "invalid args `caps` for command `backup`: invalid type: string \"5\", expected f64");
    EXPECT_EQ(m_fixture.error_of("backup", json::object{{"caps", json::object()}}),
              "invalid args `auto` for command `backup`: command backup missing required key auto");
    EXPECT_EQ(m_fixture.error_of("claude_key", json::object{{"on", "yes"}}),
              "invalid args `on` for command `claude_key`: invalid type: string \"yes\", expected a boolean");
    ASSERT_TRUE(m_fixture.call("claude_key", json::object{{"on", false}})->value);
    EXPECT_EQ(settings().at("claude_key"), false);
    EXPECT_EQ(settings().as_object().begin()->key(), "theme") << "a setting set again keeps its place";
}

}  // namespace
}  // namespace qv
