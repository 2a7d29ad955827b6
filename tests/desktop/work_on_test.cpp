// A chat of one computer worked on another, end to end: the real program
// runs in each of two network namespaces joined by a veth pair, on tailnet
// addresses, each with its own home, data folder, desktop and keyring, and
// the fake tailscale at /usr/local/bin in a mount namespace of the test's
// own. Iris pairs with Hal by Hal's code, Hal lets Iris work on it, and
// Iris's chats then run on Hal, answered there by the stand-in Claude Code.
#include "support/tailnet.h"
#include "support/two_computers.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kWorkLimit = std::chrono::seconds(60);

constexpr Side kIris{"00000000-0000-4000-8000-0000000000a1", "Iris", "100.100.13.1"};  // shows the chat
constexpr Side kHal{"00000000-0000-4000-8000-0000000000a2", "Hal", "100.100.13.2"};    // does its work

// A one-pixel PNG.
const std::string kDot = *base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=");

const json::object kPick{{"kind", "claude"}, {"model", "sonnet"}};

// Both computers, Hal with a folder of its own that its settings remember
// and the stand-in Claude Code in its home.
class WorkRoad {
public:
    WorkRoad() : net("iris", kIris.address, "hal", kHal.address), iris(kIris, json::array()), hal(kHal, json::array()) {
        const TailnetSide iris_node{kIris.name, kIris.address, "fd7a:115c:a1e0::d1"};
        const TailnetSide hal_node{kHal.name, kHal.address, "fd7a:115c:a1e0::d2"};
        write_tailnet_scenario(iris.home.path(), iris_node, hal_node);
        write_tailnet_scenario(hal.home.path(), hal_node, iris_node);
        install_fake_claude(hal.home.path());
        std::ofstream(hal.data.path() / "settings.json")
            << write_json(json::object{{"folders", json::array{work.path().string()}}});
        std::ofstream(work.path() / "notes.txt") << "old line\n";
    }

    // Starts both and pairs them; why not, or the empty text.
    std::string start_and_pair() {
        iris.start(net.first());
        hal.start(net.second(), {{"FAKE_CLAUDE_RECORD", record().string()}});
        for (Computer* side : {&iris, &hal})
            if (!side->program->connected() || !side->program->page_ready()) return "a program did not come up";
        std::string answered;
        const bool up = eventually([&] {
            answered = run_tool({"ip", "netns", "exec", net.first(), "curl", "-sS", "--max-time", "5", "-o",
                                 "/dev/null", "-w", "%{http_code}", std::string("http://") + kHal.address + ":8797/pair"})
                           .first;
            return answered == "200";
        });
        if (!up) return "Hal's device server did not come up: " + answered;
        auto code = hal.program->call("remote_code");
        if (!code.ok) return "no code: " + code.error.value_or("");
        auto paired = iris.program->call("sync_pair", json::object{{"addr", "hal"}, {"code", code.ok->at("digits")}});
        if (!paired.ok) return "not paired: " + paired.error.value_or("");
        if (!eventually([&] { return hal.devices().find(kIris.id) != std::string::npos; }))
            return "Hal never recorded Iris: " + hal.devices();
        return "";
    }

    // Hal lets Iris do work on it, or no longer.
    Outcome let_work(bool on) {
        return hal.program->call("remote_may", json::object{{"id", kIris.id}, {"what", "work"}, {"on", on}});
    }

    // Asks Hal for one answer of `pane` with the run id `run`.
    Outcome far_ask(const std::string& pane, const std::string& run, json::array messages, bool resume = false) {
        json::object on{{"id", kHal.id}, {"run", run}, {"folder", work.path().string()}};
        if (resume) on["resume"] = true;
        return iris.program->call("far_ask", json::object{{"on", std::move(on)},
                                                          {"pane", pane},
                                                          {"pick", kPick},
                                                          {"messages", std::move(messages)},
                                                          {"useKey", false},
                                                          {"approve", "ask"}});
    }

    // What the stand-in on Hal read, one JSON line each.
    fs::path record() const { return hal.home.path() / "claude-record.jsonl"; }

    TwoNamespaces net;
    Computer iris, hal;
    TempDir work;  // Hal's folder
};

json::array one_message(const std::string& text, json::array files = {}) {
    return json::array{json::object{{"role", "user"}, {"text", text}, {"files", std::move(files)}}};
}

bool is_reply_of(const Program::Event& e, const std::string& pane, std::string_view key) {
    return e.event == "reply" && e.payload.at("pane") == json::value(pane) && e.payload.as_object().contains(key);
}

// The news of `pane` on `program` until its end: the items in order, and
// the end record (null when none came in time).
struct Answer {
    std::vector<json::value> news;
    json::value end;

    std::string text() const {
        std::string all;
        for (const auto& item : news)
            if (const auto* piece = item.is_object() ? item.as_object().if_contains("text") : nullptr)
                if (piece->is_string()) all += piece->as_string();
        return all;
    }
};

Answer answer_of(Program& program, const std::string& pane) {
    Answer answer;
    while (auto e = program.wait_event(
               [&](const Program::Event& e) { return is_reply_of(e, pane, "news") || is_reply_of(e, pane, "end"); },
               kWorkLimit)) {
        if (e->payload.as_object().contains("end")) {
            answer.end = e->payload.at("end");
            break;
        }
        answer.news.push_back(e->payload.at("news"));
    }
    return answer;
}

// Text news of `pane` until they hold `part`; what came, or none at the limit.
std::optional<std::string> text_until(Program& program, const std::string& pane, std::string_view part) {
    std::string text;
    while (text.find(part) == std::string::npos) {
        auto e = program.wait_event([&](const Program::Event& e) { return is_reply_of(e, pane, "news"); }, kWorkLimit);
        if (!e) return std::nullopt;
        if (const auto* piece = e->payload.at("news").as_object().if_contains("text"); piece && piece->is_string())
            text += piece->as_string();
    }
    return text;
}

std::string file_text(const fs::path& path) { return fs::exists(path) ? read_text(path) : std::string(); }

TEST(WorkOnInProgram, hal_shows_its_folder_answers_with_the_picture_and_its_card_diff_and_undo_change_its_file) {
    if (::geteuid() != 0) GTEST_SKIP() << "network and mount namespaces need root";
    if (!in_own_mounts()) return;
    ASSERT_TRUE(install_fake_tailscale()) << std::strerror(errno);
    WorkRoad road;
    ASSERT_EQ(road.start_and_pair(), "");
    Program& iris = *road.iris.program;

    // Paired, but not let in yet: Hal says so, by both names.
    auto refused = iris.call("far_look", json::object{{"id", kHal.id}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.value_or(""),
              "Hal does not let Iris do work on it. On Hal, open Devices in Quorvane and turn on Do work for Iris.");

    auto allowed = road.let_work(true);
    ASSERT_TRUE(allowed.ok) << allowed.error.value_or("");
    auto look = iris.call("far_look", json::object{{"id", kHal.id}});
    ASSERT_TRUE(look.ok) << look.error.value_or("");
    EXPECT_EQ(*look.ok, (json::value(json::object{{"name", "Hal"}, {"folders", json::array{road.work.path().string()}}})));

    // The picture lies in Iris's pictures folder; the agent on Hal reads it with the question.
    const fs::path dot = road.iris.data.path() / "pictures" / "dot.png";
    fs::create_directories(dot.parent_path());
    std::ofstream(dot, std::ios::binary) << kDot;
    const std::string edit = R"({"path":"notes.txt","old_text":"old","new_text":"new"})";
    const std::string pane = "work-pane";
    auto asked = road.far_ask(pane, "6f1c2a3b-4d5e-4f60-8a7b-0c1d2e3f4a01",
                              one_message("scenario:edit:" + encoded(edit),
                                          json::array{json::object{{"name", "dot.png"}, {"image", "image/png"},
                                                                   {"path", dot.string()}}}));
    ASSERT_TRUE(asked.ok) << asked.error.value_or("");
    auto card = iris.wait_event(
        [&](const Program::Event& e) { return change_state_is(e, "waiting") && e.payload.at("pane") == json::value(pane); },
        kWorkLimit);
    ASSERT_TRUE(card) << "no card reached Iris; it heard:\n" << iris.unclaimed_events("reply");
    EXPECT_NE(file_text(road.record()).find(base64_encode(kDot)), std::string::npos)
        << "the agent on Hal never read the picture: " << file_text(road.record());
    EXPECT_EQ(file_text(road.work.path() / "notes.txt"), "old line\n") << "changed before the yes";

    // Yes on Iris changes Hal's file; the answer there goes on to its end.
    const json::value id = card->payload.at("news").at("change").at("id");
    ASSERT_TRUE(iris.call("decide", json::object{{"id", id}, {"answer", "yes"}}).ok);
    Answer answer = answer_of(iris, pane);
    EXPECT_EQ(answer.end, json::value(json::object())) << write_json(answer.end);
    EXPECT_NE(answer.text().find("Edited: "), std::string::npos) << answer.text();
    EXPECT_EQ(file_text(road.work.path() / "notes.txt"), "new line\n");

    // Diff and undo of that card reach the change on Hal.
    auto diff = iris.call("diff", json::object{{"id", id}});
    ASSERT_TRUE(diff.ok) << diff.error.value_or("");
    const std::string lines = write_json(*diff.ok);
    EXPECT_NE(lines.find("old line"), std::string::npos) << lines;
    EXPECT_NE(lines.find("new line"), std::string::npos) << lines;
    auto undone = iris.call("undo", json::object{{"id", id}});
    ASSERT_TRUE(undone.ok) << undone.error.value_or("");
    EXPECT_EQ(file_text(road.work.path() / "notes.txt"), "old line\n");
}

TEST(WorkOnInProgram, stop_ends_the_answer_on_hal_and_iris_killed_mid_answer_picks_it_up_once_in_order) {
    if (::geteuid() != 0) GTEST_SKIP() << "network and mount namespaces need root";
    if (!in_own_mounts()) return;
    ASSERT_TRUE(install_fake_tailscale()) << std::strerror(errno);
    WorkRoad road;
    ASSERT_EQ(road.start_and_pair(), "");
    auto allowed = road.let_work(true);
    ASSERT_TRUE(allowed.ok) << allowed.error.value_or("");

    // Stop on Iris ends the answer on Hal, with Hal's own record.
    const std::string hang = "hang-pane";
    ASSERT_TRUE(road.far_ask(hang, "6f1c2a3b-4d5e-4f60-8a7b-0c1d2e3f4a02", one_message("scenario:stream_then_hang")).ok);
    ASSERT_TRUE(text_until(*road.iris.program, hang, "half an answer")) << road.iris.program->unclaimed_events("reply");
    const pid_t agent = child_that_read(road.record(), "scenario:stream_then_hang");
    ASSERT_NE(agent, 0) << "no agent on Hal read the question";
    ASSERT_TRUE(road.iris.program->call("stop", json::object{{"pane", hang}}).ok);
    Answer stopped = answer_of(*road.iris.program, hang);
    EXPECT_EQ(stopped.end, (json::value(json::object{{"error", "Stopped"}}))) << write_json(stopped.end);
    EXPECT_TRUE(eventually([&] { return !desktop_detail::group_running(agent); }, std::chrono::seconds(20)))
        << "the agent on Hal still runs";

    // Iris is killed while Hal streams; started again, it picks the answer up
    // from its start, told so once before the first item.
    const std::string slow = "slow-pane";
    const std::string run = "6f1c2a3b-4d5e-4f60-8a7b-0c1d2e3f4a03";
    const json::array messages = one_message("scenario:slow:40");
    ASSERT_TRUE(road.far_ask(slow, run, messages).ok);
    ASSERT_TRUE(text_until(*road.iris.program, slow, "3 ")) << road.iris.program->unclaimed_events("reply");
    road.iris.restart();
    ASSERT_TRUE(road.iris.program->connected() && road.iris.program->page_ready());
    auto resumed = road.far_ask(slow, run, messages, true);
    ASSERT_TRUE(resumed.ok) << resumed.error.value_or("");
    Answer answer = answer_of(*road.iris.program, slow);
    EXPECT_EQ(answer.end, json::value(json::object())) << write_json(answer.end);
    ASSERT_FALSE(answer.news.empty());
    EXPECT_EQ(answer.news.front(), (json::value(json::object{{"again", true}})));
    EXPECT_EQ(std::count(answer.news.begin(), answer.news.end(), json::value(json::object{{"again", true}})), 1);
    std::string every;
    for (int i = 1; i <= 40; ++i) every += std::to_string(i) + " ";
    EXPECT_EQ(answer.text(), every);
}

// Runs `script` in Iris's window; its value, or null after a failure naming the error.
json::value in_window(Program& program, const std::string& script) {
    auto done = program.eval(script);
    if (!done.ok) {
        ADD_FAILURE() << "the page failed: " << done.error.value_or("no answer") << "\n" << script;
        return nullptr;
    }
    return *done.ok;
}

// The same inside a poll: a failed look is only a miss, and the poll's own limit reports.
json::value look_in_window(Program& program, const std::string& script) {
    auto done = program.eval(script);
    return done.ok ? *done.ok : json::value(nullptr);
}

TEST(WorkOnInProgram, iris_window_lists_hal_moves_a_chat_there_and_draws_the_answer_that_ran_on_hal) {
    if (::geteuid() != 0) GTEST_SKIP() << "network and mount namespaces need root";
    if (!in_own_mounts()) return;
    ASSERT_TRUE(install_fake_tailscale()) << std::strerror(errno);
    WorkRoad road;
    ASSERT_EQ(road.start_and_pair(), "");
    Program& iris = *road.iris.program;
    auto allowed = road.let_work(true);
    ASSERT_TRUE(allowed.ok) << allowed.error.value_or("");
    ASSERT_TRUE(eventually([&] { return look_in_window(iris, "return !!window.WorkOn && !!view && !!view.workon") == json::value(true); },
                           kWorkLimit))
        << "Iris's window never drew a chat with its picker";

    // The window asks far_list again and its picker's menu lists Hal, whose
    // row says On once far_look reaches Hal.
    in_window(iris, "await WorkOn.look(); paneOf(view.chat).pick = {kind: 'claude', model: 'sonnet', fast: false}; return 1");
    // A redraw closes the menu; it is opened again as the user would.
    const std::string open_menu = "if ($('menu').hidden) view.workon.click();";
    const std::string rows = open_menu +
                             " return [...document.querySelectorAll('#menu .workon-row')].map((r) =>"
                             " [r.querySelector('.mt').textContent, r.querySelector('.ms').textContent])";
    const json::value listed = json::array{json::array{"This computer", "The computer you are at"}, json::array{"Hal", "On"}};
    json::value seen;
    EXPECT_TRUE(eventually([&] { return (seen = look_in_window(iris, rows)) == listed; }, kWorkLimit)) << write_json(seen);

    // Hal's row moves the chat there; the page's own Send asks Hal.
    auto sent = in_window(iris, open_menu +
                          " const row = [...document.querySelectorAll('#menu .workon-row')]"
                          ".find((r) => r.querySelector('.mt').textContent === 'Hal'); if (!row) return null; row.click();"
                          " const picker = view.workon.querySelector('.workon-name').textContent;"
                          " view.text.value = 'scenario:slow:5'; view.text.dispatchEvent(new Event('input'));"
                          " view.go.click(); return {picker, on: view.chat.on}");
    ASSERT_EQ(sent, (json::value(json::object{{"picker", "Hal"}, {"on", json::object{{"id", kHal.id}, {"name", "Hal"}}}})));

    // The answer is drawn in Iris's window, its message marked as Hal's work.
    const std::string drawn =
        "const ms = paneOf(view.chat).messages; const m = ms[ms.length - 1] || {};"
        " return {text: view.log.textContent.includes('1 2 3 4 5') && !busy[paneOf(view.chat).id],"
        " at: m.at || null, error: m.error || null}";
    const json::value answered = json::object{
        {"text", true}, {"at", json::object{{"id", kHal.id}, {"name", "Hal"}, {"folder", nullptr}}}, {"error", nullptr}};
    EXPECT_TRUE(eventually([&] { return (seen = look_in_window(iris, drawn)) == answered; }, kWorkLimit))
        << write_json(seen) << "\nIris heard:\n" << iris.unclaimed_events("reply");
    EXPECT_NE(file_text(road.record()).find("scenario:slow:5"), std::string::npos)
        << "the agent on Hal never read the message: " << file_text(road.record());
}

}  // namespace
}  // namespace qv::testing
