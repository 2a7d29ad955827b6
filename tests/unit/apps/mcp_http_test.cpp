// The MCP client's HTTP side against a scripted server: what no SDK server
// sends (sign-in refusals, lost sessions, streams that end early or break
// off, redirects).
#include "apps/mcp_fixture.h"
#include "support/https_server.h"
#include "support/parsed.h"

#include <gtest/gtest.h>

#include <mutex>

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::McpFixture;
using testing::ScopedEnv;
using testing::SeenRequest;
using testing::TestAnswer;
using testing::TestHttpsServer;

// Takes the JSON-RPC message out of a request's body. The scripts tell requests apart by this,
// since the client's posts share one path.
json::value message_of(const SeenRequest& seen) { return testing::parsed(seen.body); }
// An object without a method gives an empty string, which equals none of the names the scripts
// compare with, so such a message falls through to the default answers.
std::string method_of(const SeenRequest& seen) {
    const json::value message = message_of(seen);
    const auto* method = message.as_object().if_contains("method");
    return method ? std::string(method->as_string()) : "";
}

// Copies the id of the request into the answer, because a JSON-RPC client pairs answers with
// requests by id. Looking the id up with at() throws when there is none, so this must not be used
// to answer a notification.
TestAnswer json_answer(const SeenRequest& seen, json::value result, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    json::object answer{{"jsonrpc", "2.0"}, {"id", message_of(seen).at("id")}, {"result", std::move(result)}};
    return TestAnswer{.status = 200, .headers = std::move(headers), .pieces = {write_json(answer)}};
}

// The handshake result. The first test expects the same version back in the MCP-Protocol-Version
// header.
const json::value kInitialized = json::object{{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}};
// One tool named "t", so a listing that worked shows up as the outcome "t" in the tables below.
const json::value kTools = json::object{{"tools", json::array{json::object{{"name", "t"}}}}};

// A scripted server: `script` answers the requests that are not the
// handshake's; the handshake is answered plainly unless `handshake` says else.
class ScriptedServer {
public:
    using Script = std::function<TestAnswer(const SeenRequest&)>;
    // The callback captures this, so the object has to stay at one address for as long as the
    // server runs.
    explicit ScriptedServer(Script script) :
        m_script(std::move(script)), m_server([this](const SeenRequest& seen) { return answer(seen); }) {}

    std::string url() const { return m_server.base_url() + "/mcp"; }
    std::vector<SeenRequest> requests() const { return m_server.requests(); }
    // Method names in the order the requests came in. Each call takes a fresh snapshot from the
    // server, so it can be longer than one taken earlier.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& seen : requests()) out.push_back(method_of(seen));
        return out;
    }

private:
    // Asks the script first and falls back to a default by the kind of message. An initialize gets
    // the handshake result, a message without an id gets an empty 202, and the rest get the tool
    // list.
    TestAnswer answer(const SeenRequest& seen) {
        TestAnswer scripted = m_script(seen);
        // Status 0 is the script's way to say that it leaves this request to the defaults. It
        // never goes out as a real status.
        if (scripted.status != 0) return scripted;
        const std::string method = method_of(seen);
        if (method == "initialize") return json_answer(seen, kInitialized);
        // A message without an id is a notification and expects no result, so 202 with no body is
        // enough. This test must come before the last line, which needs an id to copy.
        if (!message_of(seen).as_object().contains("id")) return TestAnswer{.status = 202};
        // A tools/call would end here too and get a tool list, so a script that expects calls must
        // answer them itself.
        return json_answer(seen, kTools);
    }

    // The script is declared before the server, so it exists when the first request arrives and is
    // destroyed only after the server is gone.
    Script m_script;
    TestHttpsServer m_server;

public:
    // Names the server's certificate in the environment while this object lives. It has to be
    // declared after m_server, because members are initialised in order of declaration and this
    // one reads the certificate's path from it.
    ScopedEnv trust{"QUORVANE_TEST_CA_FILE", m_server.certificate_file().c_str()};
};

// A plain handshake answer from the server's default.
TestAnswer plain(const SeenRequest&) { return TestAnswer{.status = 0}; }

TEST(McpHttp, the_session_id_and_headers_go_with_every_later_post) {
    ScriptedServer server([](const SeenRequest& seen) {
        // The id is given in the answer to initialize and nowhere else, so the client must
        // remember it from there.
        if (method_of(seen) == "initialize") return json_answer(seen, kInitialized, {{"mcp-session-id", "s-1"}});
        return plain(seen);
    });
    McpFixture f;
    // X-Empty has no value on purpose: a header that is set but empty must still be sent.
    f.serve({McpFixture::http("web", server.url(), {{"X-Key", "k"}, {"X-Empty", ""}})});
    auto tools = f.tools("web");
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ(testing::tool_names(*tools), std::vector<std::string>{"t"});
    const auto seen = server.requests();
    // Stops the test here if the count is wrong, because the checks below index the first three
    // requests.
    ASSERT_EQ(server.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].target, "/mcp");
        EXPECT_EQ(seen[i].header("Accept"), "application/json, text/event-stream");
        // The version is expected on the initialize request as well, before the server has named
        // one.
        EXPECT_EQ(seen[i].header("MCP-Protocol-Version"), "2025-06-18");
        EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
        EXPECT_EQ(seen[i].header("X-Key"), "k");
        // A header that was not sent reads as "<absent>", so the empty string proves that it went
        // out with an empty value.
        EXPECT_EQ(seen[i].header("X-Empty"), "");
        // The first post cannot carry an id, as the server hands it out in the answer to that
        // post.
        EXPECT_EQ(seen[i].header("mcp-session-id"), i == 0 ? "<absent>" : "s-1") << i;
    }
    // The bodies are compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(seen[0].body,
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"quorvane","version":"0.4.0"}}})");
    // The notification has no id and uses none up, which is why the tool list below has id 2 and
    // not 3.
    EXPECT_EQ(seen[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(seen[2].body, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
}

// Writes each value as one server-sent event. The blank line closes the event; without it a reader
// would go on waiting for more data lines.
std::string sse(std::initializer_list<json::value> events) {
    std::string body;
    for (const auto& event : events) body += "event: message\ndata: " + write_json(event) + "\n\n";
    return body;
}

// Each case spoils one step of the exchange and names what the user gets to see: the first tool's
// name when the listing still works, else the error sentence.
TEST(McpHttp, wire_faults_give_their_sentences) {
    // Has a method and no id, so it can never count as the answer to a request.
    const json::value notice = json::object{{"jsonrpc", "2.0"},
                                            {"method", "notifications/progress"},
                                            {"params", json::object{{"progress", 1}}}};
    const std::string sign_in =
        "This server wants a sign-in that the app it came from keeps for itself, so Quorvane cannot use it.";
    const struct {
        const char* what;
        std::function<TestAnswer(const SeenRequest&)> script;
        std::string outcome;  // the tool names, or the error
    } cases[] = {
        {"401 at the handshake",
         [](const SeenRequest& seen) {
             // A 401 gives the sign-in sentence, not the general one with the status number in it.
             return method_of(seen) == "initialize" ? TestAnswer{.status = 401} : plain(seen);
         },
         sign_in},
        {"403 to the notification",
         [](const SeenRequest& seen) {
             // The handshake itself has worked by now, so a refused notification is passed over
             // and the listing goes on.
             return method_of(seen) == "notifications/initialized" ? TestAnswer{.status = 403} : plain(seen);
         },
         "t"},
        {"404 to the notification",
         [](const SeenRequest& seen) {
             return method_of(seen) == "notifications/initialized" ? TestAnswer{.status = 404} : plain(seen);
         },
         "t"},
        {"404 to a request", [](const SeenRequest& seen) {
             // The default handshake gives no session id, so there is no lost session to renew and
             // the status goes straight into the error.
             return method_of(seen) == "tools/list" ? TestAnswer{.status = 404} : plain(seen);
         },
         "web answered with error 404"},
        {"400 to a request outside any session", [](const SeenRequest& seen) {
             return method_of(seen) == "tools/list" ? TestAnswer{.status = 400} : plain(seen);
         },
         "web answered with error 400"},
        {"a body cut short",
         [](const SeenRequest& seen) {
             // The connection closes after the first piece, so the client holds the start of an
             // object and never sees the second piece. The outcome must speak of the broken
             // connection, not of bad JSON.
             if (method_of(seen) != "tools/list") return plain(seen);
             return TestAnswer{.status = 200,
                               .headers = {{"Content-Type", "application/json"}},
                               .pieces = {R"({"jsonrpc":"2.0",)", R"("id":2,"result":{"tools":[]}})"},
                               .mode = TestAnswer::Mode::CloseAfterFirstPiece};
         },
         "The server closed: The connection ended in the middle of the answer"},
        {"a redirect is not followed",
         [](const SeenRequest& seen) {
             // A client that followed the Location would end with some other outcome than the 307
             // named here.
             return method_of(seen) == "tools/list"
                        ? TestAnswer{.status = 307, .headers = {{"Location", "https://127.0.0.1:1/elsewhere"}}}
                        : plain(seen);
         },
         "web answered with error 307"},
        {"a notice, then the answer, on an event stream",
         [&](const SeenRequest& seen) {
             if (method_of(seen) != "tools/list") return plain(seen);
             // Built inside the script because the id is known only once the request is there.
             json::object answer{{"jsonrpc", "2.0"}, {"id", message_of(seen).at("id")}, {"result", kTools}};
             return TestAnswer{.status = 200,
                               .headers = {{"Content-Type", "text/event-stream"}},
                               .pieces = {sse({notice}), sse({answer})}};
         },
         "t"},
        {"a stream that ends after a notice",
         [&](const SeenRequest& seen) {
             // The stream ends in good order, but none of its events carries the request's id.
             if (method_of(seen) != "tools/list") return plain(seen);
             return TestAnswer{.status = 200, .headers = {{"Content-Type", "text/event-stream"}}, .pieces = {sse({notice})}};
         },
         "The server gave no answer"},
        {"an id sent back as a text",
         [](const SeenRequest& seen) {
             if (method_of(seen) != "tools/list") return plain(seen);
             // The listing is the client's second request, so its id is the number 2. The text "2"
             // is a different JSON value and must not match.
             json::object answer{{"jsonrpc", "2.0"}, {"id", "2"}, {"result", kTools}};
             return TestAnswer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .pieces = {write_json(answer)}};
         },
         "The server gave no answer"},
        {"a body that is no JSON",
         [](const SeenRequest& seen) {
             if (method_of(seen) != "tools/list") return plain(seen);
             // The expected sentence comes from parse_json itself, so this case follows the
             // parser's wording.
             return TestAnswer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .pieces = {"<html>"}};
         },
         parse_json("<html>").error()},
        {"an answer too long to hold",
         [](const SeenRequest& seen) {
             // One byte over the limit is enough. The body is all blanks, so the outcome also
             // shows that the size is reported and not a failed parse.
             if (method_of(seen) != "tools/list") return plain(seen);
             return TestAnswer{.status = 200,
                               .headers = {{"Content-Type", "application/json"}},
                               .pieces = {std::string(kMcpBodyLimit + 1, ' ')}};
         },
         "web sent an answer over 64 MB"},
        {"an error with its message",
         [](const SeenRequest& seen) {
             if (method_of(seen) != "tools/list") return plain(seen);
             // The id can be written out here: initialize took 1 and the notification took none.
             json::object answer{{"jsonrpc", "2.0"}, {"id", 2}, {"error", json::object{{"message", "Not today"}}}};
             return TestAnswer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .pieces = {write_json(answer)}};
         },
         "Not today"},
    };
    // Server and fixture are new for each case, so ids start at 1 again. The fixture is declared
    // after the server and therefore goes first, while the server can still answer.
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        McpFixture f;
        f.serve({McpFixture::http("web", server.url())});
        auto tools = f.tools("web");
        // An empty tool list makes at(0) throw, so it cannot pass for a good outcome.
        const std::string outcome = tools ? testing::tool_names(*tools).at(0) : tools.error();
        EXPECT_EQ(outcome, c.outcome) << c.what;
    }
}

// A server that forgot the session (404 as the transport asks, 400 as the
// SDK's servers answer) gets one new session and the request once more,
// then the error.
TEST(McpHttp, a_request_in_a_lost_session_is_sent_once_more_in_a_new_session_then_fails) {
    using Methods = std::vector<std::string>;
    // Each row gives the whole list of methods expected, so one retry too many fails the case just
    // as a missing one does.
    const struct {
        const char* what;
        int status;
        const char* refused;  // the method refused in a session
        int times;            // how many times
        bool list;            // read the tool list, else call a tool
        std::string outcome;
        Methods methods;
    } cases[] = {
        {"404 to a call, once", 404, "tools/call", 1, false, "Done.",
         {"initialize", "notifications/initialized", "tools/call", "initialize", "notifications/initialized", "tools/call"}},
        {"400 to a call, once", 400, "tools/call", 1, false, "Done.",
         {"initialize", "notifications/initialized", "tools/call", "initialize", "notifications/initialized", "tools/call"}},
        {"400 to the tool list, once", 400, "tools/list", 1, true, "t",
         {"initialize", "notifications/initialized", "tools/list", "initialize", "notifications/initialized", "tools/list"}},
        {"400 to every call", 400, "tools/call", 99, false, "web answered with error 400",
         {"initialize", "notifications/initialized", "tools/call", "initialize", "notifications/initialized", "tools/call"}},
        {"404 to every list", 404, "tools/list", 99, true, "web answered with error 404",
         {"initialize", "notifications/initialized", "tools/list", "initialize", "notifications/initialized", "tools/list"}},
    };
    for (const auto& c : cases) {
        // The script runs on the server's side while the test waits, so the counters need the
        // lock. They are declared before the server because its script refers to them.
        std::mutex lock;
        int sessions = 0;
        int refused = 0;
        ScriptedServer server([&](const SeenRequest& seen) {
            std::lock_guard guard(lock);
            const std::string method = method_of(seen);
            // Each handshake opens a session with its own number, s-1 and then s-2, so the checks
            // below can tell which one a request belongs to.
            if (method == "initialize")
                return json_answer(seen, kInitialized, {{"mcp-session-id", "s-" + std::to_string(++sessions)}});
            // With times at 1 the repeated request gets through. With 99 each attempt is refused,
            // and the expected list still ends after the second.
            if (method == c.refused && refused < c.times) {
                ++refused;
                return TestAnswer{.status = c.status};
            }
            // Answered here because the default would send a tool list. A result with empty
            // content is what the expected "Done." stands for.
            if (method == "tools/call") return json_answer(seen, json::object{{"content", json::array()}});
            return plain(seen);
        });
        McpFixture f;
        f.serve({McpFixture::http("web", server.url())});
        std::string outcome;
        if (c.list) {
            auto tools = f.tools("web");
            outcome = tools ? testing::tool_names(*tools).at(0) : tools.error();
        } else {
            // The text field holds the result or the error sentence, so both kinds of case compare
            // the same string.
            ToolCallText called = f.call("web", "t");
            outcome = called.text;
        }
        EXPECT_EQ(outcome, c.outcome) << c.what;
        const auto seen = server.requests();
        // Guards the fixed positions below: 2 is the refused request, 3 the new initialize and 5
        // the request sent again.
        ASSERT_EQ(server.methods(), c.methods) << c.what;
        EXPECT_EQ(seen[2].header("mcp-session-id"), "s-1") << c.what;
        // The new handshake must not carry the id of the session that was lost.
        EXPECT_EQ(seen[3].header("mcp-session-id"), "<absent>") << c.what;
        EXPECT_EQ(seen[5].header("mcp-session-id"), "s-2") << c.what;
    }
}

TEST(McpHttp, bad_headers_and_closed_ports_are_unreachable_and_silence_runs_out_of_time) {
    // Shortens the waits before the fixture exists, so the silent server is given up after about
    // half a second.
    testing::ShortLimits limits(testing::short_limits(500ms));
    ScriptedServer server([](const SeenRequest& seen) {
        // The silent answer leaves the status at its default, which must not be 0, or answer()
        // would replace it with a tool list.
        return method_of(seen) == "tools/list" ? TestAnswer{.mode = TestAnswer::Mode::Never} : plain(seen);
    });
    McpFixture f;
    // The first value holds a line break that would start a header of its own if sent as it is.
    // The second has a blank in the header's name, which HTTP does not allow.
    f.serve({McpFixture::http("injected", server.url(), {{"X-Key", "k\r\nX-Evil: 1"}}),
             McpFixture::http("bad name", server.url(), {{"X Key", "k"}}),
             McpFixture::http("closed", "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/mcp"),
             McpFixture::http("silent", server.url())});
    EXPECT_EQ(f.tools_error("injected"), "injected could not be reached");
    EXPECT_EQ(f.tools_error("bad name"), "bad name could not be reached");
    // Shows that both bad headers were stopped before a single post. It has to stand before the
    // silent case, which does reach this server.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(f.tools_error("closed"), "closed could not be reached");
    // The handshake is answered as usual here; it is the tool list that runs out of time.
    EXPECT_EQ(f.tools_error("silent"), "silent did not answer in time");
}

}  // namespace
}  // namespace qv
