/*
 * Sends real HTTP requests over loopback to the device server's router and head filter, and checks
 * both the answers and what is stored afterwards. The usual path is to open a code directly on the
 * shared RemoteState, post it to `/pair`, take the token from the cookie or the body, and look for
 * its digest among the peers. Because the server answers on its own runtime while the tests touch
 * the same state, they take its locks when reading or changing it directly. A successful pairing
 * uses up its code, so a new one must be opened before each further pairing.
 */
#include "remote/device_pages.h"
#include "remote/pairing.h"
#include "remote/router.h"

#include "support/parsed.h"
#include "support/temp_dir.h"
#include "sync/sync_fixture.h"
#include "util/hash.h"
#include "util/runtime.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace qv {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// These texts are spelled out here, so a change of wording in the server fails the tests.
constexpr std::string_view kNoCode =
    "No pairing code is open. On that computer, open Devices in Quorvane and press Add a device.";
constexpr std::string_view kWrong = "That code is wrong.";
constexpr std::string_view kTooMany =
    "Too many wrong codes. That code no longer works. Make a new one on that computer.";
constexpr std::string_view kRanOut = "That code ran out. Make a new one on that computer.";
constexpr std::string_view kTailnetOrigin = "https://desk.tail77.ts.net:8443";

struct Answer {
    int status = 0;
    Headers headers;
    std::string body;

    // Header names are compared without regard to case, as HTTP asks, and the first match wins. An
    // absent header gives nullopt, which tests can tell from an empty value.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (boost::beast::iequals(key, name)) return value;
        return std::nullopt;
    }
    json::value json() const { return testing::parsed(body); }
    // Meant for answers that carry a text under `error`. On any other JSON shape the access
    // throws, and the test fails there.
    std::string error() const { return std::string(json().at("error").as_string()); }
};

// The device server's pages and pairing behind its filter, on a loopback port.
class DeviceServer {
public:
    // The sync data and the tailnet domain are set before the server starts, so the first request
    // already finds them. The domain is what the origin tests rely on. A failed start is thrown,
    // because gtest's ASSERT macros cannot be used in a constructor.
    DeviceServer() {
        m_remote->sync = testing::make_sync(m_dir.path());
        {
            std::lock_guard lock(m_remote->tailnet_domain_lock);
            m_remote->tailnet_domain = "tail77.ts.net";
        }
        auto started = HttpServer::start(
            m_runtime, HttpServerOptions{.check_head = remote_check_head},
            remote_router(m_remote));
        if (!started) throw std::runtime_error(started.error());
        m_server = *started;
    }
    // Stopping comes first, while the state, the runtime and the folder still exist. The members
    // then go in reverse order of declaration, with the temporary folder last.
    ~DeviceServer() { m_server->stop(); }

    RemoteState& remote() { return *m_remote; }
    Sync& sync() { return *m_remote->sync; }
    const TempDir& dir() const { return m_dir; }

    // Opens a new connection for each request and blocks until the whole answer is read. It shares
    // no socket between calls, so two threads may send at the same time.
    Answer send(http::verb verb, std::string target, std::string body = {}, const Headers& headers = {}) {
        asio::io_context context;
        tcp::socket socket(context);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_server->port()));
        // A test that goes wrong must not hang on a read.
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        http::request<http::string_body> message(verb, target, 11);
        // The Host is a fixed text, although the connection goes to whatever port the server got.
        // Tests of origins and of the page's policy count on this value. Headers from the caller
        // are set afterwards and replace one of the same name.
        message.set(http::field::host, "127.0.0.1:8797");
        for (const auto& [name, value] : headers) message.set(name, value);
        message.body() = std::move(body);
        // Has to follow the body, since it works out the Content-Length from it.
        message.prepare_payload();
        http::write(socket, message);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        Answer answer{.status = static_cast<int>(response.result_int()), .body = response.body()};
        // The fields are kept in the order they arrived, which the page test compares.
        for (const auto& field : response)
            answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        return answer;
    }
    Answer pair(const json::value& body, const Headers& headers = {}) {
        return send(http::verb::post, "/pair", write_json(body), headers);
    }

    // Returns a copy, so the configuration's lock is held only for this expression and the result
    // stays usable while the server goes on.
    std::vector<Peer> peers() { return sync().cfg().lock()->peers; }
    std::string devices_file() { return testing::read_text(m_dir.path() / "sync" / "devices.json"); }

private:
    TempDir m_dir;
    Runtime m_runtime;
    std::shared_ptr<RemoteState> m_remote = std::make_shared<RemoteState>();
    std::shared_ptr<HttpServer> m_server;
};

// Gives a six-digit code that is sure to be wrong: "000000" for any code except "000000" itself,
// which gets "000001".
std::string other_digits(const std::string& digits) { return digits == "000000" ? "000001" : "000000"; }

// The token in a device cookie answer.
std::string cookie_token(const Answer& answer) {
    // Takes what stands between the first '=' and the first ';'. In "quorvane_device=ab; HttpOnly"
    // the '=' is at index 15, so the token starts at 16 and is "ab". Without a cookie the result
    // is empty.
    auto cookie = answer.header("Set-Cookie");
    if (!cookie) return {};
    const auto start = cookie->find('=') + 1;
    return cookie->substr(start, cookie->find(';') - start);
}

TEST(PairingCodes, a_browser_pairs_with_the_right_code_and_gets_its_cookie) {
    DeviceServer server;
    EXPECT_EQ(server.pair(json::object{{"code", "123456"}}).error(), kNoCode);

    // Code 123456 would be typed as "123 - 456" below.
    const std::string digits = open_new_pairing_code(server.remote());
    // Blanks and dashes between the digits do not matter.
    const std::string typed = digits.substr(0, 3) + " - " + digits.substr(3);
    // The control character is dropped from the name and the outer blanks are trimmed, while the
    // inner blank stays. That leaves "Pixel 7" in both the answer and the record.
    auto answer = server.pair(json::object{{"code", typed}, {"name", "  Pixel\x01 7  "}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":true,"name":"Pixel 7"})");
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    // The request named no Origin, so the answer has nothing to allow.
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), std::nullopt);
    const std::string token = cookie_token(answer);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(*answer.header("Set-Cookie"),
              "quorvane_device=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000");

    auto peers = server.peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].name, "Pixel 7");
    EXPECT_EQ(peers[0].kind, "browser");
    EXPECT_EQ(peers[0].id.size(), 36u);
    // A browser may control this computer but takes no part in sync. A paired computer gets the
    // opposite.
    EXPECT_TRUE(peers[0].may.remote);
    EXPECT_FALSE(peers[0].may.sync);
    // Only the token's digest is kept, in memory and on disk.
    EXPECT_EQ(peers[0].inh, sha256_hex(token));
    // Finding the peer's id first proves that the file was written with this record, so the
    // missing token below means something.
    const std::string file = server.devices_file();
    EXPECT_NE(file.find(peers[0].id), std::string::npos);
    EXPECT_EQ(file.find(token), std::string::npos);

    // The code is used up.
    EXPECT_EQ(server.pair(json::object{{"code", digits}}).error(), kNoCode);
}

TEST(PairingCodes, wrong_codes_are_counted_and_the_fifth_voids_the_code) {
    // Shortens the wait that goes with a wrong code, as this test sends five of them one after
    // another.
    ScopedEnv quick("QUORVANE_WRONG_CODE_WAIT_MS", "1");
    DeviceServer server;
    const std::string digits = open_new_pairing_code(server.remote());
    // A number has no digits, and a missing code is a wrong one too.
    const json::value tries[] = {json::object{{"code", std::stoi(digits)}}, json::object{}, json::value("not an object"),
                                 json::object{{"code", other_digits(digits)}}};
    // These are four wrong codes in a row, each of a different kind, and they stay just below the
    // limit. A body that is no object is answered like a wrong code, not as a malformed request.
    for (const auto& body : tries) {
        auto answer = server.pair(body);
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.error(), kWrong) << body;
    }
    // After four the same digits are still open. The fifth, on the next line, closes the code, and
    // then even the right digits find none.
    EXPECT_EQ(open_pairing_digits(server.remote()), digits);
    EXPECT_EQ(server.pair(json::object{{"code", other_digits(digits)}}).error(), kTooMany);
    EXPECT_EQ(server.pair(json::object{{"code", digits}}).error(), kNoCode);
    EXPECT_TRUE(server.peers().empty());
}

// The wait keeps its normal length here, so the two requests have time to overlap.
TEST(PairingCodes, two_wrong_codes_sent_together_both_count_and_both_wait) {
    DeviceServer server;
    const std::string digits = open_new_pairing_code(server.remote());
    auto wrong = [&] { return server.pair(json::object{{"code", other_digits(digits)}}); };
    // `std::launch::async` forces a thread for each request. With the default policy a call could
    // be put off until `get`, and the two would run in turn.
    auto first = std::async(std::launch::async, wrong);
    auto second = std::async(std::launch::async, wrong);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(first.get().error(), kWrong);
    EXPECT_EQ(second.get().error(), kWrong);
    // A count of exactly 2 shows that neither request overwrote the other's increment.
    std::lock_guard lock(server.remote().pairing_lock);
    EXPECT_EQ(server.remote().pairing.wrong, 2u);
}

TEST(PairingCodes, a_right_code_after_its_deadline_ran_out_and_empties_the_slot) {
    // A life of 0 ms puts the deadline at the moment of opening, so the test needs no sleep. It
    // has to be set before the code is opened.
    ScopedEnv life("QUORVANE_PAIRING_CODE_MS", "0");
    DeviceServer server;
    const std::string digits = open_new_pairing_code(server.remote());
    // The late code gets its own message and not the one for no open code, though the slot is
    // empty afterwards.
    EXPECT_EQ(server.pair(json::object{{"code", digits}}).error(), kRanOut);
    std::lock_guard lock(server.remote().pairing_lock);
    EXPECT_FALSE(server.remote().pairing.code);
}

TEST(PairingCodes, browser_answers_follow_keep_the_name_and_the_request_scheme) {
    DeviceServer server;
    struct Case {
        json::object body;
        Headers headers;
        // The answer's body; "TOKEN" stands for the token handed out.
        std::string answer;
        // Kept apart from the answer because the two can differ: with `keep` true the answer names
        // this computer, "Desk", while the record holds the device's name, "Tab".
        std::string stored_name;
        bool cookie;
        // Compared with the end of the cookie, so "Max-Age=31536000" also proves that no ";
        // Secure" follows.
        std::string cookie_end;
        bool cors;
    };
    // A name of 50 characters is cut to 40, and one with nothing left after cleaning becomes "A
    // device". `keep` given as the text "true" still leads to a cookie. The scheme header is
    // matched exactly: "https" adds Secure and "HTTPS" does not.
    const Case cases[] = {
        {{{"name", std::string(50, 'x')}}, {}, R"({"ok":true,"name":")" + std::string(40, 'x') + "\"}",
         std::string(40, 'x'), true, "Max-Age=31536000", false},
        {{{"name", "\x01\x02   \t"}}, {}, R"({"ok":true,"name":"A device"})", "A device", true, "Max-Age=31536000", false},
        // Only the boolean true keeps the token in the page.
        {{{"name", "Tab"}, {"keep", "true"}}, {}, R"({"ok":true,"name":"Tab"})", "Tab", true, "Max-Age=31536000", false},
        {{{"name", "Tab"}, {"keep", true}}, {{"Origin", std::string(kTailnetOrigin)}},
         R"({"ok":true,"name":"Desk","token":"TOKEN"})", "Tab", false, "", true},
        {{{"name", "Phone"}}, {{"X-Forwarded-Proto", "https"}}, R"({"ok":true,"name":"Phone"})", "Phone", true,
         "Max-Age=31536000; Secure", false},
        {{{"name", "Phone"}}, {{"X-Forwarded-Proto", "HTTPS"}}, R"({"ok":true,"name":"Phone"})", "Phone", true,
         "Max-Age=31536000", false},
    };
    for (const auto& c : cases) {
        // The table is constant, so the code goes into a copy. Each row needs a fresh one, as the
        // row before used up its own.
        json::object body = c.body;
        body["code"] = open_new_pairing_code(server.remote());
        auto answer = server.pair(body, c.headers);
        ASSERT_EQ(answer.status, 200) << answer.body;
        // The token travels by one way only, in the cookie or in the body. Either way it is put in
        // place of TOKEN before the bodies are compared.
        const std::string token = c.cookie ? cookie_token(answer)
                                           : std::string(answer.json().at("token").as_string());
        EXPECT_EQ(answer.body, testing::replaced(c.answer, "TOKEN", token));
        EXPECT_EQ(answer.header("Set-Cookie").has_value(), c.cookie) << answer.body;
        if (c.cookie) {
            EXPECT_TRUE(answer.header("Set-Cookie")->ends_with(c.cookie_end)) << *answer.header("Set-Cookie");
        }
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin").has_value(), c.cors);
        // The server is shared by the rows, and the newest peer stands last.
        EXPECT_EQ(server.peers().back().name, c.stored_name);
        EXPECT_EQ(server.peers().back().inh, sha256_hex(token));
    }
}

TEST(PairingCodes, another_computer_pairs_once_its_record_checks_out) {
    DeviceServer server;
    const std::string their_token(40, 'k');
    // Starts from a record that is accepted and lays the changes over it, so each refused case
    // fails for its one altered field.
    auto computer = [&](json::object changes) {
        json::object record{{"id", "11111111-2222-4333-8444-555555555555"}, {"name", "Laptop"}, {"token", their_token},
                            {"port", 8797}, {"os", "mac"}};
        for (const auto& [key, value] : changes) record[key] = value;
        return record;
    };
    struct Refused {
        json::object changes;
        const char* why;
    };
    // The token of 31 bytes contrasts with the 40 bytes of the accepted record. The id "\x01 " has
    // characters but none that survive cleaning. The port has to be a JSON integer: 8797.0 has the
    // right value and is refused all the same.
    const Refused refused[] = {
        {{{"token", std::string(31, 'k')}}, "a token of 31 bytes"},
        {{{"id", "00000000-0000-4000-8000-000000000001"}}, "this computer's own id"},
        {{{"id", "\x01 "}}, "an id of nothing"},
        {{{"port", 70000}}, "a port past 65535"},
        {{{"port", 8797.0}}, "a port with a fraction"},
        {{{"port", "8797"}}, "a port as text"},
    };
    for (const auto& c : refused) {
        const std::string digits = open_new_pairing_code(server.remote());
        auto answer = server.pair(json::object{{"code", digits}, {"computer", computer(c.changes)}});
        // The code itself was right, so the status is 400 and not the 403 of a wrong code.
        EXPECT_EQ(answer.status, 400) << c.why;
        EXPECT_EQ(answer.error(), kNotAnotherComputer) << c.why;
        // The code was used up all the same.
        EXPECT_EQ(open_pairing_digits(server.remote()), std::nullopt) << c.why;
    }
    EXPECT_TRUE(server.peers().empty());

    // Pairing the same computer twice keeps one record, with the newer tokens.
    std::string token;
    // Both rounds send the same id. The second must replace the first record, and `token` ends up
    // holding the second answer's value.
    for (int round = 0; round < 2; ++round) {
        const std::string digits = open_new_pairing_code(server.remote());
        auto answer = server.pair(
            json::object{{"code", digits}, {"computer", computer({{"name", std::string(70, 'L')}, {"os", "linux-with-a-long-name"}})}});
        ASSERT_EQ(answer.status, 200) << answer.body;
        const auto value = answer.json();
        token = std::string(value.at("token").as_string());
        EXPECT_EQ(answer.body, R"({"id":"00000000-0000-4000-8000-000000000001","name":"Desk","token":")" + token +
                                   R"(","os":"linux"})");
        // Another computer gets its token in the body, and no browser cookie is set for it.
        EXPECT_EQ(answer.header("Set-Cookie"), std::nullopt);
    }
    auto peers = server.peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].kind, "");
    // The name of 70 characters is cut to 60, and the system's name to 12, which leaves
    // "linux-with-a".
    EXPECT_EQ(peers[0].name, std::string(60, 'L'));
    EXPECT_EQ(peers[0].os, "linux-with-a");
    EXPECT_EQ(peers[0].addr, "127.0.0.1:8797");
    // The two tokens are stored differently. Theirs is kept as it came, as it is the one to show
    // when calling them, while for the one handed out a digest is enough to recognise it.
    EXPECT_EQ(peers[0].out, their_token);
    EXPECT_EQ(peers[0].inh, sha256_hex(token));
    EXPECT_FALSE(peers[0].may.remote);
    EXPECT_TRUE(peers[0].may.sync);
    // The lookup takes the plain token and must lead to the same record, although only the digest
    // is stored.
    EXPECT_EQ(find_peer_by_token(server.sync(), token)->id, peers[0].id);
}

TEST(PairingCodes, a_computer_never_takes_over_a_paired_browsers_record) {
    DeviceServer server;
    auto paired = server.pair(json::object{{"code", open_new_pairing_code(server.remote())}, {"name", "Phone"}});
    ASSERT_EQ(paired.status, 200) << paired.body;
    // Built by hand because `send` keeps no cookies between requests.
    const std::string cookie = "quorvane_device=" + cookie_token(paired);
    const std::string phone_id = server.peers().at(0).id;
    // The phone's open page, which must hear nothing.
    std::vector<std::string> frames;
    CancelToken phone_socket;
    {
        std::lock_guard guard(server.remote().device_sockets_lock);
        server.remote().device_sockets[server.remote().next_connection++] = DeviceSocket{
            phone_id, [&](std::string frame) {
                frames.push_back(std::move(frame));
                return true;
            },
            phone_socket};
    }
    const std::string devices_before = server.devices_file();

    // Apart from the id this record would pass, with a token of 40 bytes and a port in range. The
    // refusal can therefore only come from the id, which belongs to the phone.
    const json::object computer{{"id", phone_id}, {"name", "Intruder"}, {"token", std::string(40, 'k')}, {"port", 8797}};
    auto answer = server.pair(json::object{{"code", open_new_pairing_code(server.remote())}, {"computer", computer}});
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(answer.error(), kNotAnotherComputer);
    auto peers = server.peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].kind, "browser");
    EXPECT_EQ(peers[0].name, "Phone");
    // The whole text is compared, so a change to any field of the record would show.
    EXPECT_EQ(server.devices_file(), devices_before);
    EXPECT_TRUE(frames.empty());
    // The phone's open connection was neither sent anything nor ended, and its cookie still opens
    // `/ping` below.
    EXPECT_FALSE(phone_socket.is_cancelled());
    EXPECT_EQ(server.send(http::verb::get, "/ping", {}, {{"Cookie", cookie}}).status, 200);
}

TEST(PairingCodes, a_stranger_page_cannot_burn_the_code_and_tickets_have_run_out) {
    ScopedEnv quick("QUORVANE_WRONG_CODE_WAIT_MS", "1");
    DeviceServer server;
    const std::string digits = open_new_pairing_code(server.remote());
    struct Case {
        const char* origin;
        int status;
    };
    // The tailnet's bare domain is refused, while a device name under it is accepted further down.
    // The 200 marks an origin that passes the filter, not the status of its answer: that request
    // still carries a wrong code.
    const Case cases[] = {
        {"https://evil.example", 403},
        {"https://tail77.ts.net", 403},
        {"http://127.0.0.1:9999", 200},  // loopback counts as this machine
        {"null", 403},
    };
    for (const auto& c : cases) {
        auto answer = server.pair(json::object{{"code", other_digits(digits)}}, {{"Origin", c.origin}});
        // Only the refused origins are checked here. The one let through is proved by the count of
        // wrong codes after the loop.
        if (c.status == 403) {
            EXPECT_EQ(answer.status, 403) << c.origin;
            EXPECT_EQ(answer.error(), "Only your own devices on Tailscale") << c.origin;
        }
    }
    {
        std::lock_guard lock(server.remote().pairing_lock);
        // Only the loopback origin's wrong code reached the code.
        EXPECT_EQ(server.remote().pairing.wrong, 1u);
    }
    // The page the server gave, at its own Host, may pair.
    auto own = server.pair(json::object{{"code", digits}, {"name", "Own"}}, {{"Origin", "http://127.0.0.1:8797"}});
    EXPECT_EQ(own.status, 200) << own.body;

    const std::string again = open_new_pairing_code(server.remote());
    // The body holds a ticket and a valid code together, and the ticket decides. The answer still
    // names the origin as allowed, without which a page there could not read the refusal.
    auto ticket = server.pair(json::object{{"ticket", "abc"}, {"code", again}}, {{"Origin", std::string(kTailnetOrigin)}});
    EXPECT_EQ(ticket.status, 403);
    EXPECT_EQ(ticket.error(), kTicketRanOut);
    EXPECT_EQ(ticket.header("Access-Control-Allow-Origin"), std::string(kTailnetOrigin));
    // The ticket shape never touched the code.
    EXPECT_EQ(open_pairing_digits(server.remote()), again);
}

TEST(PairingCodes, a_pairing_that_cannot_be_saved_is_refused_and_dropped) {
    DeviceServer server;
    // A file where the sync folder should be: devices.json cannot be written.
    std::filesystem::remove_all(server.dir().path() / "sync");
    // The folder must be removed first, as a file cannot take its name while it exists.
    testing::write_bytes(server.dir().path() / "sync", "in the way");
    const std::string digits = open_new_pairing_code(server.remote());
    auto answer = server.pair(json::object{{"code", digits}, {"name", "Lost"}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(answer.error().starts_with(kCouldNotSave)) << answer.body;
    // The text must be longer than the fixed opening, so something about the failure follows it.
    EXPECT_GT(answer.error().size(), kCouldNotSave.size());
    EXPECT_EQ(answer.header("Set-Cookie"), std::nullopt);
    // The peer must not stay in memory either, or the device would be paired until the next start
    // and then unknown.
    EXPECT_TRUE(server.peers().empty());
}

TEST(PairingCodes, page_routes_answer_by_pairing_and_remote_permission) {
    DeviceServer server;
    const std::string digits = open_new_pairing_code(server.remote());
    const std::string token = cookie_token(server.pair(json::object{{"code", digits}, {"name", "Phone"}}));
    ASSERT_EQ(token.size(), 64u);
    // The device cookie comes second, so the server has to find it among others.
    const Headers paired = {{"Cookie", "theme=dark; quorvane_device=" + token}};
    const Headers bearer = {{"Authorization", "Bearer " + token}};
    // The first 31 characters of a valid token, which must not pass as the token.
    const Headers short_token = {{"Authorization", "Bearer " + token.substr(0, 31)}};

    struct Case {
        const char* target;
        Headers headers;
        int status;
        const char* body;  // nullptr: not checked
    };
    // Without pairing, `/` leads to the pairing page, whose own files are open, while `/app.js` is
    // refused. Once paired, names that are not served get one and the same answer, whether the
    // name is unknown, hidden or has an odd path. `/ping` reports its refusals as JSON, where the
    // pages use plain text.
    const Case cases[] = {
        {"/", {}, 303, ""},
        {"/pair", {}, 200, nullptr},
        {"/pair.js", {}, 200, nullptr},
        {"/remote.css", {}, 200, nullptr},
        {"/app.js", {}, 401, "Pair this device first"},
        {"/app.js", paired, 200, nullptr},
        {"/index.html", paired, 404, "Not here"},
        {"/bridge.js", paired, 404, "Not here"},
        {"/.env", paired, 404, "Not here"},
        {"/a..js", paired, 404, "Not here"},
        {"/a\\b.js", paired, 404, "Not here"},
        {"/nothing.js", paired, 404, "Not here"},
        {"/ping", {}, 401, R"({"error":"This device is not paired"})"},
        {"/ping", short_token, 401, R"({"error":"This device is not paired"})"},
        {"/ping", bearer, 200, R"({"ok":true,"name":"Desk","secure":false})"},
        {"/", paired, 200, nullptr},
    };
    for (const auto& c : cases) {
        auto answer = server.send(http::verb::get, c.target, {}, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.target;
        // A null pointer skips the check, but an empty string does not: the redirect's body must
        // really be empty.
        if (c.body) {
            EXPECT_EQ(answer.body, c.body) << c.target;
        }
    }

    auto first = server.send(http::verb::get, "/");
    EXPECT_EQ(first.header("Location"), "/pair");
    EXPECT_EQ(first.header("Cache-Control"), "no-store");
    EXPECT_EQ(first.header("Content-Security-Policy"), std::nullopt);

    auto page = server.send(http::verb::get, "/", {}, paired);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("remote-bridge.js"), std::string::npos);
    // The policy is sent as a header instead. One left in the page would apply as well, and
    // browsers enforce both.
    EXPECT_EQ(page.body.find("http-equiv=\"Content-Security-Policy\""), std::string::npos);
    // The policy is widened for the Host the page was asked at.
    EXPECT_NE(page.header("Content-Security-Policy")->find(" ws://127.0.0.1:8797"), std::string::npos);

    auto file = server.send(http::verb::get, "/pair.js");
    std::vector<std::string> names;
    for (const auto& [name, value] : file.headers) names.push_back(name);
    const std::vector<std::string> order = {"Content-Type", "Cache-Control", "X-Frame-Options", "X-Content-Type-Options",
                                            "Referrer-Policy", "Content-Security-Policy"};
    // Guards the iterator arithmetic below, which needs at least six names. Fields after the sixth
    // are free to vary.
    ASSERT_GE(names.size(), order.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), order);
    EXPECT_EQ(file.header("Content-Type"), "text/javascript; charset=utf-8");

    // With remote control off here, the device is known but kept out.
    server.sync().cfg().lock()->peers[0].may.remote = false;
    auto off = server.send(http::verb::get, "/", {}, paired);
    EXPECT_EQ(off.status, 403);
    EXPECT_EQ(off.body, "Remote control is turned off for this device on Desk. Turn it on there: Devices, Phone.");
    // The same device gets 401 for a page's file but 403 at `/` and `/ping`, where the answer says
    // that remote control is off.
    EXPECT_EQ(server.send(http::verb::get, "/app.js", {}, paired).status, 401);
    auto ping = server.send(http::verb::get, "/ping", {}, paired);
    EXPECT_EQ(ping.status, 403);
    EXPECT_EQ(ping.body, R"({"error":"Remote control is off for this device"})");
}

TEST(PairingCodes, ping_says_secure_once_https_is_published_and_preflights_echo_only_own_origins) {
    DeviceServer server;
    const std::string digits = open_new_pairing_code(server.remote());
    const std::string token = cookie_token(server.pair(json::object{{"code", digits}}));
    const Headers bearer = {{"Authorization", "Bearer " + token}, {"Origin", std::string(kTailnetOrigin)}};
    // No serving record exists yet, so the answer is false even though the request comes from an
    // https origin.
    EXPECT_EQ(server.send(http::verb::get, "/ping", {}, bearer).json().at("secure"), false);
    {
        // The record is filled in by hand, so nothing has to be published for real. The block ends
        // the lock before the next request is sent.
        std::lock_guard lock(server.remote().serving_lock);
        server.remote().serving = ServingRecord{.http = "http://100.64.0.7:8797",
                                                .https = "https://desk.tail77.ts.net:8443",
                                                .addr = tcp::endpoint(asio::ip::make_address("100.64.0.7"), 8797)};
    }
    auto ping = server.send(http::verb::get, "/ping", {}, bearer);
    EXPECT_EQ(ping.json().at("secure"), true);
    EXPECT_EQ(ping.header("Access-Control-Allow-Origin"), std::string(kTailnetOrigin));

    // Preflights carry no token, as browsers send none with them, so they must be answered without
    // pairing.
    for (const char* path : {"/pair", "/ping"}) {
        auto own = server.send(http::verb::options, path, {}, {{"Origin", std::string(kTailnetOrigin)}});
        EXPECT_EQ(own.status, 204) << path;
        EXPECT_EQ(own.body, "");
        EXPECT_EQ(own.header("Access-Control-Allow-Origin"), std::string(kTailnetOrigin));
        EXPECT_EQ(own.header("Access-Control-Allow-Headers"), "content-type, authorization");
        auto stranger = server.send(http::verb::options, path, {}, {{"Origin", "https://example.com"}});
        // A stranger gets 204 too. What stops its page is the missing allow header, without which
        // the browser does not send the real request.
        EXPECT_EQ(stranger.status, 204);
        EXPECT_EQ(stranger.header("Access-Control-Allow-Origin"), std::nullopt);
    }
}

}  // namespace
}  // namespace qv
