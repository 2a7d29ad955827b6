#include "tools/endpoint.h"

#include "tools/timing.h"
#include "tools_fixture.h"
#include "util/scope_guard.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace qv {
namespace {

using testing::final_message;
using testing::tools_call;
using testing::ToolsFixture;
using namespace std::chrono_literals;

json::value rpc(std::string_view method, std::optional<json::value> params = std::nullopt, json::value id = 7) {
    json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (params) message["params"] = *params;
    return message;
}

TEST(ToolEndpoint, requests_are_checked_in_order_path_key_host_origin_method_body_notification) {
    ToolsFixture fixture;
    const std::string url = fixture.url();
    const std::string key = "/" + ToolsFixture::key_of(url);
    const std::string host = fixture.host();
    const std::string ping = write_json(rpc("ping"));
    struct Case {
        const char* name;
        http::verb verb;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned status;
    };
    const Case cases[] = {
        {"the root", http::verb::post, "/", {{"Host", host}}, ping, 404},
        {"two segments", http::verb::post, key + "/more", {{"Host", host}}, ping, 404},
        {"a trailing slash", http::verb::post, key + "/", {{"Host", host}}, ping, 404},
        {"an unknown key, even with GET", http::verb::get, "/" + std::string(64, 'a'), {{"Host", host}}, "", 403},
        {"the key's first half", http::verb::post, key.substr(0, 33), {{"Host", host}}, ping, 403},
        {"no Host", http::verb::post, key, {}, ping, 403},
        {"the machine's name as Host", http::verb::post, key,
         {{"Host", "localhost:" + std::to_string(fixture.files().port)}}, ping, 403},
        {"a Host without the port", http::verb::post, key, {{"Host", "127.0.0.1"}}, ping, 403},
        {"any Origin", http::verb::post, key, {{"Host", host}, {"Origin", "null"}}, ping, 403},
        {"an Origin of the machine itself", http::verb::get, key, {{"Host", host}, {"Origin", "http://" + host}}, "", 403},
        {"GET", http::verb::get, key, {{"Host", host}}, "", 405},
        {"PUT", http::verb::put, key, {{"Host", host}}, ping, 405},
        {"DELETE", http::verb::delete_, key, {{"Host", host}}, "", 200},
        {"a batch", http::verb::post, key, {{"Host", host}}, "[" + ping + "]", 400},
        {"not JSON", http::verb::post, key, {{"Host", host}}, "{\"id\":", 400},
        {"a JSON text", http::verb::post, key, {{"Host", host}}, "\"ping\"", 400},
        {"a notification", http::verb::post, key, {{"Host", host}},
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202},
        {"an id of null", http::verb::post, key, {{"Host", host}}, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 202},
        {"a request with a query", http::verb::post, key + "?x=1", {{"Host", host}}, ping, 200},
        {"a request", http::verb::post, key, {{"Host", host}}, ping, 200},
    };
    for (const auto& c : cases) {
        auto answer = fixture.request(c.verb, c.target, c.headers, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.status != 200 || c.verb == http::verb::delete_) {
            EXPECT_EQ(answer.body, "") << c.name;
        }
    }
    // DELETE removed nothing.
    EXPECT_EQ(fixture.post(url, rpc("ping")).status, 200u);
}

TEST(ToolEndpoint, a_new_url_for_the_same_pane_and_kind_retires_the_old_one_only) {
    ToolsFixture fixture;
    const std::string first = fixture.url("pane-1", "claude");
    const std::string other_kind = fixture.url("pane-1", "local");
    const std::string other_pane = fixture.url("pane-2", "claude");
    const std::string second = fixture.url("pane-1", "claude");
    EXPECT_EQ(fixture.post(first, rpc("ping")).status, 403u);
    for (const auto& url : {other_kind, other_pane, second}) EXPECT_EQ(fixture.post(url, rpc("ping")).status, 200u);
    drop_tool_session(fixture.files(), second + "/");
    EXPECT_EQ(fixture.post(second, rpc("ping")).status, 200u);
    drop_tool_session(fixture.files(), second);
    EXPECT_EQ(fixture.post(second, rpc("ping")).status, 403u);
}

TEST(ToolEndpoint, answers_initialize_ping_and_unknown_methods) {
    ToolsFixture fixture;
    const std::string url = fixture.url();
    struct Case {
        json::value message;
        std::string answer;
    };
    const Case cases[] = {
        {rpc("initialize", json::object{{"protocolVersion", "2024-11-05"}}),
         R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"quorvane","version":"0.4.0"}}})"},
        {rpc("initialize", json::object{{"protocolVersion", 3}}, "a"),
         R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":3,"capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"quorvane","version":"0.4.0"}}})"},
        {rpc("initialize"),
         R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"quorvane","version":"0.4.0"}}})"},
        {rpc("ping", std::nullopt, json::object{{"odd", true}}), R"({"jsonrpc":"2.0","id":{"odd":true},"result":{}})"},
        {rpc("resources/list"), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Not available"}})"},
        {json::object{{"id", 1}, {"method", 5}}, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Not available"}})"},
    };
    for (const auto& c : cases) {
        auto answer = fixture.post(url, c.message);
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.content_type, "application/json");
        EXPECT_EQ(answer.body, c.answer);
    }
}

TEST(ToolEndpoint, tools_list_gives_the_sessions_catalogue) {
    ToolsFixture fixture;
    auto answer = fixture.post(fixture.url("p", "draw"), rpc("tools/list"));
    auto parsed = parse_json(answer.body);
    ASSERT_TRUE(parsed);
    const auto& tools = parsed->at("result").at("tools").as_array();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].at("name"), json::value("make_picture"));
    EXPECT_EQ(tools[1].at("name"), json::value("checklist"));
}

TEST(ToolEndpoint, a_quick_tool_answers_with_working_and_the_final_message_only) {
    ToolsFixture fixture;
    const std::string url = fixture.url();
    testing::NewsLog news;
    open_tool_session(fixture.files(), "pane-1", fixture.folder(), news.sink());
    auto steps = json::array{json::object{{"text", "Look"}, {"state", "in_progress"}}};
    auto pieces = fixture.stream_call(url, tools_call("checklist", json::object{{"steps", steps}}, 9));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], ": working\n\n");
    EXPECT_EQ(pieces[1], "event: message\ndata: "
                         R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"Shown."}],"isError":false}})"
                         "\n\n");
    ASSERT_EQ(news.all().size(), 1u);
    EXPECT_EQ(write_json(news.all()[0]), R"({"plan":[{"text":"Look","state":"in_progress"}]})");
}

// A browser tool that waits until the test lets it finish.
struct HeldBrowser {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls = 0;
    std::atomic<bool> dropped = false;

    BrowserTool tool(std::string answer) {
        return [this, answer](std::string, std::string, json::value, NewsSink) -> asio::awaitable<ContentResult> {
            ++calls;
            ScopeGuard note([this] { dropped = true; });
            while (released.wait_for(0s) != std::future_status::ready) co_await sleep_for(2ms);
            note.dismiss();
            co_return std::unexpected(answer);
        };
    }
};

TEST(ToolEndpoint, a_long_call_sends_keep_alives_or_progress_until_it_ends) {
    set_tool_times_for_tests(300ms, 0ms);
    ScopeGuard restore([] { set_tool_times_for_tests(0ms, 0ms); });
    for (bool with_token : {true, false}) {
        ToolsFixture fixture;
        HeldBrowser browser;
        const std::string url = fixture.url();
        fixture.files().browser_tool.set(browser.tool(fixture.folder() + "/a.txt was not opened"));
        open_tool_session(fixture.files(), "pane-1", fixture.folder(), {});
        json::value call = tools_call("browser_open", json::object{{"url", "http://localhost:3000"}});
        if (with_token) call.at("params").as_object()["_meta"] = json::object{{"progressToken", "tok"}};
        int alive = 0;
        auto pieces = fixture.stream_call(url, call, [&](const std::string& piece) {
            if (piece != ": working\n\n" && !piece.starts_with("event:") && ++alive == 2) browser.release.set_value();
            return true;
        });
        ASSERT_EQ(pieces.size(), 4u) << with_token;
        EXPECT_EQ(pieces[0], ": working\n\n");
        for (int tick = 1; tick <= 2; ++tick) {
            std::string expected = with_token ? R"(data: {"jsonrpc":"2.0","method":"notifications/progress",)"
                                                R"("params":{"progressToken":"tok","progress":)" +
                                                    std::to_string(tick) + "}}\n\n"
                                              : ": waiting\n\n";
            EXPECT_EQ(pieces[tick], expected);
        }
        // The chat's folder reads as "." in an error text.
        EXPECT_EQ(write_json(final_message(pieces[3]).at("result")),
                  R"({"content":[{"type":"text","text":"./a.txt was not opened"}],"isError":true})");
    }
}

TEST(ToolEndpoint, stopping_the_pane_ends_its_waiting_calls) {
    ToolsFixture fixture;
    HeldBrowser browser;
    const std::string url = fixture.url();
    fixture.files().browser_tool.set(browser.tool("never"));
    auto maker_started = std::make_shared<std::promise<void>>();
    fixture.files().picture_maker.set([maker_started](std::string, std::string, std::vector<std::string>,
                                                      NewsSink) -> asio::awaitable<std::expected<std::string, std::string>> {
        maker_started->set_value();
        co_await CancelToken().wait();
        co_return "never";
    });
    open_tool_session(fixture.files(), "pane-1", fixture.folder(), {});
    auto browser_call = std::async(std::launch::async, [&] {
        return fixture.stream_call(url, tools_call("browser_click", json::object{{"ref", 1}}, 1));
    });
    auto picture_call = std::async(std::launch::async, [&] {
        return fixture.stream_call(url, tools_call("make_picture", json::object{{"prompt", "a cat"}}, 2));
    });
    ASSERT_EQ(maker_started->get_future().wait_for(testing::kToolWaitLimit), std::future_status::ready);
    ASSERT_TRUE(testing::wait_until([&] { return browser.calls > 0; }, "the browser call"));
    stop_pane_tools(fixture.files(), "pane-1");
    ASSERT_EQ(browser_call.wait_for(testing::kToolWaitLimit), std::future_status::ready);
    ASSERT_EQ(picture_call.wait_for(testing::kToolWaitLimit), std::future_status::ready);
    auto browser_pieces = browser_call.get();
    auto picture_pieces = picture_call.get();
    ASSERT_FALSE(browser_pieces.empty());
    ASSERT_FALSE(picture_pieces.empty());
    EXPECT_EQ(final_message(browser_pieces.back()).at("result").at("content").at(0).at("text"),
              json::value("The user stopped this answer. Nothing was written."));
    EXPECT_EQ(final_message(picture_pieces.back()).at("result").at("content").at(0).at("text"),
              json::value("The user stopped this answer."));
    EXPECT_TRUE(browser.dropped);
    // The stopped pane's next call finds no answer running.
    auto later = fixture.stream_call(url, tools_call("browser_read", json::object{}, 3));
    EXPECT_EQ(final_message(later.back()).at("result").at("content").at(0).at("text"),
              json::value("The user is not waiting for an answer right now, so the browser is closed."));
}

TEST(ToolEndpoint, an_agent_that_hangs_up_drops_its_call) {
    ToolsFixture fixture;
    HeldBrowser browser;
    const std::string url = fixture.url();
    fixture.files().browser_tool.set(browser.tool("never"));
    open_tool_session(fixture.files(), "pane-1", fixture.folder(), {});
    auto pieces = fixture.stream_call(url, tools_call("browser_read"), [&](const std::string&) {
        EXPECT_TRUE(testing::wait_until([&] { return browser.calls > 0; }, "the browser call"));
        return false;  // hang up after ": working"
    });
    EXPECT_EQ(pieces, std::vector<std::string>{": working\n\n"});
    EXPECT_TRUE(testing::wait_until([&] { return browser.dropped.load(); }, "the call to be dropped"));
}

TEST(ToolEndpoint, a_call_without_params_runs_a_tool_with_no_name) {
    ToolsFixture fixture;
    const std::string url = fixture.url();
    open_tool_session(fixture.files(), "pane-1", fixture.folder(), {});
    auto pieces = fixture.stream_call(url, rpc("tools/call"));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(write_json(final_message(pieces[1])),
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"There is no such tool"}],"isError":true}})");
}

TEST(ToolEndpoint, start_sweeps_undo_notes_older_than_thirty_days) {
    testing::TempDir data;
    const auto undo = data.path() / "undo";
    std::filesystem::create_directories(undo / "old-folder");
    const auto now = std::chrono::system_clock::now();
    auto age = [&](const std::string& name, std::chrono::seconds how_old) {
        const auto path = undo / name;
        if (!std::filesystem::exists(path)) std::ofstream(path) << "{}";
        const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>((now - how_old).time_since_epoch());
        timespec times[2] = {{when.count() / 1'000'000'000, when.count() % 1'000'000'000},
                             {when.count() / 1'000'000'000, when.count() % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    constexpr std::chrono::seconds kDay{86'400};
    age("31 days.json", 31 * kDay);
    age("29 days.json", 29 * kDay);
    age("ahead.json", -kDay);
    age("old-folder", 40 * kDay);
    sweep_undo_folder(undo, now);
    EXPECT_FALSE(std::filesystem::exists(undo / "31 days.json"));
    for (const char* kept : {"29 days.json", "ahead.json", "old-folder"}) EXPECT_TRUE(std::filesystem::exists(undo / kept)) << kept;
}

TEST(ToolEndpoint, binding_makes_the_undo_folder_or_fails_with_the_systems_text) {
    testing::TempDir data;
    Runtime runtime;
    auto trash = [](const TrashItem&) { return std::expected<void, std::string>(); };
    auto bound = bind_tool_endpoint(runtime, data.path() / "deep" / "data", trash);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_TRUE(std::filesystem::is_directory(data.path() / "deep" / "data" / "undo"));
    EXPECT_EQ((*bound)->pictures_dir, data.path() / "deep" / "data" / "pictures");
    EXPECT_EQ((*bound)->commands_file, data.path() / "deep" / "data" / "commands.json");
    EXPECT_NE((*bound)->port, 0);
    std::ofstream(data.path() / "blocked") << "a file";
    auto blocked = bind_tool_endpoint(runtime, data.path() / "blocked", trash);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
}

}  // namespace
}  // namespace qv
