#include "far/far_client.h"

#include "core/app.h"
#include "core/store.h"
#include "far/far.h"
#include "far/far_cards.h"
#include "far/far_ops.h"
#include "remote/own_namespaces.h"
#include "support/app_fixture.h"
#include "support/node_process.h"
#include "support/run_task.h"
#include "sync/rounds.h"
#include "sync/sync.h"
#include "tools/files_state.h"
#include "tools/undo.h"
#include "util/http_client.h"
#include "util/json_member.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

constexpr const char* kHostAddress = "100.100.0.2";
constexpr const char* kComputer = "studio-id";
constexpr auto kWaitLimit = std::chrono::seconds(20);
const std::string kToken(40, 't');
constexpr const char* kRun = "0b6f7c1e-5d1a-4c1e-9a77-3f2b9d6e8a01";
constexpr const char* kOtherRun = "7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// A whole 1x1 PNG.
constexpr const char* kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
constexpr const char* kOffText = "Studio is not answering. It may be off or asleep, or Tailscale may be off on it.";
constexpr const char* kRefusedText =
    "Studio is not answering. It is on, but Quorvane is not open there, or its switch on the Devices page is off.";
constexpr const char* kAwayText = "Lost the connection to Studio. It keeps working there, and this chat catches up.";

void run_shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

json::value parsed(std::string_view text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::value();
}

// The first line a child writes, or the empty text when none comes in time.
std::string first_line(int fd) {
    std::string line;
    const auto deadline = Clock::now() + kWaitLimit;
    while (Clock::now() < deadline) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return "";
}

// The scripted host of tests/fakes/work_host, on 100.100.0.2.
class FakeHost {
public:
    explicit FakeHost(const fs::path& folder) {
        m_process = testing::start_node({.folder = folder,
                                         .arguments = {std::string(QUORVANE_FAKES) + "/work_host/work_host", "--address",
                                                       kHostAddress, "--token", kToken, "--hold-ms", "300"},
                                         .with_output = true});
        const json::value ports = parsed(first_line(m_process.output));
        m_work = json_unsigned(json_member(ports, "work")).value_or(0);
        m_control = json_unsigned(json_member(ports, "control")).value_or(0);
        EXPECT_NE(m_work, 0u) << "the fake host did not start";
    }
    ~FakeHost() { testing::end_node(m_process); }

    std::string address() const { return std::string(kHostAddress) + ":" + std::to_string(m_work); }

    json::value control(const std::string& path, const json::value& body = json::object()) const {
        HttpRequest request{.method = path == "/asked" ? "GET" : "POST",
                            .url = "http://127.0.0.1:" + std::to_string(m_control) + path,
                            .body = write_json(body)};
        request.direct = true;
        auto answer = send_http_blocking(request);
        EXPECT_TRUE(answer && answer->status == 200) << path;
        return answer ? parsed(answer->body) : json::value();
    }
    void script(const std::string& what, std::string_view answers) const {
        control("/script", json::object{{"what", what}, {"answers", parsed(answers)}});
    }
    void news(const std::string& run, std::string_view items, std::string_view end = "null") const {
        control("/news", json::object{{"run", run}, {"items", parsed(items)}, {"end", parsed(end)}});
    }
    // The bodies of the work requests of that word that reached the host.
    std::vector<json::value> asked(std::string_view what) const {
        std::vector<json::value> bodies;
        const json::value all = control("/asked");
        if (all.is_array())
            for (const auto& entry : all.get_array())
                if (json_text_or_empty(entry, "what") == what) bodies.push_back(json_copy(entry, "body"));
        return bodies;
    }
    std::vector<std::string> authorizations() const {
        std::vector<std::string> seen;
        const json::value all = control("/asked");
        if (all.is_array())
            for (const auto& entry : all.get_array()) seen.emplace_back(json_text_or_empty(entry, "authorization"));
        return seen;
    }

private:
    testing::NodeProcess m_process;
    std::uint64_t m_work = 0;
    std::uint64_t m_control = 0;
};

// Fails the test when `done` does not hold in time.
template <class F>
bool eventually(F done, const char* what) {
    const auto deadline = Clock::now() + kWaitLimit;
    while (!done()) {
        if (Clock::now() > deadline) {
            ADD_FAILURE() << "timed out waiting for " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// This computer (100.100.0.1) paired with the fake host as "Studio", in
// namespaces of the test's own; requests time out after 1.5 s, a stopped
// answer waits 1.5 s for its end.
class FarWorld {
public:
    FarWorld() {
        run_shell("ip link set lo up && ip addr replace 100.100.0.1/32 dev lo && ip addr replace 100.100.0.2/32 dev lo");
        set_tailscale_check([] { return true; });
        host = std::make_unique<FakeHost>(fixture.data());
        pair(kComputer, "Studio", host->address());
    }
    ~FarWorld() { set_tailscale_check(nullptr); }

    void pair(const std::string& id, const std::string& name, const std::string& address) {
        Peer peer;
        peer.id = id;
        peer.name = name;
        peer.kind = "computer";
        peer.addr = address;
        peer.out = kToken;
        far()->sync->cfg().lock()->peers.push_back(peer);
    }

    std::shared_ptr<Far> far() { return fixture.app().state<Far>(); }
    Store& store() { return *fixture.app().state<App>()->store; }

    // A picture in this computer's pictures folder.
    std::string stored_picture(const std::string& name) {
        const fs::path path = fixture.data() / "pictures" / name;
        std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\nbytes of " << name;
        return path.string();
    }

    void ask(const std::string& pane, json::object on, json::value messages = json::array()) {
        json::object args{{"on", std::move(on)},
                          {"pane", pane},
                          {"pick", json::object{{"kind", "claude"}, {"model", "sonnet"}}},
                          {"messages", std::move(messages)},
                          {"useKey", false},
                          {"approve", "ask"}};
        EXPECT_EQ(fixture.answer_text("far_ask", std::move(args)), "null");
    }
    void ask_run(const std::string& pane, const std::string& run, json::value messages = json::array()) {
        ask(pane, json::object{{"id", kComputer}, {"run", run}, {"folder", "/work/site"}}, std::move(messages));
    }

    // The envelopes relayed for the pane so far, as compact text.
    std::vector<std::string> relayed(const std::string& pane) {
        std::vector<std::string> seen;
        for (const auto& e : fixture.emitted("reply"))
            if (json_text_or_empty(e.payload, "pane") == pane) seen.push_back(write_json(e.payload));
        return seen;
    }
    // The news values relayed for the pane, as compact text.
    std::vector<std::string> news(const std::string& pane) {
        std::vector<std::string> seen;
        for (const auto& e : fixture.emitted("reply"))
            if (json_text_or_empty(e.payload, "pane") == pane)
                if (const json::value* news = json_member(e.payload, "news")) seen.push_back(write_json(*news));
        return seen;
    }
    // The pane's end record once it comes.
    std::string end(const std::string& pane) {
        std::string found;
        eventually([&] {
            for (const auto& e : fixture.emitted("reply"))
                if (json_text_or_empty(e.payload, "pane") == pane)
                    if (const json::value* end = json_member(e.payload, "end")) found = write_json(*end);
            return !found.empty();
        }, "the answer's end");
        return found;
    }

    ScopedEnv request_time{"QUORVANE_TEST_FAR_REQUEST_MS", "1500"};
    ScopedEnv stop_time{"QUORVANE_TEST_FAR_STOP_MS", "1500"};
    AppFixture fixture;
    std::unique_ptr<FakeHost> host;
};

std::string away_null() { return R"({"away":null})"; }
std::string away_on() { return std::string(R"({"away":")") + kAwayText + "\"}"; }

TEST(FarClient, a_request_tells_refused_lost_and_answered_apart) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.pair("nowhere-id", "Attic", "100.100.0.9:8797");  // no route to it
    struct Case {
        const char* script;  // the host's answer to "look"; empty: the listener is closed
        const char* computer;
        std::string result;  // the reply, or the failure as "unreachable lost|sure: text" / "refused: text"
    };
    const Case cases[] = {
        {R"([{"pass":true}])", kComputer, R"({"name":"Studio","folders":[]})"},
        {R"([{"stall":true}])", kComputer, std::string("unreachable lost: ") + kOffText},
        {R"([{"break":true}])", kComputer, std::string("unreachable lost: ") + kOffText},
        {R"([{"close":true}])", kComputer, std::string("unreachable lost: ") + kOffText},
        {R"([{"status":200,"body":"<html>"}])", kComputer, "unreachable lost: Studio is not answering. The connection was lost."},
        {R"([{"status":401,"json":{"error":"Not paired"}}])", kComputer,
         "refused: Studio does not know this computer any more. Pair them again on the Devices page."},
        {R"([{"status":500,"body":"<html>oops</html>","type":"text/html"}])", kComputer, "refused: Studio needs the newest Quorvane."},
        {R"([{"status":404,"json":{"error":7}}])", kComputer, "refused: Studio needs the newest Quorvane."},
        {R"([{"status":403,"json":{"error":"Studio does not let Desk do work on it."}}])", kComputer,
         "refused: Studio does not let Desk do work on it."},
        {R"([])", "nowhere-id", "unreachable sure: Attic is not answering. It may be off or asleep, or Tailscale may be off on it."},
        {R"([])", "no-such-id", "refused: That computer is not paired any more. Pick where this chat works under the message box."},
        {"", kComputer, std::string("unreachable sure: ") + kRefusedText},
    };
    for (const auto& c : cases) {
        if (*c.script) world.host->script("look", c.script);
        else world.host->control("/refuse");
        auto reply = testing::run_task(world.fixture.app().runtime(),
                                       far_request(kFarLookTime, *world.far(), c.computer, "look", json::object()));
        ASSERT_TRUE(reply);
        std::string seen;
        if (const json::value* answer = far_reply(*reply)) seen = write_json(*answer);
        else if (const auto* unreachable = std::get_if<FarUnreachable>(&*reply))
            seen = std::string("unreachable ") + (unreachable->lost ? "lost: " : "sure: ") + unreachable->text;
        else seen = "refused: " + std::get<FarRefused>(*reply).text;
        EXPECT_EQ(seen, c.result) << c.script;
    }
    for (const auto& authorization : world.host->authorizations()) EXPECT_EQ(authorization, "Bearer " + kToken);
    EXPECT_EQ(write_json(world.host->asked("look").front()), "{}");
}

TEST(FarClient, a_refused_run_ends_not_sent_at_once_and_a_lost_one_is_sent_again_under_the_away_note) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.host->control("/refuse");
    world.ask_run("pane-a", kRun);
    EXPECT_EQ(world.end("pane-a"), std::string(R"({"error":")") + kRefusedText + R"(","notSent":true})");
    EXPECT_TRUE(world.news("pane-a").empty());  // no away note: nothing is retried
    world.host->control("/open");
    EXPECT_TRUE(world.host->asked("run").empty());

    // Lost twice, then taken: the same body each time, the note on until the first watch reply.
    world.host->script("run", R"([{"stall":true},{"break":true},{"pass":true}])");
    world.host->news(kOtherRun, R"([{"text":"one"},{"text":"two"}])", R"({"text":"done"})");
    world.ask_run("pane-b", kOtherRun);
    EXPECT_EQ(world.end("pane-b"), R"({"text":"done"})");
    EXPECT_EQ(world.news("pane-b"),
              (std::vector<std::string>{away_on(), away_null(), R"({"text":"one"})", R"({"text":"two"})"}));
    const auto runs = world.host->asked("run");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(write_json(runs[0]), std::string(R"({"run":")") + kOtherRun +
                                       R"(","pane":"pane-b","pick":{"kind":"claude","model":"sonnet"},"messages":[],)"
                                       R"("use_key":false,"folder":"/work/site","approve":"ask"})");
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
    // The host said {"again": true} to the last one: it already held the run.
}

TEST(FarClient, the_hosts_refusals_end_the_answer_with_their_texts) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    struct Case {
        const char* script;
        std::string end;
    };
    const Case cases[] = {
        {R"([{"status":401,"json":{"error":"Not paired"}}])",
         R"({"error":"Studio does not know this computer any more. Pair them again on the Devices page."})"},
        {R"([{"status":500,"body":"Internal error"}])", R"({"error":"Studio needs the newest Quorvane."})"},
        {R"([{"status":403,"json":{"error":"That is not yours"}}])", R"({"error":"That is not yours"})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        world.host->script("run", c.script);
        const std::string pane = "pane-" + std::to_string(++n);
        world.ask_run(pane, kRun);
        EXPECT_EQ(world.end(pane), c.end);
    }
    // A computer no longer paired: nothing is sent, and it is named "That computer".
    world.ask("pane-gone", json::object{{"id", "forgotten-id"}, {"run", kRun}});
    EXPECT_EQ(world.end("pane-gone"),
              R"({"error":"That computer is not paired any more. Pick where this chat works under the message box."})");
    EXPECT_EQ(world.host->asked("run").size(), 3u);
}

TEST(FarClient, a_resumed_answer_sends_no_run_and_says_again_once_before_the_replayed_items) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.host->news(kRun, R"([{"text":"a"},{"text":"b"}])");
    world.ask("pane-r", json::object{{"id", kComputer}, {"run", kRun}, {"resume", true}});
    eventually([&] { return world.news("pane-r").size() == 3; }, "the replayed items");
    world.host->news(kRun, R"([{"text":"c"}])", R"({"text":"abc"})");
    EXPECT_EQ(world.end("pane-r"), R"({"text":"abc"})");
    EXPECT_EQ(world.news("pane-r"),
              (std::vector<std::string>{R"({"again":true})", R"({"text":"a"})", R"({"text":"b"})", R"({"text":"c"})"}));
    EXPECT_TRUE(world.host->asked("run").empty());
    const auto watches = world.host->asked("watch");
    ASSERT_FALSE(watches.empty());
    EXPECT_EQ(write_json(watches.front()), std::string(R"({"run":")") + kRun + R"(","from":0})");
}

TEST(FarClient, pictures_are_fetched_before_their_item_and_a_lost_fetch_replays_the_items_once_in_order) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.host->control("/files", json::object{{"path", "/host/pictures/made.png"}, {"mime", "image/png"}, {"data", kPng}});
    world.host->control("/files", json::object{{"path", "/host/pictures/shot.png"}, {"mime", "image/png"}, {"data", kPng}});
    // The first fetch is lost; the gone picture is refused by the host.
    world.host->script("picture", R"([{"close":true}])");
    world.host->news(kRun, R"([{"text":"before"},)"
                           R"({"made":{"name":"Drawn","path":"/host/pictures/made.png"}},)"
                           R"({"step":{"pics":[{"path":"/host/pictures/shot.png"},{"path":"/host/pictures/gone.png"}]}},)"
                           R"({"made":{"path":"/host/pictures/gone.png"},"text":"kept"}])",
                     R"({"text":"end"})");
    world.ask_run("pane-p", kRun);
    EXPECT_EQ(world.end("pane-p"), R"({"text":"end"})");
    const auto news = world.news("pane-p");
    ASSERT_EQ(news.size(), 6u) << write_json(json::value_from(news));
    EXPECT_EQ(news[0], R"({"text":"before"})");
    EXPECT_EQ(news[1], away_on());
    EXPECT_EQ(news[2], away_null());
    const json::value made = parsed(news[3]);
    const std::string made_path(json_text_or_empty(json_copy(made, "made"), "path"));
    EXPECT_TRUE(made_path.starts_with((world.fixture.data() / "pictures").string())) << made_path;
    EXPECT_TRUE(fs::is_regular_file(made_path));
    EXPECT_EQ(json_text_or_empty(json_copy(made, "made"), "name"), "Drawn");
    const json::value step = parsed(news[4]);
    const json::value* pics = json_member(step, {"step", "pics"});
    ASSERT_TRUE(pics && pics->is_array());
    ASSERT_EQ(pics->get_array().size(), 1u);  // the gone one is dropped
    EXPECT_TRUE(fs::is_regular_file(std::string(json_text_or_empty(pics->get_array()[0], "path"))));
    EXPECT_EQ(news[5], R"({"text":"kept"})");  // without its gone picture
    // "before" came once although its watch reply came twice.
    EXPECT_EQ(std::count(news.begin(), news.end(), R"({"text":"before"})"), 1);
}

TEST(FarClient, a_picture_named_twice_or_handled_again_is_fetched_and_stored_once) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.host->control("/files", json::object{{"path", "/host/pictures/a.png"}, {"mime", "image/png"}, {"data", kPng}});
    world.host->control("/files", json::object{{"path", "/host/pictures/b.png"}, {"mime", "image/png"}, {"data", kPng}});
    // a.png arrives, then the fetch of b.png is lost: the item comes again.
    world.host->script("picture", R"([{"pass":true},{"close":true}])");
    world.host->news(kRun, R"([{"made":{"path":"/host/pictures/a.png"},)"
                           R"("step":{"pics":[{"path":"/host/pictures/a.png"},{"path":"/host/pictures/b.png"}]}}])",
                     R"({"text":"end"})");
    world.ask_run("pane-twice-named", kRun);
    EXPECT_EQ(world.end("pane-twice-named"), R"({"text":"end"})");
    std::vector<std::string> fetched;
    for (const auto& asked : world.host->asked("picture")) fetched.emplace_back(json_text_or_empty(asked, "path"));
    EXPECT_EQ(fetched, (std::vector<std::string>{"/host/pictures/a.png", "/host/pictures/b.png", "/host/pictures/b.png"}));
    const auto news = world.news("pane-twice-named");
    ASSERT_EQ(news.size(), 3u);  // away on, away off, the item
    const json::value item = parsed(news[2]);
    const std::string made(json_text_or_empty(json_copy(item, "made"), "path"));
    const json::value* pics = json_member(item, {"step", "pics"});
    ASSERT_TRUE(pics && pics->is_array() && pics->get_array().size() == 2);
    EXPECT_EQ(json_text_or_empty(pics->get_array()[0], "path"), made);
    EXPECT_NE(json_text_or_empty(pics->get_array()[1], "path"), made);
    EXPECT_EQ(std::distance(fs::directory_iterator(world.fixture.data() / "pictures"), fs::directory_iterator()), 2);
}

TEST(FarClient, a_chats_pictures_go_there_once_per_computer_and_a_missing_one_ends_the_answer_before_the_run) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    const std::string cat = world.stored_picture("cat.png");
    auto messages = [&](const std::string& path) {
        return json::value(json::array{json::object{
            {"role", "user"}, {"text", "look"}, {"files", json::array{json::object{{"name", "cat.png"}, {"image", "image/png"}, {"path", path}}}}}});
    };
    for (const char* run : {kRun, kOtherRun}) {
        world.host->news(run, "[]", R"({"text":"seen"})");
        const std::string pane = std::string("pane-") + run;
        world.ask_run(pane, run, messages(cat));
        EXPECT_EQ(world.end(pane), R"({"text":"seen"})");
    }
    const auto pics = world.host->asked("pic");
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(json_text_or_empty(pics[0], "name"), "cat.png");
    EXPECT_EQ(json_text_or_empty(pics[0], "mime"), "image/png");
    const auto runs = world.host->asked("run");
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs)
        EXPECT_EQ(json_text_or_empty(json_member(run, "messages")->get_array()[0].at("files").get_array()[0], "path"),
                  "/host/pictures/1.png");

    // Outside the pictures folder, or deleted: nothing is sent.
    const fs::path outside = world.fixture.data() / "elsewhere.png";
    std::ofstream(outside) << "png";
    world.ask_run("pane-outside", "1e2d3c4b-5a69-4788-9a0b-1c2d3e4f5a6b", messages(outside.string()));
    EXPECT_EQ(world.end("pane-outside"), R"({"error":"A picture in this chat is not there any more"})");
    EXPECT_EQ(world.host->asked("run").size(), 2u);
    EXPECT_EQ(world.host->asked("pic").size(), 1u);
}

TEST(FarClient, stop_ends_with_the_hosts_record_in_time_or_with_the_note_after_the_deadline) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    struct Case {
        bool host_ends;
        std::string end;
    };
    const Case cases[] = {
        {true, R"({"error":"Stopped"})"},
        {false, R"({"error":"Stopped here. Studio is not reachable right now, so it stops there when the connection is back."})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        world.host->control("/config", json::object{{"stop_ends", c.host_ends}});
        const std::string run = n == 0 ? kRun : kOtherRun;
        const std::string pane = "pane-stop-" + std::to_string(++n);
        world.host->news(run, R"([{"text":"working"}])");
        world.ask_run(pane, run);
        eventually([&] { return !world.news(pane).empty(); }, "the first item");
        EXPECT_EQ(world.fixture.answer_text("stop", json::object{{"pane", pane}}), "null");
        EXPECT_EQ(world.end(pane), c.end);
        eventually([&] { return world.host->asked("stop").size() >= static_cast<std::size_t>(n); }, "the stop request");
        EXPECT_EQ(write_json(world.host->asked("stop").back()), std::string(R"({"run":")") + run + "\"}");
    }
    // The answer's entry is gone: a later stop of the pane is a local one.
    EXPECT_TRUE(world.far()->answers().lock()->empty());
}

TEST(FarClient, a_stop_request_is_repeated_while_the_host_is_away_and_given_up_at_the_fourth_refusal) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    const std::string closed = R"({"status":410,"json":{"error":"Quorvane was closed on Studio while it worked, so this answer stopped there."}})";
    world.host->script("stop", "[" + std::string(R"({"close":true},)") + closed + "," + closed + "," + closed + "," + closed + "," +
                                   closed + "]");
    json::value body = json::object{{"run", kRun}};
    auto task = [](std::shared_ptr<Far> far, json::value body) -> asio::awaitable<bool> {
        co_await far_stop_task(std::move(far), kComputer, std::move(body));
        co_return true;
    };
    auto stopped = testing::run_task(world.fixture.app().runtime(), task(world.far(), body), std::chrono::seconds(40));
    EXPECT_TRUE(stopped);
    const auto stops = world.host->asked("stop");
    EXPECT_EQ(stops.size(), 5u);  // one lost, then four refusals
    for (const auto& stop : stops) EXPECT_EQ(stop, body);
}

TEST(FarClient, a_stop_during_the_picture_upload_ends_stopped_and_the_host_never_hears_of_the_turn) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.host->script("pic", R"([{"stall":true}])");
    json::value messages = json::array{json::object{
        {"role", "user"}, {"text", "x"}, {"files", json::array{json::object{{"name", "p"}, {"path", world.stored_picture("p.png")}}}}}};
    world.ask_run("pane-u", kRun, std::move(messages));
    eventually([&] { return world.host->asked("pic").size() == 1; }, "the upload");
    EXPECT_EQ(world.fixture.answer_text("stop", json::object{{"pane", "pane-u"}}), "null");
    EXPECT_EQ(world.end("pane-u"), R"({"error":"Stopped"})");
    EXPECT_TRUE(world.host->asked("run").empty());
    EXPECT_TRUE(world.host->asked("stop").empty());
}

TEST(FarClient, a_stop_taken_before_the_asks_task_has_begun_ends_it_and_nothing_reaches_the_host) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.host->news(kRun, R"([{"text":"working"}])");
    // Every worker of the run time is kept busy, so the answer's task cannot begin before the stop is taken.
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<unsigned> waiting = 0;
    for (unsigned i = 0; i < workers; ++i)
        boost::asio::post(world.fixture.app().runtime().context(), [released, &waiting] {
            ++waiting;
            released.wait();
        });
    ASSERT_TRUE(eventually([&] { return waiting.load() == workers; }, "the busy workers"));
    auto asked = world.fixture.start("far_ask", json::object{{"on", json::object{{"id", kComputer}, {"run", kRun}}},
                                                             {"pane", "pane-early"},
                                                             {"pick", json::object{{"kind", "claude"}, {"model", "sonnet"}}},
                                                             {"messages", json::array()},
                                                             {"useKey", false}});
    auto stopped = world.fixture.start("stop", json::object{{"pane", "pane-early"}});
    go.set_value();
    EXPECT_EQ(world.end("pane-early"), R"({"error":"Stopped"})");
    EXPECT_TRUE(world.news("pane-early").empty());
    EXPECT_TRUE(world.far()->answers().lock()->empty());
    // Never sent, so there is no run there to stop either.
    EXPECT_TRUE(world.host->asked("run").empty());
    EXPECT_TRUE(world.host->asked("stop").empty());
    {
        std::lock_guard guard(world.fixture.app().state<App>()->answers_lock);
        EXPECT_FALSE(world.fixture.app().state<App>()->answers.contains("pane-early")) << "the stop was taken as a local one";
    }

    // A call refused for its arguments leaves the pane without a far answer.
    EXPECT_NE(world.fixture.error_of("far_ask", json::object{{"on", json::object{{"id", kComputer}, {"run", kOtherRun}}},
                                                             {"pane", "pane-bad"},
                                                             {"messages", json::array()},
                                                             {"useKey", false}}),
              "<no error>");
    EXPECT_TRUE(world.far()->answers().lock()->empty());
}

TEST(FarClient, a_second_answer_in_the_pane_keeps_its_entry_and_cards_when_the_first_one_ends) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.host->news(kRun, R"([{"text":"first"}])");
    world.ask_run("pane-twice", kRun);
    eventually([&] { return world.news("pane-twice").size() == 1; }, "the first answer's item");
    world.host->news(kOtherRun, R"([{"change":{"id":"card-2","state":"waiting"}}])");
    world.ask_run("pane-twice", kOtherRun);
    eventually([&] { return world.news("pane-twice").size() == 2; }, "the second answer's card");
    world.host->news(kRun, "[]", R"({"text":"first done"})");
    EXPECT_EQ(world.end("pane-twice"), R"({"text":"first done"})");
    auto far = world.far();
    {
        auto answers = far->answers().lock();
        ASSERT_TRUE(answers->contains("pane-twice"));
        EXPECT_EQ(answers->at("pane-twice").run, kOtherRun);
    }
    EXPECT_TRUE(far->cards().lock()->contains("card-2"));
    // A stop now reaches the second answer.
    EXPECT_EQ(world.fixture.answer_text("stop", json::object{{"pane", "pane-twice"}}), "null");
    eventually([&] { return !world.host->asked("stop").empty(); }, "the stop");
    EXPECT_EQ(write_json(world.host->asked("stop").front()), std::string(R"({"run":")") + kOtherRun + "\"}");
}

TEST(FarClient, a_decision_is_sent_again_while_the_host_is_away_and_a_refusal_reaches_the_card) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    const std::string card = R"({"id":"card-1","state":"waiting","file":"a.txt","diff":[["+","é 1.5"]]})";
    world.host->news(kRun, std::string(R"([{"change":)") + card + "}]");
    world.ask_run("pane-d", kRun);
    eventually([&] { return world.news("pane-d").size() == 1; }, "the card");
    EXPECT_EQ(card_computer(world.store(), world.fixture.app().state<App>()->files_state->undo_dir, "card-1"),
              std::optional<std::string>(kComputer));
    // Later news of the same card leave the card store as it is.
    {
        Store& store = world.store();
        std::lock_guard guard(store.lock());
        ASSERT_TRUE(save_store_file(store.folder(), kFarStore, json::object{{"cards", json::object()}}));
    }
    world.host->news(kRun, std::string(R"([{"change":)") + card + "}]");
    eventually([&] { return world.news("pane-d").size() == 2; }, "the card's second news");
    EXPECT_EQ(card_computer(world.store(), world.fixture.app().state<App>()->files_state->undo_dir, "card-1"), std::nullopt);

    world.host->script("decide", R"([{"close":true},{"stall":true}])");
    EXPECT_EQ(world.fixture.answer_text("decide", json::object{{"id", "card-1"}, {"answer", "yes"}}), "null");
    eventually([&] { return world.host->asked("decide").size() == 3; }, "the third try");
    const auto decisions = world.host->asked("decide");
    EXPECT_EQ(write_json(decisions[2]), std::string(R"({"run":")") + kRun + R"(","id":"card-1","answer":"yes","hash":")" +
                                            card_hash(parsed(card)) + "\"}");
    EXPECT_EQ(decisions[0], decisions[2]);

    // The host's own check refuses a hash that is not the waiting card's.
    {
        auto far = world.far();
        far->cards().lock()->at("card-1").hash = std::string(32, '0');
    }
    EXPECT_EQ(world.fixture.answer_text("decide", json::object{{"id", "card-1"}, {"answer", "no"}}), "null");
    eventually([&] { return world.news("pane-d").size() == 3; }, "the card's why");
    EXPECT_EQ(world.news("pane-d")[2], R"({"change":{"id":"card-1","why":"That change is not waiting any more, or it )"
                                       R"(is not the one that was shown. Nothing was done."}})");

    // A card of no far answer stays here; nothing more is sent.
    EXPECT_EQ(world.fixture.answer_text("decide", json::object{{"id", "card-local"}, {"answer", "yes"}}), "null");
    world.host->news(kRun, "[]", R"({"text":"end"})");
    EXPECT_EQ(world.end("pane-d"), R"({"text":"end"})");
    EXPECT_TRUE(world.far()->cards().lock()->empty());
    EXPECT_EQ(world.host->asked("decide").size(), 4u);
}

TEST(FarClient, closing_a_far_pane_stops_its_answer_and_tells_the_host_once) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.host->news(kRun, R"([{"text":"working"}])");
    world.ask_run("pane-x", kRun);
    eventually([&] { return !world.news("pane-x").empty(); }, "the first item");
    EXPECT_EQ(world.fixture.answer_text("drop_pane", json::object{{"pane", "pane-x"}}), "null");
    EXPECT_EQ(world.end("pane-x"), R"({"error":"Stopped"})");
    EXPECT_EQ(world.fixture.answer_text("drop_pane", json::object{{"pane", "pane-x"}}), "null");
    EXPECT_EQ(world.fixture.answer_text("drop_pane", json::object{{"pane", "pane-never-far"}}), "null");
    // Only the first close found the pane among the far chats, so only it sent a drop.
    EXPECT_TRUE(world.far()->chats().lock()->empty());
    eventually([&] { return world.host->asked("drop").size() == 1; }, "the drop");
    const auto drops = world.host->asked("drop");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(write_json(drops[0]), R"({"pane":"pane-x"})");
}

TEST(FarClient, spoken_words_go_into_a_far_answer_only_when_the_host_says_so) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.host->news(kRun, R"([{"text":"working"}])");
    world.ask_run("pane-v", kRun);
    eventually([&] { return !world.news("pane-v").empty(); }, "the first item");
    struct Case {
        const char* script;
        bool steer_into;
        const char* answer;
    };
    const Case cases[] = {
        {R"([{"pass":true}])", true, "true"},
        {R"([{"pass":true}])", false, "false"},
        {R"([{"status":200,"json":{"into":"yes"}}])", true, "false"},
        {R"([{"status":500,"body":"broken"}])", true, "false"},
        {R"([{"close":true}])", true, "false"},
    };
    for (const auto& c : cases) {
        world.host->control("/config", json::object{{"steer_into", c.steer_into}});
        world.host->script("steer", c.script);
        EXPECT_EQ(world.fixture.answer_text("voice_steer", json::object{{"pane", "pane-v"}, {"text", "also tests"}}), c.answer)
            << c.script;
    }
    EXPECT_EQ(write_json(world.host->asked("steer").front()), std::string(R"({"run":")") + kRun + R"(","text":"also tests"})");
    // A pane that works here is steered here.
    const auto sent = world.host->asked("steer").size();
    EXPECT_EQ(world.fixture.answer_text("voice_steer", json::object{{"pane", "pane-here"}, {"text", "x"}}), "false");
    EXPECT_EQ(world.host->asked("steer").size(), sent);
}

TEST(FarClient, diff_and_undo_go_where_the_card_store_places_the_change_and_a_local_note_wins) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    const fs::path undo_dir = world.fixture.app().state<App>()->files_state->undo_dir;
    const std::string local = "5b0e3c2a-1d4f-4e6a-8b9c-0a1b2c3d4e5f";
    remember_card(world.store(), "far-change", kComputer);
    remember_card(world.store(), "far-expired", kComputer);
    remember_card(world.store(), local, kComputer);
    UndoNote note;
    note.file = "a.txt";
    note.act = "edit";
    note.diff = parsed(R"([["+","here"]])");
    ASSERT_TRUE(write_undo_note(undo_dir, local, note));
    world.host->control("/config", json::object{{"diffs", json::object{{"far-change", parsed(R"([["-","old"],["+","new"]])")}}},
                                                {"undos", json::array{"far-change"}}});
    struct Case {
        const char* command;
        std::string id;
        std::string answer;
    };
    const Case cases[] = {
        {"diff", "far-change", R"([["-","old"],["+","new"]])"},
        {"undo", "far-change", "null"},
        {"diff", "far-expired", "That change is not known there any more"},
        {"undo", "far-expired", "That change is not known there any more"},
        {"diff", local, R"([["+","here"]])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(world.fixture.answer_text(c.command, json::object{{"id", c.id}}), c.answer) << c.command << " " << c.id;
    EXPECT_EQ(world.host->asked("diff").size(), 2u);
    EXPECT_EQ(world.host->asked("undo").size(), 2u);
    EXPECT_EQ(write_json(world.host->asked("undo").front()), R"({"id":"far-change"})");
    // With the computer unreachable, the text says so.
    world.host->control("/refuse");
    EXPECT_EQ(world.fixture.answer_text("diff", json::object{{"id", "far-change"}}), kRefusedText);
}

TEST(FarClient, far_look_and_far_picture_answer_the_hosts_reply_or_its_text) {
    QV_IN_OWN_NAMESPACES();
    FarWorld world;
    world.host->control("/config", json::object{{"folders", json::array{"/work/site", "/work/notes"}},
                                                {"finds", json::object{{"shot.png", json::object{{"name", "shot.png"}, {"mime", "image/png"}, {"data", kPng}}},
                                                                       {"odd.bmp", json::object{{"name", "odd.bmp"}, {"mime", "image/bmp"}, {"data", kPng}}}}}});
    EXPECT_EQ(world.fixture.answer_text("far_look", json::object{{"id", kComputer}}),
              R"({"name":"Studio","folders":["/work/site","/work/notes"]})");

    auto picture = world.fixture.call("far_picture", json::object{{"id", kComputer}, {"address", "shot.png"}, {"folder", "/work/site"}});
    ASSERT_TRUE(picture->value) << picture->error.value_or("");
    const std::string path(json_text_or_empty(*picture->value, "path"));
    EXPECT_TRUE(path.starts_with((world.fixture.data() / "pictures").string())) << path;
    EXPECT_EQ(json_text_or_empty(*picture->value, "name"), "shot.png");
    EXPECT_EQ(json_text_or_empty(*picture->value, "image"), "image/png");

    const auto stored_before = std::distance(fs::directory_iterator(world.fixture.data() / "pictures"), fs::directory_iterator());
    struct Case {
        json::object args;
        std::string error;
    };
    const Case cases[] = {
        {json::object{{"id", kComputer}, {"address", "shot.png"}}, "This chat has no folder"},
        {json::object{{"id", kComputer}, {"address", "odd.bmp"}, {"folder", "/work/site"}}, "That picture cannot be used"},
        {json::object{{"id", "no-such-id"}, {"address", "shot.png"}, {"folder", "/work/site"}},
         "That computer is not paired any more. Pick where this chat works under the message box."},
    };
    for (const auto& c : cases) EXPECT_EQ(world.fixture.error_of("far_picture", c.args), c.error) << write_json(c.args);
    EXPECT_EQ(std::distance(fs::directory_iterator(world.fixture.data() / "pictures"), fs::directory_iterator()), stored_before);
    const auto finds = world.host->asked("find");
    ASSERT_EQ(finds.size(), 3u);
    EXPECT_EQ(write_json(finds[1]), R"({"folder":null,"address":"shot.png"})");

    // An answer past the most a computer may send says so, as the sync road does; it
    // is not taken for a computer that went away. 100 MB take a while to come.
    {
        ScopedEnv patient("QUORVANE_TEST_FAR_REQUEST_MS", "30000");
        world.host->script("look", R"([{"long":104857600}])");
        EXPECT_EQ(world.fixture.error_of("far_look", json::object{{"id", kComputer}}),
                  "Studio sent an answer longer than 67108864 bytes.");
    }

    world.host->control("/refuse");
    EXPECT_EQ(world.fixture.error_of("far_look", json::object{{"id", kComputer}}), kRefusedText);
}

}  // namespace
}  // namespace qv
