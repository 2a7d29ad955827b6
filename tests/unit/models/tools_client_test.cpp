#include "models/tools_client.h"

#include "tools/catalogue.h"
#include "tools/tools_fixture.h"

#include "support/sse_lines.h"
#include "support/sse_values.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace qv {
namespace {

using testing::ToolsFixture;

TEST(ToolsClient, replies_come_from_a_json_body_or_the_last_event_with_an_id) {
    struct Case {
        const char* name;
        std::string body;
        std::string reply;  // compact JSON, or the message
    };
    const Case cases[] = {
        {"a JSON body", R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})", R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})"},
        {"a stream whose last line has no line feed", ": working\n\nevent: message\ndata: {\"id\":1,\"result\":2}",
         R"({"id":1,"result":2})"},
        {"a progress notification after the reply",
         "data: {\"id\":1,\"result\":3}\n\ndata: {\"method\":\"notifications/progress\"}\n\n", R"({"id":1,"result":3})"},
        {"only notifications", "data: {\"method\":\"x\"}\n\n: waiting\n\n", "The file tools gave no answer"},
        {"nothing at all", "", "The file tools gave no answer"},
    };
    for (const auto& c : cases) {
        auto reply = tools_reply_of_body(c.body);
        EXPECT_EQ(reply ? write_json(*reply) : reply.error(), c.reply) << c.name;
    }
}

// The reply as the whole-value reader found it: every data value parsed,
// the last object with an "id" taken.
std::expected<json::value, std::string> whole_value_reply(std::string_view body) {
    if (auto whole = parse_json(body)) return std::move(*whole);
    std::string pending;
    auto values = sse_data_events(pending, std::string(body) + "\n");
    if (!values) return std::unexpected(std::string("The file tools stopped"));
    for (auto value = values->rbegin(); value != values->rend(); ++value)
        if (value->is_object() && value->get_object().contains("id")) return std::move(*value);
    return std::unexpected(std::string("The file tools gave no answer"));
}

// Bodies of one event each (every test event damaged byte by byte), the
// corpus streams, and streams of several events in either order.
TEST(ToolsClient, every_body_gives_the_reply_the_whole_value_reader_gave) {
    const std::vector<std::string> events = {
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a"}]}})",
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"id":1}})",
        R"({"i\u0064":1,"result":2})",
        R"({"id":1,"id":2})",
        R"([{"id":1}])",
    };
    std::vector<std::string> bodies;
    for (const auto& text : testing::damaged_texts(events)) bodies.push_back("event: message\ndata: " + text + "\n\n");
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QUORVANE_FUZZ_CORPUS) / "sse")) {
        std::ifstream in(entry.path(), std::ios::binary);
        bodies.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const auto& first : events)
        for (const auto& second : events) bodies.push_back("data: " + first + "\n\ndata:" + second + "\r\n\n: done\n");
    bodies.push_back("data: {\"id\":1,\"result\":\"" + std::string(20'000, 'x') + "\"}\n\ndata: {\"method\":\"m\"}\n");
    auto written = [](const std::expected<json::value, std::string>& reply) {
        return reply ? write_json(*reply) : "error: " + reply.error();
    };
    for (const auto& body : bodies)
        ASSERT_EQ(written(tools_reply_of_body(body)), written(whole_value_reply(body))) << ::testing::PrintToString(body);
}

TEST(ToolsClient, a_tool_result_becomes_the_models_text) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"AA=="},{"type":"text","text":"b"}],"isError":false})",
         "a\nb"},
        {R"({"content":[{"type":"text","text":"no"}],"isError":true})", "Error: no"},
        {R"({"isError":true})", "Error: "},
        {R"({"content":"text"})", ""},
        {R"(null)", ""},
    };
    for (const auto& [result, text] : cases) EXPECT_EQ(tool_result_text(*parse_json(result)), text) << result;
}

TEST(ToolsClient, local_servers_get_every_tool_but_the_picture_tools) {
    auto tools = parse_json(R"([{"name":"read_file","description":"Read.","inputSchema":{"type":"object"}},)"
                            R"({"name":"view_picture"},{"name":"make_picture"},{"name":"bare"},7])");
    EXPECT_EQ(write_json(local_tool_schemas(tools->as_array())),
              R"([{"type":"function","function":{"name":"read_file","description":"Read.","parameters":{"type":"object"}}},)"
              R"({"type":"function","function":{"name":"bare","description":null,"parameters":null}}])");
}

TEST(ToolsClient, calls_the_endpoint_as_an_agent_would) {
    ToolsFixture fixture;
    const std::string url = fixture.url("p", "claude");
    open_tool_session(fixture.files(), "p", fixture.folder(), {});
    auto listed = fixture.run(file_tools_call(url, "tools/list", json::object{}));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->at("tools").as_array().size(), tools_catalogue("claude", {}).size());
    struct Case {
        const char* tool;
        const char* arguments;
        std::string answer;
    };
    const Case cases[] = {
        {"checklist", "   ", "Shown."},
        {"checklist", R"({"steps":[{"text":"a","state":"pending"}]})", "Shown."},
        {"checklist", "[1,2]", "Shown."},
        {"view_picture", R"({"path":"none.png"})", "Error: There is no file called none.png"},
        {"nothing", "", "Error: There is no such tool"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixture.run(local_tool_call(url, c.tool, c.arguments)), c.answer) << c.tool;
    auto broken = fixture.run(local_tool_call(url, "checklist", "{steps"));
    EXPECT_TRUE(broken.starts_with("Error: the arguments were not valid JSON (")) << broken;
    EXPECT_TRUE(broken.ends_with("). Call the tool again with valid JSON.")) << broken;
    auto refused = fixture.run(file_tools_call(url, "resources/list", json::object{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not available");
}

// Answers every connection once with `answer`, then closes it.
// Answers one request with `answer`; with `hold`, keeps the connection
// open after it, saying nothing more, until the server goes.
struct RawServer {
    explicit RawServer(std::string answer, bool hold = false)
        : acceptor(context, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread = std::thread([this, answer, hold] {
            boost::system::error_code error;
            auto socket = acceptor.accept(error);
            if (error) return;
            char request[4096];
            // A short read only shortens what is waited for; the answer goes all the same.
            (void)socket.read_some(asio::buffer(request), error);
            asio::write(socket, asio::buffer(answer), error);
            if (!hold) return;
            std::unique_lock lock(gone_lock);
            gone_wake.wait(lock, [this] { return gone; });
        });
    }
    ~RawServer() {
        {
            std::lock_guard lock(gone_lock);
            gone = true;
        }
        gone_wake.notify_all();
        boost::system::error_code ignored;
        acceptor.close(ignored);
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/k"; }

    asio::io_context context;
    asio::ip::tcp::acceptor acceptor;
    std::mutex gone_lock;
    std::condition_variable gone_wake;
    bool gone = false;
    std::thread thread;
};

std::string with_body(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

TEST(ToolsClient, broken_answers_become_their_messages) {
    ToolsFixture fixture;
    struct Case {
        const char* name;
        std::string answer;
        std::string message;
    };
    const Case cases[] = {
        {"no answer", "", "The file tools did not answer"},
        {"a cut body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":1", "The file tools stopped"},
        {"an error without a message", with_body("500 X", R"({"id":1,"error":{"code":1}}  )"), "The file tool said no"},
        {"an error status does not count", with_body("500 X", R"({"id":1,"result":5})"), "5"},
    };
    for (const auto& c : cases) {
        RawServer server(c.answer);
        auto reply = fixture.run(file_tools_call(server.url(), "tools/list", json::object{}));
        EXPECT_EQ(reply ? write_json(*reply) : reply.error(), c.message) << c.name;
    }
    // An endpoint that goes quiet is given up at its silence limit.
    set_tools_client_limits_for_tests(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    const Case silent[] = {
        {"no header", "", "The file tools did not answer"},
        {"a body that stops", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: {}\n\n",
         "The file tools stopped"},
    };
    for (const auto& c : silent) {
        RawServer server(c.answer, true);
        auto reply = fixture.run(file_tools_call(server.url(), "tools/list", json::object{}));
        EXPECT_EQ(reply ? write_json(*reply) : reply.error(), c.message) << c.name;
    }
    set_tools_client_limits_for_tests({}, {});
    RawServer error_server(with_body("200 OK", R"({"id":1,"error":{"code":1}})"));
    EXPECT_EQ(fixture.run(local_tool_call(error_server.url(), "x", "{}")), "Error: The file tool said no");
    EXPECT_EQ(fixture.run(local_tool_call("ftp://127.0.0.1:1/k", "x", "{}")), "Error: The file tools did not answer");
}

}  // namespace
}  // namespace qv
