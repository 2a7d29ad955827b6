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
#include "tools/recent_folders.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/uuid.h"

#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/temp_dir.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <fstream>
#include <sys/socket.h>

namespace qv {
namespace {

using tcp = asio::ip::tcp;
using testing::eventually;

// The fixture stores just the SHA-256 of a token with its peer; the plain text here is what a test
// puts in the Authorization header.
const std::string kDeskToken(64, 'a');     // the computer "Desk", work on
const std::string kLaptopToken(64, 'b');   // the computer "Laptop", work on
const std::string kOffToken(64, 'c');      // the computer "Attic", work off
const std::string kPhoneToken(64, 'd');    // a browser
// Both ids are written in lower case with hyphens, the spelling under which the host files a run.
// Tests also send them in capitals or in braces to see which commands bring them to this form.
const std::string kRunA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kRunB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// An empty token leaves `inh` empty instead of storing the hash of an empty string, which makes a
// peer that has nothing a token could match.
Peer computer(std::string id, std::string name, const std::string& token, bool work) {
    Peer peer;
    peer.id = std::move(id);
    peer.name = std::move(name);
    peer.inh = token.empty() ? std::string() : sha256_hex(token);
    peer.may.work = work;
    return peer;
}

// One answer as curl saw it. `status` is 0 when no HTTP answer came, because curl then prints 000.
struct Reply {
    int status = 0;
    std::string body;
    json::value value;  // null when the body is no JSON
    std::string type;   // content type

    // Gives the "error" text of the body, or the raw body in angle brackets when there is none, so
    // a failed comparison prints what really came. A null `value` is no problem, since if_object()
    // then yields a null pointer.
    std::string error() const {
        const json::object* object = value.if_object();
        const json::value* text = object ? object->if_contains("error") : nullptr;
        return text && text->is_string() ? std::string(text->get_string()) : "<no error: " + body + ">";
    }
};

// Runs one app behind a real HTTP server and lets a test stand on both sides of it. post() and its
// relatives speak as another computer, while hosted(), injected(), tell() and end_run() reach
// straight into the run table of the host.
class WorkHost : public ::testing::Test {
protected:
    WorkHost() {
        far = fixture.app().state<Far>();
        remote = fixture.app().state<RemoteState>();
        app = fixture.app().state<App>();
        {
            // The lock on the configuration lasts to the end of this block, so it is free again
            // before the server starts taking requests.
            auto cfg = far->sync->cfg().lock();
            cfg->name = "Studio";
            cfg->peers.push_back(computer("desk", "Desk", kDeskToken, true));
            cfg->peers.push_back(computer("laptop", "Laptop", kLaptopToken, true));
            cfg->peers.push_back(computer("attic", "Attic", kOffToken, false));
            // Work is on for this peer and its hash is empty, so a token check that let an empty
            // or unknown token match an empty hash would show up as something other than 401.
            cfg->peers.push_back(computer("blank", "Blank", "", true));
            // The phone differs from Desk in its kind but not in its permission: work is on. A 401
            // for its token therefore comes from its being a browser.
            Peer phone = computer("phone", "Phone", kPhoneToken, true);
            phone.kind = std::string(kBrowserKind);
            cfg->peers.push_back(std::move(phone));
        }
        HttpServerOptions options;
        // The head check lets the server answer from the request line and headers, before any body
        // arrives; the tests that announce a body and never send it depend on this.
        options.check_head = remote_head_checker(remote);
        auto started = HttpServer::start(fixture.app().runtime(), std::move(options), remote_router(remote));
        // A constructor cannot use the ASSERT macros, which return from the function. After a
        // failed start `server` stays null, and the destructor allows for that.
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (started) server = *started;
    }
    // Ends the runs first and stops the server last. The runs are copied out as shared pointers,
    // so the table's lock is not held while they are cancelled and waited for, and a run stays
    // alive even if the table drops it meanwhile.
    ~WorkHost() override {
        // Whatever still works ends before the program does.
        std::vector<std::shared_ptr<HostedRun>> runs;
        {
            auto hosted = far->hosted_runs().lock();
            for (auto& [id, run] : *hosted) runs.push_back(run);
        }
        for (auto& run : runs) cancel_hosted_run(far, run);
        // An injected run has no answer that could end it.
        for (auto& run : injected_runs)
            if (!run_finished(*run)) end_run(*run, json::object(), far->now());
        // The injected runs were ended directly above, so the waiting here is for runs with a real
        // answer behind them. The result is not checked: a run that does not finish in time does
        // not fail the test at this point.
        for (auto& run : runs) eventually([&] { return run_finished(*run); });
        if (server) server->stop();
    }

    // POSTs the body with curl, the Authorization header as given.
    Reply post_raw(std::string_view what, const std::string& body, const std::optional<std::string>& authorization) {
        // Both file names are fixed, so two posts at the same moment would overwrite each other's
        // files. A test that posts from a second thread has to collect that reply before it posts
        // again.
        const auto body_file = scratch.path() / "body.json";
        const auto out_file = scratch.path() / "out.json";
        // The unnamed stream is closed at the end of this statement, so the whole body is on disk
        // before curl opens the file.
        std::ofstream(body_file, std::ios::binary) << body;
        // Without this, a request that gets no answer would leave the previous reply in place and
        // it would be read as the new one. With the file gone, the body comes out empty.
        std::filesystem::remove(out_file);
        std::string command = "curl -s --max-time 20 -X POST -o '" + out_file.string() +
                              "' -w '%{http_code} %{content_type}' -H 'Content-Type: application/json'";
        // The value goes to the shell between single quotes, so it must not contain one itself.
        // With no value the header is left out altogether, which is a different case from an empty
        // token.
        if (authorization) command += " -H 'Authorization: " + *authorization + "'";
        // --data-binary sends the file byte for byte, whereas curl's plain data option drops line
        // breaks. The test at the size limit needs the exact length.
        command += " --data-binary @'" + body_file.string() + "' http://127.0.0.1:" + std::to_string(server->port()) +
                   "/work/" + std::string(what);
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
            ::pclose(pipe);
        }
        Reply reply;
        // curl prints the status, a blank and the content type. From "200 application/json" atoi
        // stops at the blank and gives 200, and the rest becomes the type.
        reply.status = std::atoi(out.c_str());
        if (auto blank = out.find(' '); blank != std::string::npos) reply.type = out.substr(blank + 1);
        std::ifstream in(out_file, std::ios::binary);
        reply.body.assign(std::istreambuf_iterator<char>(in), {});
        // A body that does not parse is no failure here: `value` stays null and the test can still
        // look at `body`.
        if (auto parsed = parse_json(reply.body)) reply.value = std::move(*parsed);
        return reply;
    }
    // Speaks as Desk unless another token is given, with the one spelling of the header that the
    // host accepts.
    Reply post(std::string_view what, const json::value& body, const std::string& token = kDeskToken) {
        return post_raw(what, write_json(body), "Bearer " + token);
    }

    // Only a header, announcing `length` bytes that are never sent.
    std::string header_only(const std::string& token, std::size_t length) {
        return exchanged("POST /work/run HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    }
    // Sends these bytes and reads until the server closes the connection.
    std::string exchanged(const std::string& sent) {
        // Connecting, writing and reading are blocking calls, so the context is never run.
        asio::io_context context;
        tcp::socket socket(context);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        asio::write(socket, asio::buffer(sent));
        std::string answer;
        // With an error code passed in, read_some() does not throw when the server closes the
        // connection. It returns 0, which ends the loop, and what was collected until then is the
        // answer.
        boost::system::error_code error;
        char buffer[1024];
        while (std::size_t got = socket.read_some(asio::buffer(buffer), error)) answer.append(buffer, got);
        return answer;
    }

    // The empty file list is there to be replaced: the picture tests overwrite "files" or add
    // "made" beside it.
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
        // The number of items held so far is also the next cursor. For a run of 1200 items the
        // calls ask from 0, 500 and 1000, and nothing is fetched twice or skipped.
        json::array items;
        // Twenty rounds is a ceiling, so that a run which never ends fails the test instead of
        // looping for good.
        for (int round = 0; round < 20; ++round) {
            Reply reply = post("watch", json::object{{"run", run}, {"from", items.size()}}, token);
            EXPECT_EQ(reply.status, 200) << reply.body;
            if (reply.status != 200) break;
            for (auto& item : reply.value.at("news").as_array()) items.push_back(item);
            // Stopping at the first end record loses no news, because the host holds the end back
            // until a reply carries the last items.
            if (!reply.value.at("end").is_null()) return {std::move(items), reply.value.at("end")};
        }
        ADD_FAILURE() << "the run did not end";
        return {std::move(items), nullptr};
    }

    // Looks up by the exact id and returns null for an unknown one. The shared pointer is taken
    // under the table's lock and keeps the run usable afterwards, even when the table lets go of
    // it.
    std::shared_ptr<HostedRun> hosted(const std::string& run) {
        auto hosted = far->hosted_runs().lock();
        auto found = hosted->find(run);
        return found == hosted->end() ? nullptr : found->second;
    }

    // A run put straight into the table, as if `owner` had started it.
    std::shared_ptr<HostedRun> injected(const std::string& id, std::string owner = "desk",
                                        std::string pane = "far:desk:pane-9") {
        // No answer works behind such a run: its news and its end come from the test alone. The
        // second list keeps hold of it so that the destructor can end it even after it has left
        // the table.
        auto run = std::make_shared<HostedRun>(std::move(owner), std::move(pane));
        far->hosted_runs().lock()->insert_or_assign(id, run);
        injected_runs.push_back(run);
        return run;
    }
    // Goes through the sink that real news goes through, not straight into `news`, so the side
    // effects happen as well: a told card can be decided, and its owner is remembered.
    void tell(const std::shared_ptr<HostedRun>& run, json::value item) {
        far_news_sink(far, run)(json::object{{"pane", run->pane}, {"news", std::move(item)}});
    }
    // Records the end, the time and the emptied cards under the run's lock, so the caller must not
    // hold that lock. `at` is given by the caller, which lets a test place the end at any moment
    // it likes.
    static void end_run(HostedRun& run, json::value end, std::chrono::steady_clock::time_point at) {
        std::lock_guard guard(run.lock);
        run.end = std::move(end);
        run.finished = at;
        run.cards.clear();
        // Cancelling the token is what wakes a waiting watch. A fresh token takes its place first,
        // so a watch that comes later does not find one that is already cancelled.
        std::exchange(run.wake, CancelToken()).cancel();
    }
    // Null stands for a store that could not be read, which includes one that was never written;
    // the refusal test uses that to show nothing was recorded.
    json::value far_store() {
        auto read = read_store_file_locked(*app->store, kFarStore);
        return read ? *read : json::value(nullptr);
    }
    std::filesystem::path pictures() const { return fixture.data() / "pictures"; }
    // Returns the path that the store chose for the picture, or an empty string after a failure
    // that is already reported.
    std::string stored_picture(std::string_view mime, std::string_view bytes) {
        auto stored = store_picture(*app->store, "p", mime, bytes);
        EXPECT_TRUE(stored);
        return stored ? std::string(stored->at("path").as_string()) : std::string();
    }

    testing::FakeClaudeHome home;
    testing::AppFixture fixture;
    testing::TempDir scratch;
    std::shared_ptr<Far> far;
    std::shared_ptr<RemoteState> remote;
    std::shared_ptr<App> app;
    std::shared_ptr<HttpServer> server;
    // Kept beside the host's table because starting a run can remove ended entries there, and the
    // destructor needs the injected ones regardless.
    std::vector<std::shared_ptr<HostedRun>> injected_runs;
};

// The order is: who asks (401), whether that computer may work here (403), whether the body is
// JSON (400), whether the command exists (404), and then the fields of the command.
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
    // Requests with two faults show which check comes first. An unknown command with an unreadable
    // body gives 400 for Desk, so the body is judged before the name; the same unknown command
    // from Attic gives 403, so permission comes before both.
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
    // The folder list is empty because nothing has been remembered yet. Comparing the whole text
    // also fixes the order of the fields.
    EXPECT_EQ(look.body, R"({"name":"Studio","folders":[]})");
}

// The size rule comes after the identity and permission rules, so the same 40 MiB announcement
// gets 403, 401 or 413 depending on who makes it.
TEST_F(WorkHost, a_big_body_is_refused_at_its_header_after_who_asks) {
    const std::size_t forty_mib = 40u * 1024 * 1024;
    struct Case {
        std::string token;
        std::size_t length;
        std::string_view status_line;
        std::string_view error;
    };
    // The last case announces one byte more than the limit. Together with the request at the end
    // of this test, which has exactly the limit, it pins the boundary: the limit itself is still
    // allowed.
    const Case cases[] = {
        // Work off: the sentence, and the 40 MiB are never read.
        {kOffToken, forty_mib, "HTTP/1.1 403", "Studio does not let Attic do work on it."},
        {std::string(64, 'e'), forty_mib, "HTTP/1.1 401", R"({"error":"Not paired"})"},
        {kDeskToken, forty_mib, "HTTP/1.1 413", R"({"error":"That message is too big to send to another computer."})"},
        {kDeskToken, kWorkBodyLimit + 1, "HTTP/1.1 413", "too big"},
    };
    for (const auto& c : cases) {
        // No body byte is ever sent, so an answer that arrives must have been made from the header
        // alone.
        const std::string answer = header_only(c.token, c.length);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
        EXPECT_NE(answer.find("application/json"), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
    }
    // A body that cannot be read whole gets the same sentence, however it fails.
    const std::string chunked = "POST /work/run HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kDeskToken +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The first body has "zz" where a hexadecimal chunk size belongs. The second announces two
    // bytes, delivers {} and then has XX where the line break after the chunk is due.
    for (const std::string body : {"zz\r\n{}\r\n0\r\n\r\n", "2\r\n{}XX0\r\n\r\n"}) {
        const std::string answer = exchanged(chunked + body);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
        EXPECT_NE(answer.find(R"({"error":"That message is too big to send to another computer."})"), std::string::npos)
            << answer;
    }
    // Just at the limit the body is read (and, being no JSON, refused as such).
    Reply at_limit = post_raw("run", std::string(kWorkBodyLimit, ' '), "Bearer " + kDeskToken);
    // A 400 here and not a 413 shows that the length was accepted and the body read; blanks alone
    // are not JSON.
    EXPECT_EQ(at_limit.status, 400);
    EXPECT_EQ(at_limit.error(), "That could not be read");
}

// Starting answers at once with an empty object, and the results are fetched by watching. That
// makes a repeated start harmless: the id is already in the table, so the host reports "again" and
// leaves the run as it is.
TEST_F(WorkHost, a_run_streams_its_news_and_its_end_and_a_repeat_is_again) {
    Reply started = post("run", run_body(kRunA, "pane-1", "hi"));
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, "{}");
    // The client's retry of the same body starts nothing new.
    Reply again = post("run", run_body(kRunA, "pane-1", "hi"));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, R"({"again":true})");

    auto [items, end] = watch_to_end(kRunA);
    // An empty object is the end of a run that went well; a stopped run carries "error" in its end
    // record.
    EXPECT_EQ(end, json::object());
    std::string text;
    // The answer may come in several pieces and among items of other kinds, so the text pieces are
    // joined before comparing. How the text is split is left open.
    for (const auto& item : items)
        if (const auto* piece = item.as_object().if_contains("text"); piece && piece->is_string()) text += piece->get_string();
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(fixture.emitted("reply").size(), 0u) << "a hosted run is not this computer's chat";

    // The same cursor again gives the same items; past the end, the end alone.
    Reply from_zero = post("watch", json::object{{"run", kRunA}, {"from", 0}});
    // Reading does not use the news up: the host keeps the items, so a client that lost a reply
    // can ask again with the same cursor.
    EXPECT_EQ(from_zero.value.at("news").as_array(), items);
    // The run has ended, so a cursor past the last item is answered at once instead of waiting for
    // more.
    Reply beyond = post("watch", json::object{{"run", kRunA}, {"from", 10'000}});
    EXPECT_EQ(beyond.body, R"({"news":[],"end":{}})");
    // A negative cursor counts as 0 and gives the whole news.
    Reply bad_from = post("watch", json::object{{"run", kRunA}, {"from", -3}});
    EXPECT_EQ(bad_from.value.at("news").as_array(), items);

    // Another computer that names the run: not its run, and no news.
    EXPECT_EQ(post("run", run_body(kRunA, "pane-1", "hi"), kLaptopToken).error(), "That is not yours");
    // Watching another computer's run gets the same status and sentence as an id the host does not
    // know, whereas starting with a taken id says that it is not yours.
    Reply guessed = post("watch", json::object{{"run", kRunA}, {"from", 0}}, kLaptopToken);
    EXPECT_EQ(guessed.status, 410);
    EXPECT_EQ(guessed.error(), "Quorvane was closed on Studio while it worked, so this answer stopped there.");
    // The id must be the stored form exactly.
    std::string upper = kRunA;
    // toupper() is defined for values of unsigned char, and a plain char may be negative, hence
    // the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(post("watch", json::object{{"run", upper}}).status, 410);
    // A start brings the id to the stored form before looking it up, so the capitals meet the
    // existing run. The watch above uses the id as sent and finds nothing.
    EXPECT_EQ(post("run", run_body(upper, "pane-1", "hi")).body, R"({"again":true})");
}

TEST_F(WorkHost, stop_ends_a_working_run_and_its_watchers_wake) {
    ASSERT_EQ(post("run", run_body(kRunA, "pane-1", "scenario:hang")).status, 200);
    auto run = hosted(kRunA);
    ASSERT_TRUE(run);
    // The stop is meant to hit an answer in progress, so the test first waits until the app lists
    // one under the pane key, which is "far:", the asker's id and the asker's own pane id.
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

// Bodies with one bad field each must be turned away before the run table or the store is touched,
// and bodies at the edge of what is allowed must pass.
TEST_F(WorkHost, run_refuses_what_it_cannot_start_and_records_nothing) {
    // The file really exists, so its refusal is about where it lies and not about a missing file.
    const std::string outside = (scratch.path() / "secret.png").string();
    std::ofstream(outside) << "not for a model";
    // A file in a folder below the pictures folder is refused too: being somewhere underneath is
    // not enough.
    std::filesystem::create_directories(pictures() / "sub");
    const std::string in_sub = (pictures() / "sub" / "x.png").string();
    std::ofstream(in_sub) << "x";
    // A null value means "leave this field out", except for "folder", where null is itself a
    // proper value.
    auto with = [](std::string key, json::value value) {
        json::object body = run_body(kRunA, "pane-1", "hi");
        if (value.is_null() && key != "folder") body.erase(key);
        else body[key] = std::move(value);
        return body;
    };
    // `list` is "files" or "made". Both lists can bring a picture to the model, so both have to
    // pass the same check.
    auto picture_message = [](std::string list, std::string path) {
        json::object message = user_message("look");
        message[list] = json::array{json::object{{"name", "a.png"}, {"image", "image/png"}, {"path", std::move(path)}}};
        return json::array{std::move(message)};
    };
    struct Case {
        json::object body;
        std::string error;
    };
    // The pane of 81 characters is one more than allowed; the one of 80 is accepted further down.
    // "far:x" begins with the prefix that the host itself puts before a pane.
    const Case cases[] = {
        {with("run", nullptr), "That is not a run"},
        {with("run", "not-a-uuid"), "That is not a run"},
        {with("run", 5), "That is not a run"},
        {with("pane", nullptr), "That is not a chat"},
        {with("pane", ""), "That is not a chat"},
        {with("pane", json::string(std::string(81, 'p'))), "That is not a chat"},
        {with("pane", "a b"), "That is not a chat"},
        {with("pane", "far:x"), "That is not a chat"},
        {with("pick", nullptr), "missing field `pick`"},
        {with("pick", json::object{{"kind", "claude"}}), "missing field `model`"},
        {with("messages", "x"), "invalid type: string \"x\", expected a sequence"},
        // Only this computer's own stored pictures may go to a model.
        {with("messages", picture_message("files", outside)), "That picture cannot be used"},
        {with("messages", picture_message("made", outside)), "That picture cannot be used"},
        {with("messages", picture_message("files", in_sub)), "That picture cannot be used"},
        {with("messages", picture_message("files", "/etc/hostname")), "That picture cannot be used"},
    };
    for (const auto& c : cases) {
        Reply reply = post("run", c.body);
        EXPECT_EQ(reply.status, 400) << write_json(c.body);
        EXPECT_EQ(reply.error(), c.error) << write_json(c.body);
    }
    // All the refused bodies that name a run use the same valid id, so a trace left by one of them
    // would show here, or would turn the accepted start below into a repeat.
    EXPECT_TRUE(far->hosted_runs().lock()->empty());
    EXPECT_TRUE(far_store().is_null()) << write_json(far_store());

    // A pane id of 80 characters is a chat; the pane key holds the asker's id.
    json::object longest = run_body(kRunA, std::string(80, 'p'), "hi");
    EXPECT_EQ(post("run", longest).body, "{}");
    auto run = hosted(kRunA);
    ASSERT_TRUE(run);
    // The asker's id in the key keeps two computers that both have a chat of this name apart, and
    // keeps both apart from a local chat.
    EXPECT_EQ(run->pane, "far:desk:" + std::string(80, 'p'));
    EXPECT_EQ(run->owner, "desk");
    // A stored picture is welcome, and a run id in another spelling is kept in the one form.
    const std::string stored = stored_picture("image/png", "png bytes");
    // The id is sent in braces and found below without them.
    json::object pictured = run_body("{" + kRunB + "}", "pane-2", "hi");
    pictured["messages"] = picture_message("files", stored);
    EXPECT_EQ(post("run", pictured).body, "{}");
    EXPECT_TRUE(hosted(kRunB));
    // Each start leaves a record of run id and asker in the store. This is what later tells a run
    // from before a restart from one that is new.
    EXPECT_EQ(write_json(far_store().at("runs")), "{\"" + kRunA + "\":\"desk\",\"" + kRunB + "\":\"desk\"}");
}

TEST_F(WorkHost, a_run_id_started_here_before_gets_the_closed_note_and_a_failed_record_starts_nothing) {
    // This is the state after a restart: the store remembers the id while the run table is empty.
    // The host then refuses instead of running the same request a second time.
    ASSERT_TRUE(save_store_file_locked(*app->store, kFarStore, json::object{{"runs", json::object{{kRunA, "desk"}}}}));
    Reply closed = post("run", run_body(kRunA, "pane-1", "hi"));
    EXPECT_EQ(closed.status, 410);
    EXPECT_EQ(closed.error(), "Quorvane was closed on Studio while it worked, so this answer stopped there.");
    EXPECT_FALSE(hosted(kRunA));

    // The store cannot be written: the save's own text, nothing started.
    std::filesystem::remove(fixture.data() / "far.json");
    // A folder in the place of the file makes the save fail whatever rights the test runs with.
    std::filesystem::create_directories(fixture.data() / "far.json");
    Reply unsaved = post("run", run_body(kRunB, "pane-1", "hi"));
    EXPECT_EQ(unsaved.status, 500);
    EXPECT_TRUE(unsaved.error().starts_with("Could not save: ")) << unsaved.error();
    // A run whose record could not be saved must not appear in the table; after a restart its id
    // would look new and a retry would run it again.
    EXPECT_FALSE(hosted(kRunB));
}

TEST_F(WorkHost, watch_hands_a_long_run_out_in_pieces_of_500) {
    auto run = injected(kRunA);
    // Each item carries its own index as text, so the first item of a reply shows directly which
    // cursor was used.
    for (int i = 0; i < 1200; ++i) tell(run, json::object{{"text", std::to_string(i)}});
    // The run ends before the first watch, so none of the calls below has to wait.
    end_run(*run, json::object{{"error", "Stopped"}}, far->now());
    struct Case {
        int from;
        std::size_t count;
        std::string first;
        bool end;
    };
    // From 500 there are 700 items left, 500 are handed out and the end stays null. From 1000 the
    // remaining 200 fit, so the end comes along. From 1200 nothing is left and the end comes
    // alone.
    const Case cases[] = {{0, 500, "0", false}, {500, 500, "500", false}, {1000, 200, "1000", true},
                          {1199, 1, "1199", true}, {1200, 0, "", true}};
    for (const auto& c : cases) {
        Reply reply = post("watch", json::object{{"run", kRunA}, {"from", c.from}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto& news = reply.value.at("news").as_array();
        EXPECT_EQ(news.size(), c.count) << c.from;
        if (!news.empty()) { EXPECT_EQ(news.front().at("text"), c.first.c_str()) << c.from; }
        // If the end came with an earlier piece, a client that stops at the end would lose the
        // rest of the news.
        EXPECT_EQ(reply.value.at("end").is_null(), !c.end) << c.from;
    }
}

TEST_F(WorkHost, a_waiting_watch_wakes_for_the_next_item_and_for_the_end) {
    auto run = injected(kRunA);
    auto watching = std::async(std::launch::async, [&] { return post("watch", json::object{{"run", kRunA}, {"from", 0}}); });
    // A registration on the wake token shows that the watch is really waiting. An item told before
    // that would be answered at once and would prove nothing about waking.
    ASSERT_TRUE(eventually([&] { return run->wake.registration_count() > 0; }));
    tell(run, json::object{{"text", "one"}});
    Reply first = watching.get();
    EXPECT_EQ(first.body, R"({"news":[{"text":"one"}],"end":null})");

    // Cursor 1 skips the item already received, so there is nothing to hand out and this watch has
    // to wait for the end.
    auto ending = std::async(std::launch::async, [&] { return post("watch", json::object{{"run", kRunA}, {"from", 1}}); });
    ASSERT_TRUE(eventually([&] { return run->wake.registration_count() > 0; }));
    end_run(*run, json::object(), far->now());
    EXPECT_EQ(ending.get().body, R"({"news":[],"end":{}})");
}

// Letting go happens when a run starts, not by a timer. Each half of the test therefore moves the
// clock first, then starts a run, then looks at what is left.
TEST_F(WorkHost, ended_runs_are_let_go_of_after_fifty_more_or_a_day_when_a_run_starts) {
    // The replaced clock is read from the server's threads while the test moves it, hence the
    // atomic.
    std::atomic<std::int64_t> seconds{0};
    const auto origin = std::chrono::steady_clock::now();
    // The clock refers to locals of this test, so the runs that still work have to be ended before
    // the test returns; its last lines do that.
    far->now = [&] { return origin + std::chrono::seconds(seconds.load()); };
    std::vector<std::string> ended;
    // The ends lie one second apart, from second 0 to second 50. That is 51 ended runs, one more
    // than are kept, and the first of them is the oldest.
    for (int i = 0; i < 51; ++i) {
        ended.push_back(new_uuid());
        auto run = injected(ended.back());
        tell(run, json::object{{"text", "kept"}});
        end_run(*run, json::object(), origin + std::chrono::seconds(i));
    }
    auto working = injected(new_uuid(), "desk", "far:desk:old");
    working->news.push_back(json::object{{"text", "still working"}});
    // The id was made inside the call above and not kept, so it is found again by comparing the
    // pointers in the table.
    const std::string working_id = [&] {
        auto hosted = far->hosted_runs().lock();
        for (auto& [id, run] : *hosted)
            if (run == working) return id;
        return std::string();
    }();
    // At second 100 no run has been ended for a day, so what goes now goes because of the count.
    seconds = 100;
    ASSERT_EQ(post("run", run_body(kRunA, "pane-1", "hi")).body, "{}");
    EXPECT_EQ(post("watch", json::object{{"run", ended[0]}}).status, 410) << "the earliest of 51 ended runs";
    EXPECT_EQ(post("watch", json::object{{"run", ended[1]}}).status, 200);
    // Waiting here makes this run end by the clock at 100, before the clock moves on.
    watch_to_end(kRunA);

    // A day later: the run that ended a day and a second ago goes, one
    // that ended exactly a day ago stays, though fewer than 50 ended since.
    seconds = 86'400 + 2;
    // The clock stands at 86402. The run that ended at second 1 is 86401 seconds old, over a day,
    // and goes. The one from second 2 is exactly 86400 seconds old and stays.
    ASSERT_EQ(post("run", run_body(kRunB, "pane-2", "hi")).body, "{}");
    EXPECT_EQ(post("watch", json::object{{"run", ended[1]}}).status, 410);
    EXPECT_EQ(post("watch", json::object{{"run", ended[2]}}).status, 200);
    EXPECT_EQ(post("watch", json::object{{"run", kRunA}}).status, 200);
    // A run that works is never let go of.
    Reply still = post("watch", json::object{{"run", working_id}});
    // The unread item lets this watch answer at once, and the null end shows that the run still
    // counts as working.
    EXPECT_EQ(still.body, R"({"news":[{"text":"still working"}],"end":null})");
    end_run(*working, json::object(), far->now());
    watch_to_end(kRunB);
}

TEST_F(WorkHost, a_card_is_decided_with_the_hash_the_client_computes_from_what_it_received) {
    // The run is injected, so no engine settles the card: it changes state only when the test
    // tells it to.
    auto run = injected(kRunA);
    // Texts beyond ASCII and floats must come out of the writer and back
    // through the parser with the same hash.
    json::value change = json::object{{"id", "c1"},
                                      {"state", "waiting"},
                                      {"path", "Notizen/Grüße 日本.txt"},
                                      {"diff", json::array{json::array{"+", "ça — “quoted” \u0001"}}},
                                      {"ratio", 0.1},
                                      {"whole", 2.0},
                                      {"big", 1e300},
                                      {"small", -5e-324},
                                      {"count", 3}};
    tell(run, json::object{{"change", change}});
    // A body without "from" is watched from the beginning.
    Reply watched = post("watch", json::object{{"run", kRunA}});
    ASSERT_EQ(watched.status, 200);
    const json::value& received = watched.value.at("news").at(0).at("change");
    const std::string hash = card_hash(received);
    // The client hashes the value it parsed, the host the value it holds. If writing and parsing
    // altered a number or a character, the two hashes would differ and no answer would ever be
    // accepted.
    EXPECT_EQ(hash, card_hash(change));
    // Nothing here recorded the owner by hand; telling the card through the sink did it.
    EXPECT_TRUE(card_belongs_to(*app->store, "c1", "desk"));
    EXPECT_FALSE(card_belongs_to(*app->store, "c1", "laptop"));

    auto decide = [&](std::string id, std::string answer, std::string given_hash, const std::string& token = kDeskToken) {
        return post("decide", json::object{{"run", kRunA}, {"id", id}, {"answer", answer}, {"hash", given_hash}}, token);
    };
    const std::string not_waiting =
        "That change is not waiting any more, or it is not the one that was shown. Nothing was done.";
    struct Case {
        std::string id, answer, hash;
        int status;
        std::string error;
    };
    // A word that is no answer gives 400, while a good word with a wrong hash or an unknown card
    // gives 409. The three accepted answers follow one another on the same card, because answering
    // does not settle it: it waits until news brings another state.
    const Case before_done[] = {
        {"c1", "Yes", hash, 400, "That is not an answer"},
        {"c1", "maybe", hash, 400, "That is not an answer"},
        {"c1", "yes", "", 409, not_waiting},
        {"c1", "yes", std::string(32, '0'), 409, not_waiting},
        {"c2", "yes", hash, 409, not_waiting},
        {"c1", "all", hash, 200, ""},
        {"c1", "always", hash, 200, ""},
        {"c1", "no", hash, 200, ""},
    };
    for (const auto& c : before_done) {
        Reply reply = decide(c.id, c.answer, c.hash);
        EXPECT_EQ(reply.status, c.status) << c.id << " " << c.answer;
        if (c.status == 200) EXPECT_EQ(reply.body, "{}");
        else EXPECT_EQ(reply.error(), c.error) << c.id << " " << c.answer;
    }
    // The run is looked up first: another computer gets the closed note, whatever it says.
    EXPECT_EQ(decide("c1", "Yes", hash, kLaptopToken).status, 410);

    // The same card arrives again with the state "done". From then on neither the hash of the
    // waiting card nor the hash of the new one is accepted, since the state counts and not just
    // the match.
    json::value done = change;
    done.as_object()["state"] = "done";
    tell(run, json::object{{"change", done}});
    EXPECT_EQ(decide("c1", "yes", hash).error(), not_waiting);
    EXPECT_EQ(decide("c1", "yes", card_hash(done)).error(), not_waiting);
}

// A picture is handed out when two things hold: an item of the run's news named its path, and it
// is a file in the pictures folder. The cases below break one or the other.
TEST_F(WorkHost, picture_hands_out_only_what_the_news_named_from_the_pictures_folder) {
    const std::string made = stored_picture("image/png", "made bytes");
    const std::string first = stored_picture("image/jpeg", "first bytes");
    const std::string second = stored_picture("image/webp", "second bytes");
    const std::string in_end = stored_picture("image/png", "end bytes");
    // This file lies in the pictures folder like the others but no news mentions it, so it tests
    // the first condition alone.
    const std::string never = stored_picture("image/gif", "never named");
    const std::string outside = (scratch.path() / "out.png").string();
    std::ofstream(outside) << "outside";
    const std::string deleted = stored_picture("image/png", "gone soon");
    // Written directly, not through the store, to get an extension in capitals; it must still come
    // out as image/jpeg.
    const std::string upper = (pictures() / "SHOT.JPEG").string();
    std::ofstream(upper) << "upper";

    auto run = injected(kRunA);
    // Paths are collected from two places in an item, from "made" and from the list of pictures in
    // a step, and a single item can carry both.
    tell(run, json::object{{"made", json::object{{"path", made}}},
                           {"step", json::object{{"pics", json::array{json::object{{"path", first}},
                                                                      json::object{{"path", second}}}}}}});
    tell(run, json::object{{"made", json::object{{"path", outside}}}});
    tell(run, json::object{{"made", json::object{{"path", deleted}}}});
    // The text and the number in the list have no path. They are passed over, and the proper entry
    // beside them still counts.
    tell(run, json::object{{"step", json::object{{"pics", json::array{json::object{{"path", upper}}, "x", 5}}}}});
    end_run(*run, json::object{{"made", json::object{{"path", in_end}}}}, far->now());
    // Removed after the news named it, so the path is known but there is nothing left to read.
    std::filesystem::remove(deleted);

    struct Case {
        std::string path;
        std::string mime;  // empty: refused
        std::string bytes;
    };
    const Case cases[] = {
        {made, "image/png", "made bytes"},   {first, "image/jpeg", "first bytes"},
        {second, "image/webp", "second bytes"}, {upper, "image/jpeg", "upper"},
        {in_end, "", ""},  // only the end record named it
        {never, "", ""},   {outside, "", ""}, {deleted, "", ""}, {"", "", ""},
    };
    for (const auto& c : cases) {
        Reply reply = post("picture", json::object{{"run", kRunA}, {"path", c.path}});
        if (c.mime.empty()) {
            EXPECT_EQ(reply.status, 404) << c.path;
            EXPECT_EQ(reply.error(), "That picture is not there any more") << c.path;
            continue;
        }
        ASSERT_EQ(reply.status, 200) << c.path << " " << reply.body;
        EXPECT_EQ(reply.value.at("mime"), c.mime.c_str());
        EXPECT_EQ(base64_decode(reply.value.at("data").as_string()), c.bytes);
        // The reply holds the type and the bytes but no name, unlike a picture fetched with
        // `find`.
        EXPECT_FALSE(reply.value.as_object().contains("name"));
    }
    EXPECT_EQ(post("picture", json::object{{"run", kRunA}, {"path", made}}, kLaptopToken).status, 410);
}

TEST_F(WorkHost, pic_look_and_find_answer_from_this_computers_pictures_and_folders) {
    // pic
    struct PicCase {
        json::object body;
        bool stored;
    };
    // The second picture has no name and gets "Picture". "image/jpg" is refused, where image/jpeg
    // is the registered type. The picture of 8,000,001 bytes grows to 10,666,668 characters in
    // base64; it is refused by the picture check and not by the body limit, as the 400 shows.
    const PicCase pics[] = {
        {{{"name", "cat.png"}, {"mime", "image/png"}, {"data", base64_encode("cat")}}, true},
        {{{"mime", "image/gif"}, {"data", base64_encode("gif")}}, true},
        {{{"mime", "image/jpg"}, {"data", base64_encode("jpg")}}, false},
        {{{"mime", "image/png"}, {"data", "not base64!"}}, false},
        {{{"mime", "image/png"}, {"data", base64_encode(std::string(8'000'001, 'x'))}}, false},
        {{{"mime", "image/png"}}, false},
    };
    for (const auto& c : pics) {
        Reply reply = post("pic", c.body);
        if (!c.stored) {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.error(), "That picture cannot be used");
            continue;
        }
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto& record = reply.value.as_object();
        EXPECT_EQ(record.at("name"), c.body.contains("name") ? c.body.at("name") : json::value("Picture"));
        EXPECT_EQ(record.at("image"), c.body.at("mime"));
        // The returned path has to lie in the pictures folder, because a run accepts pictures from
        // nowhere else.
        EXPECT_TRUE(inside_pictures_dir(*app->store, record.at("path").as_string()));
    }

    // look: the remembered folders that are folders, in order
    const auto work = scratch.path() / "work";
    const auto other = scratch.path() / "other";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(other);
    std::ofstream(scratch.path() / "plain.txt") << "x";
    // Four entries are remembered: a folder, a missing path, a plain file and another folder.
    // `look` drops the two in the middle and keeps the order of the rest, which is not
    // alphabetical.
    ASSERT_TRUE(save_store_file_locked(*app->store, "settings",
                                       json::object{{"folders", json::array{other.string(), (scratch.path() / "gone").string(),
                                                                            (scratch.path() / "plain.txt").string(),
                                                                            work.string()}}}));
    Reply look = post("look", json::object());
    EXPECT_EQ(look.value, (json::object{{"name", "Studio"}, {"folders", json::array{other.string(), work.string()}}}));

    // find
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 33);
    std::ofstream(work / "shot.png", std::ios::binary) << png;
    // This folder exists but was never remembered, so the refusal below is about permission to use
    // it and not about a missing folder.
    std::filesystem::create_directories(scratch.path() / "never");
    struct FindCase {
        json::value folder;
        std::string address;
        int status;
        std::string error;
    };
    // Null and a number both count as having no folder. A path that is text is then compared with
    // the remembered folders.
    const FindCase finds[] = {
        {nullptr, "shot.png", 400, "This chat has no folder"},
        {5, "shot.png", 400, "This chat has no folder"},
        {json::string((scratch.path() / "never").string()), "shot.png", 400, "Pick that folder again"},
        {json::string(work.string()), "shot.png", 200, ""},
    };
    for (const auto& c : finds) {
        Reply reply = post("find", json::object{{"folder", c.folder}, {"address", c.address}});
        EXPECT_EQ(reply.status, c.status) << write_json(c.folder) << " " << reply.body;
        if (c.status != 200) {
            EXPECT_EQ(reply.error(), c.error);
            continue;
        }
        EXPECT_EQ(reply.value.at("mime"), "image/png");
        EXPECT_EQ(base64_decode(reply.value.at("data").as_string()), png);
        // The name is checked only for containing the file's name, which leaves its exact form
        // open.
        EXPECT_NE(std::string(reply.value.at("name").as_string()).find("shot.png"), std::string::npos);
    }
    // The path guard's and the reader's refusals come through as they are.
    Reply outside = post("find", json::object{{"folder", work.string()}, {"address", "../plain.txt"}});
    EXPECT_EQ(outside.status, 400);
    EXPECT_FALSE(outside.error().empty());
    Reply missing = post("find", json::object{{"folder", work.string()}, {"address", "none.png"}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_FALSE(missing.error().empty());
}

// These two commands go by the id of a card and need no run, so ownership is looked up in the
// store's record of who was shown which card.
TEST_F(WorkHost, diff_and_undo_reach_only_the_askers_own_changes) {
    // This records ownership and nothing else. No undo note exists for either card, so a request
    // that passes the ownership check fails one step later with a different status.
    remember_card(*app->store, "laptops-card", "laptop");
    remember_card(*app->store, "desks-card", "desk");
    const std::string unknown = "That change is not known there any more";
    for (std::string_view what : {"diff", "undo"}) {
        EXPECT_EQ(post(what, json::object{{"id", "nobody-knows"}}).error(), unknown) << what;
        EXPECT_EQ(post(what, json::object{{"id", "laptops-card"}}).status, 404) << what;
        // A missing id is treated like an unknown one.
        EXPECT_EQ(post(what, json::object()).status, 404) << what;
        // The asker's card whose undo note is not here: the note reader's text.
        Reply no_note = post(what, json::object{{"id", "desks-card"}});
        EXPECT_EQ(no_note.status, 409) << what << " " << no_note.body;
        EXPECT_FALSE(no_note.error().empty());
    }
    // The same card gave Desk 404 and gives its owner 409. The owner gets past the first check and
    // fails at the missing note, so the 404 was about who asked.
    EXPECT_EQ(post("diff", json::object{{"id", "laptops-card"}}, kLaptopToken).status, 409);
}

// A chat has one answer at a time, so a second run in the same pane replaces the first even though
// their ids differ.
TEST_F(WorkHost, a_new_run_of_a_pane_stops_the_earlier_one_first_and_steer_needs_a_run) {
    ASSERT_EQ(post("run", run_body(kRunA, "pane-1", "scenario:hang")).body, "{}");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(app->answers_lock);
        return app->answers.contains("far:desk:pane-1");
    }));
    // A known run answers with "into", here false because the text was not taken into the working
    // answer; an unknown run gets the closed note.
    EXPECT_EQ(post("steer", json::object{{"run", kRunA}, {"text", "faster"}}).body, R"({"into":false})");
    EXPECT_EQ(post("steer", json::object{{"run", kRunB}, {"text", "faster"}}).status, 410);

    ASSERT_EQ(post("run", run_body(kRunB, "pane-1", "hi")).body, "{}");
    auto [first_items, first_end] = watch_to_end(kRunA);
    EXPECT_TRUE(first_end.is_object() && first_end.as_object().contains("error")) << write_json(first_end);
    auto [items, end] = watch_to_end(kRunB);
    // The new run ends cleanly, so stopping the earlier one under the same pane key did not reach
    // it.
    EXPECT_EQ(end, json::object());
    EXPECT_FALSE(items.empty());
}

// Both computers use the pane id "pane-1", but the keys are "far:desk:pane-1" and
// "far:laptop:pane-1", so a drop by Desk leaves the laptop's run alone.
TEST_F(WorkHost, drop_stops_the_askers_runs_of_that_pane_only) {
    ASSERT_EQ(post("run", run_body(kRunA, "pane-1", "scenario:hang")).body, "{}");
    const std::string laptop_run = new_uuid();
    ASSERT_EQ(post("run", run_body(laptop_run, "pane-1", "scenario:hang"), kLaptopToken).body, "{}");
    // A pane id that breaks the rule, or one nothing runs in: {} and nothing stops.
    EXPECT_EQ(post("drop", json::object{{"pane", std::string(81, 'p')}}).body, "{}");
    EXPECT_EQ(post("drop", json::object{{"pane", "pane-2"}}).body, "{}");
    // A list has no "pane" field, and even that is answered with an empty object and not with an
    // error.
    EXPECT_EQ(post("drop", json::value(json::array())).body, "{}");
    EXPECT_EQ(post("drop", json::object{{"pane", "pane-1"}}).body, "{}");
    auto [items, end] = watch_to_end(kRunA);
    EXPECT_TRUE(end.as_object().contains("error"));
    EXPECT_FALSE(run_finished(*hosted(laptop_run)));
}

// Permission is checked on every request, but a run that is already working needs to be stopped
// actively when the permission goes.
TEST_F(WorkHost, turning_work_off_or_forgetting_a_computer_stops_its_runs) {
    ASSERT_EQ(post("run", run_body(kRunA, "pane-1", "scenario:hang")).body, "{}");
    ASSERT_EQ(post("run", run_body(kRunB, "pane-2", "scenario:hang")).body, "{}");
    // An ended run of the same computer is included to show that withdrawing permission stops work
    // but does not clear the table.
    const std::string ended_id = new_uuid();
    auto ended = injected(ended_id);
    end_run(*ended, json::object(), far->now());
    const std::string laptop_run = new_uuid();
    ASSERT_EQ(post("run", run_body(laptop_run, "pane-1", "scenario:hang"), kLaptopToken).body, "{}");

    ASSERT_TRUE(remote_may(*remote, "desk", "work", false));
    // The runs end in the background once they are told to stop, so the test waits for that
    // instead of looking once.
    EXPECT_TRUE(eventually([&] { return run_finished(*hosted(kRunA)) && run_finished(*hosted(kRunB)); }));
    EXPECT_FALSE(run_finished(*hosted(laptop_run)));
    // The ended run stays, but its computer no longer reaches it.
    EXPECT_TRUE(hosted(ended_id));
    // The answer is 403 and not the run's news, because permission is checked before the run is
    // looked up.
    EXPECT_EQ(post("watch", json::object{{"run", ended_id}}).status, 403);

    (void)remote_forget(*remote, "laptop");
    EXPECT_TRUE(eventually([&] { return run_finished(*hosted(laptop_run)); }));
    // A forgotten computer gets 401, where one with work turned off gets 403: its token no longer
    // matches any peer.
    EXPECT_EQ(post("watch", json::object{{"run", laptop_run}}, kLaptopToken).status, 401);
}

TEST_F(WorkHost, a_hosted_run_answers_on_this_computers_engine_without_the_projects_of_a_same_named_pane) {
    // This computer has a chat "pane-1" of its own in a project with notes.
    ASSERT_TRUE(fixture.call("project_save", json::object{{"project", json::object{{"id", "garden"},
                                                                                    {"name", "Garden"},
                                                                                    {"notes", "Always say banana"}}}})
                    ->value);
    // The project is tied to the bare pane id. The hosted run works under "far:desk:pane-1", so it
    // must not pick up the notes although the asker calls its chat "pane-1" too.
    ASSERT_TRUE(fixture.call("project_pane", json::object{{"pane", "pane-1"}, {"project", "garden"}})->value);
    ASSERT_EQ(post("run", run_body(kRunA, "pane-1", "hi")).body, "{}");
    watch_to_end(kRunA);
    // There must be exactly one start, so the search below looks at the hosted run's program and
    // not at another.
    ASSERT_EQ(home.starts().size(), 1u);
    EXPECT_EQ(write_json(home.starts()[0]).find("banana"), std::string::npos) << "the asker's chat is in no project here";

    // The same pane id asked here does carry them, so the look above is a real one.
    json::object local{{"pane", "pane-1"},
                       {"pick", json::object{{"kind", "claude"}, {"model", "sonnet"}}},
                       {"messages", json::array{user_message("hi")}},
                       {"useKey", false}};
    // The app's own command spells the field "useKey", while the body of a hosted run has
    // "use_key".
    ASSERT_TRUE(fixture.call("ask", local)->value);
    ASSERT_TRUE(eventually([&] { return home.starts().size() == 2; }));
    EXPECT_NE(write_json(home.starts()[1]).find("banana"), std::string::npos);
    // The first turn holds the asker's words and nothing added to them.
    EXPECT_EQ(home.turn_texts().front(), "hi");
}

// Follows one change through its whole life: it waits for an answer, is applied, shown as a diff
// and taken back, with the file on the host checked along the way.
TEST_F(WorkHost, a_card_of_a_hosted_run_is_decided_diffed_and_undone_on_this_computers_file) {
    const auto folder = home.home / "site";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "old\n";
    // A run may only work in a remembered folder, so it is remembered first, and the path that
    // comes back is the one sent in the body.
    auto picked = remember_folder(*app->store, folder.string());
    ASSERT_TRUE(picked) << picked.error();
    // After the second colon comes a percent-encoded JSON edit: in notes.txt, "old" is to become
    // "new".
    json::object body = run_body(kRunA, "pane-1",
                                 "scenario:edit:%7B%22path%22%3A%22notes.txt%22%2C%22old_text%22%3A%22old%22%2C%22new_text%22"
                                 "%3A%22new%22%7D");
    body["folder"] = *picked;
    // With "full", the value in run_body(), the edit would not wait; "ask" is what makes the host
    // send a card and hold the change.
    body["approve"] = "ask";
    ASSERT_EQ(post("run", body).body, "{}");

    // The client's side: watch until the card waits, hash what came.
    json::array items;
    std::optional<json::value> card;
    // News arrives in portions, so the card may come several rounds after the start. The loop
    // keeps its own cursor and stops once a waiting card is found.
    for (int round = 0; round < 20 && !card; ++round) {
        Reply reply = post("watch", json::object{{"run", kRunA}, {"from", items.size()}});
        ASSERT_EQ(reply.status, 200);
        for (auto& item : reply.value.at("news").as_array()) {
            items.push_back(item);
            if (auto* change = item.as_object().if_contains("change"); change && change->at("state") == "waiting")
                card = *change;
        }
    }
    ASSERT_TRUE(card) << "no card waited";
    const std::string id(card->at("id").as_string());
    // The hash is taken from the card as it came over the network, the way a client has to do it.
    Reply decided = post("decide", json::object{{"run", kRunA}, {"id", id}, {"answer", "yes"}, {"hash", card_hash(*card)}});
    EXPECT_EQ(decided.body, "{}");
    // This starts from 0 again, which works because the news is kept; the items already seen
    // simply come a second time.
    auto [rest, end] = watch_to_end(kRunA);
    EXPECT_EQ(end, json::object());
    EXPECT_EQ(testing::read_text(folder / "notes.txt"), "new\n");
    // Settled, the card can no longer be decided.
    EXPECT_EQ(post("decide", json::object{{"run", kRunA}, {"id", id}, {"answer", "yes"}, {"hash", card_hash(*card)}}).status,
              409);

    // The run is over, yet the diff is still there: it is found by the card's id and not through
    // the run.
    Reply diff = post("diff", json::object{{"id", id}});
    ASSERT_EQ(diff.status, 200) << diff.body;
    EXPECT_TRUE(diff.value.at("diff").is_array()) << diff.body;
    // The laptop was never shown this card, so its undo is refused, and the next line makes sure
    // the file did not change.
    EXPECT_EQ(post("undo", json::object{{"id", id}}, kLaptopToken).status, 404);
    EXPECT_EQ(testing::read_text(folder / "notes.txt"), "new\n");
    EXPECT_EQ(post("undo", json::object{{"id", id}}).body, "{}");
    // The undo puts back the exact earlier content, including the line break at the end.
    EXPECT_EQ(testing::read_text(folder / "notes.txt"), "old\n");
}

}  // namespace
}  // namespace qv
