// The work host as another computer reaches it: real HTTP (curl, or a bare
// socket where only the header may go) to the device server's router, with
// the stand-in Claude Code program answering the runs.
#include "far/far.h"
#include "far/far_cards.h"
#include "far/hosted_runs.h"
#include "far/work_host.h"

#include "answer/relay.h"
#include "core/app.h"
#include "core/attachments.h"
#include "core/store.h"
#include "remote/computer_pairing.h"
#include "remote/router.h"
#include "sync/sync.h"
#include "util/hash.h"

#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/temp_dir.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/socket.h>

namespace qv {
namespace {

using tcp = asio::ip::tcp;
using testing::eventually;

const std::string kDeskToken(64, 'a');     // the computer "Desk", work on
const std::string kLaptopToken(64, 'b');   // the computer "Laptop", work on
const std::string kOffToken(64, 'c');      // the computer "Attic", work off
const std::string kPhoneToken(64, 'd');    // a browser
const std::string kRunA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kRunB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

Peer computer(std::string id, std::string name, const std::string& token, bool work) {
    Peer peer;
    peer.id = std::move(id);
    peer.name = std::move(name);
    peer.inh = token.empty() ? std::string() : sha256_hex(token);
    peer.may.work = work;
    return peer;
}

struct Reply {
    int status = 0;
    std::string body;
    json::value value;  // null when the body is no JSON
    std::string type;   // content type

    std::string error() const {
        const json::object* object = value.if_object();
        const json::value* text = object ? object->if_contains("error") : nullptr;
        return text && text->is_string() ? std::string(text->get_string()) : "<no error: " + body + ">";
    }
};

class WorkHost : public ::testing::Test {
protected:
    WorkHost() {
        far = fixture.app().state<Far>();
        remote = fixture.app().state<RemoteState>();
        app = fixture.app().state<App>();
        {
            auto cfg = far->sync->cfg().lock();
            cfg->name = "Studio";
            cfg->peers.push_back(computer("desk", "Desk", kDeskToken, true));
            cfg->peers.push_back(computer("laptop", "Laptop", kLaptopToken, true));
            cfg->peers.push_back(computer("attic", "Attic", kOffToken, false));
            cfg->peers.push_back(computer("blank", "Blank", "", true));
            Peer phone = computer("phone", "Phone", kPhoneToken, true);
            phone.kind = std::string(kBrowserKind);
            cfg->peers.push_back(std::move(phone));
        }
        HttpServerOptions options;
        options.check_head = remote_head_checker(remote);
        auto started = HttpServer::start(fixture.app().runtime(), std::move(options), remote_router(remote));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (started) server = *started;
    }
    ~WorkHost() override {
        // Whatever still works ends before the program does.
        std::vector<std::shared_ptr<HostedRun>> runs;
        {
            std::lock_guard guard(far->hosted_runs_lock);
            for (auto& [id, run] : far->hosted_runs) runs.push_back(run);
        }
        for (auto& run : runs) cancel_hosted_run(far, run);
        for (auto& run : runs) eventually([&] { return run_finished(*run); });
        if (server) server->stop();
    }

    // POSTs the body with curl, the Authorization header as given.
    Reply post_raw(std::string_view what, const std::string& body, const std::optional<std::string>& authorization) {
        const auto body_file = scratch.path() / "body.json";
        const auto out_file = scratch.path() / "out.json";
        std::ofstream(body_file, std::ios::binary) << body;
        std::filesystem::remove(out_file);
        std::string command = "curl -s --max-time 20 -X POST -o '" + out_file.string() +
                              "' -w '%{http_code} %{content_type}' -H 'Content-Type: application/json'";
        if (authorization) command += " -H 'Authorization: " + *authorization + "'";
        command += " --data-binary @'" + body_file.string() + "' http://127.0.0.1:" + std::to_string(server->port()) +
                   "/work/" + std::string(what);
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
            ::pclose(pipe);
        }
        Reply reply;
        reply.status = std::atoi(out.c_str());
        if (auto blank = out.find(' '); blank != std::string::npos) reply.type = out.substr(blank + 1);
        std::ifstream in(out_file, std::ios::binary);
        reply.body.assign(std::istreambuf_iterator<char>(in), {});
        if (auto parsed = parse_json(reply.body)) reply.value = std::move(*parsed);
        return reply;
    }
    Reply post(std::string_view what, const json::value& body, const std::string& token = kDeskToken) {
        return post_raw(what, write_json(body), "Bearer " + token);
    }

    // Only a header, announcing `length` bytes that are never sent.
    std::string header_only(const std::string& token, std::size_t length) {
        asio::io_context context;
        tcp::socket socket(context);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string head = "POST /work/run HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                                 "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        asio::write(socket, asio::buffer(head));
        std::string answer;
        boost::system::error_code error;
        char buffer[1024];
        while (std::size_t got = socket.read_some(asio::buffer(buffer), error)) answer.append(buffer, got);
        return answer;
    }

    static json::object user_message(std::string text) {
        return json::object{{"role", "user"}, {"text", std::move(text)}, {"files", json::array{}}};
    }
    static json::object run_body(std::string run, std::string pane, std::string text) {
        return json::object{{"run", std::move(run)},
                            {"pane", std::move(pane)},
                            {"pick", json::object{{"kind", "claude"}, {"model", "sonnet"}}},
                            {"messages", json::array{user_message(std::move(text))}},
                            {"use_key", false},
                            {"folder", nullptr},
                            {"approve", "full"}};
    }

    // Watches from 0 until the end record comes; the items and the end.
    std::pair<json::array, json::value> watch_to_end(const std::string& run, const std::string& token = kDeskToken) {
        json::array items;
        for (int round = 0; round < 20; ++round) {
            Reply reply = post("watch", json::object{{"run", run}, {"from", items.size()}}, token);
            EXPECT_EQ(reply.status, 200) << reply.body;
            if (reply.status != 200) break;
            for (auto& item : reply.value.at("news").as_array()) items.push_back(item);
            if (!reply.value.at("end").is_null()) return {std::move(items), reply.value.at("end")};
        }
        ADD_FAILURE() << "the run did not end";
        return {std::move(items), nullptr};
    }

    std::shared_ptr<HostedRun> hosted(const std::string& run) {
        std::lock_guard guard(far->hosted_runs_lock);
        auto found = far->hosted_runs.find(run);
        return found == far->hosted_runs.end() ? nullptr : found->second;
    }

    testing::FakeClaudeHome home;
    testing::AppFixture fixture;
    testing::TempDir scratch;
    std::shared_ptr<Far> far;
    std::shared_ptr<RemoteState> remote;
    std::shared_ptr<App> app;
    std::shared_ptr<HttpServer> server;
};

TEST_F(WorkHost, the_checks_come_in_order_before_any_word) {
    const std::string off_text =
        "Studio does not let Attic do work on it. On Studio, open Devices in Quorvane and turn on Do work for Attic.";
    struct Case {
        std::string_view what;
        std::string body;
        std::optional<std::string> authorization;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"run", "{}", std::nullopt, 401, "Not paired"},
        {"run", "{}", "bearer " + kDeskToken, 401, "Not paired"},      // the word in lower case
        {"run", "{}", "Bearer  " + kDeskToken, 401, "Not paired"},     // two blanks
        {"run", "{}", "Bearer " + kPhoneToken, 401, "Not paired"},     // a browser's token
        {"run", "{}", "Bearer " + std::string(64, 'e'), 401, "Not paired"},  // matches nobody, not even an empty inh
        {"run", "{}", "Bearer ", 401, "Not paired"},
        {"run", "not json", "Bearer " + kOffToken, 403, off_text},     // work off comes before the body
        {"nope", "{}", "Bearer " + kOffToken, 403, off_text},
        {"run", "not json", "Bearer " + kDeskToken, 400, "That could not be read"},
        {"nope", "not json", "Bearer " + kDeskToken, 400, "That could not be read"},
        {"nope", "{}", "Bearer " + kDeskToken, 404, "No such thing"},
        {"Run", "{}", "Bearer " + kDeskToken, 404, "No such thing"},
        // A list counts as a body whose fields are all absent.
        {"run", "[]", "Bearer " + kDeskToken, 400, "That is not a run"},
        {"decide", "[]", "Bearer " + kDeskToken, 410,
         "Quorvane was closed on Studio while it worked, so this answer stopped there."},
    };
    for (const auto& c : cases) {
        Reply reply = post_raw(c.what, c.body, c.authorization);
        const std::string shown = std::string(c.what) + " " + c.body + " " + c.authorization.value_or("(none)");
        EXPECT_EQ(reply.status, c.status) << shown;
        EXPECT_EQ(reply.error(), c.error) << shown;
        EXPECT_EQ(reply.type, "application/json") << shown;
    }
    // `look` reads nothing of the body, a list included.
    Reply look = post_raw("look", "[]", "Bearer " + kDeskToken);
    EXPECT_EQ(look.status, 200);
    EXPECT_EQ(look.body, R"({"name":"Studio","folders":[]})");
}

TEST_F(WorkHost, a_big_body_is_refused_at_its_header_after_who_asks) {
    const std::size_t forty_mib = 40u * 1024 * 1024;
    struct Case {
        std::string token;
        std::size_t length;
        std::string_view status_line;
        std::string_view error;
    };
    const Case cases[] = {
        // Work off: the sentence, and the 40 MiB are never read.
        {kOffToken, forty_mib, "HTTP/1.1 403", "Studio does not let Attic do work on it."},
        {std::string(64, 'e'), forty_mib, "HTTP/1.1 401", R"({"error":"Not paired"})"},
        {kDeskToken, forty_mib, "HTTP/1.1 413", R"({"error":"That message is too big to send to another computer."})"},
        {kDeskToken, kWorkBodyLimit + 1, "HTTP/1.1 413", "too big"},
    };
    for (const auto& c : cases) {
        const std::string answer = header_only(c.token, c.length);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        EXPECT_NE(answer.find("application/json"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
    }
    // Just at the limit the body is read (and, being no JSON, refused as such).
    Reply at_limit = post_raw("run", std::string(kWorkBodyLimit, ' '), "Bearer " + kDeskToken);
    EXPECT_EQ(at_limit.status, 400);
    EXPECT_EQ(at_limit.error(), "That could not be read");
}

TEST_F(WorkHost, a_run_streams_its_news_and_its_end_and_a_repeat_is_again) {
    Reply started = post("run", run_body(kRunA, "pane-1", "hi"));
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, "{}");
    // The client's retry of the same body starts nothing new.
    Reply again = post("run", run_body(kRunA, "pane-1", "hi"));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, R"({"again":true})");

    auto [items, end] = watch_to_end(kRunA);
    EXPECT_EQ(end, json::object());
    std::string text;
    for (const auto& item : items)
        if (const auto* piece = item.as_object().if_contains("text"); piece && piece->is_string()) text += piece->get_string();
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(fixture.emitted("reply").size(), 0u) << "a hosted run is not this computer's chat";

    // The same cursor again gives the same items; past the end, the end alone.
    Reply from_zero = post("watch", json::object{{"run", kRunA}, {"from", 0}});
    EXPECT_EQ(from_zero.value.at("news").as_array(), items);
    Reply beyond = post("watch", json::object{{"run", kRunA}, {"from", 10'000}});
    EXPECT_EQ(beyond.body, R"({"news":[],"end":{}})");
    Reply bad_from = post("watch", json::object{{"run", kRunA}, {"from", -3}});
    EXPECT_EQ(bad_from.value.at("news").as_array(), items);

    // Another computer that names the run: not its run, and no news.
    EXPECT_EQ(post("run", run_body(kRunA, "pane-1", "hi"), kLaptopToken).error(), "That is not yours");
    Reply guessed = post("watch", json::object{{"run", kRunA}, {"from", 0}}, kLaptopToken);
    EXPECT_EQ(guessed.status, 410);
    EXPECT_EQ(guessed.error(), "Quorvane was closed on Studio while it worked, so this answer stopped there.");
    // The id must be the stored form exactly.
    std::string upper = kRunA;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(post("watch", json::object{{"run", upper}}).status, 410);
    EXPECT_EQ(post("run", run_body(upper, "pane-1", "hi")).body, R"({"again":true})");
}

TEST_F(WorkHost, stop_ends_a_working_run_and_its_watchers_wake) {
    ASSERT_EQ(post("run", run_body(kRunA, "pane-1", "scenario:hang")).status, 200);
    auto run = hosted(kRunA);
    ASSERT_TRUE(run);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(app->answers_lock);
        return app->answers.contains("far:desk:pane-1");
    }));
    EXPECT_EQ(post("stop", json::object{{"run", kRunA}}).body, "{}");
    auto [items, end] = watch_to_end(kRunA);
    ASSERT_TRUE(end.is_object());
    EXPECT_TRUE(end.as_object().contains("error")) << write_json(end);
    EXPECT_EQ(post("stop", json::object{{"run", kRunB}}).status, 410);
}

}  // namespace
}  // namespace qv
