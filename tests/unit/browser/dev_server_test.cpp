// The dev-server preview: plans read from the folder, the output scan, and
// real servers run in the login shell.
#include "browser_fixture.h"

#include "browser/dev_server.h"

#include "platform/proc.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::BrowserFixture;
using testing::TempDir;

// Makes the parent folders first, because opening a stream does not. An old file is replaced, and
// the stream closes at the end of the statement, so the text is on disk when this returns.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// An empty `show` means that no plan is expected. An empty `run` is not compared, while `env` is
// compared for every plan, so its default asserts that there are no entries.
struct PlanCase {
    std::string name;
    std::string launch;   // .claude/launch.json, or empty
    std::string package;  // package.json, or empty
    std::optional<std::string> show;
    std::string url;
    std::string cwd = ".";  // relative to the folder
    std::vector<std::string> run = {};  // program and arguments, when checked
    std::vector<std::pair<std::string, std::string>> env = {};
};

TEST(DevPlans, come_from_the_launch_file_then_the_dev_script) {
    // The launch file wins when it gives a usable entry; broken JSON or an entry without a program
    // falls through to the dev script. An argument that is not text is skipped, so ["dev", 3,
    // "--host"] runs as "dev --host". An address that is not local, or a port such as 70000, gives
    // way to port 3000. For scripts the port named in them counts first, then 5173 for vite and
    // 4321 for astro, then 3000. Port 99999 is out of range, so vite's own stays.
    const std::vector<PlanCase> cases = {
        {"comments and a string with slashes",
         R"({ // the servers
  "configurations": [ /* first */ {"runtimeExecutable": "pnpm", "runtimeArgs": ["dev", 3, "--host"],
   "url": "http://localhost:5174/app", "note": "a // in \"quotes\" /* too */"}]})",
         "", "pnpm dev --host", "http://localhost:5174/app", ".", {"pnpm", "dev", "--host"}},
        {"a trailing comma is no JSON", R"({"configurations": [{"runtimeExecutable": "x",}]})",
         R"({"scripts": {"dev": "vite --port 8080"}})", "npm run dev", "http://localhost:8080", ".", {"npm", "run", "dev"}},
        {"program and args", R"({"configurations": [{"program": "server.js", "args": ["--fast"], "port": 4000}]})", "",
         "node server.js --fast", "http://localhost:4000", ".", {"node", "server.js", "--fast"}},
        {"the workspace folder and a subfolder",
         R"({"configurations": [{"runtimeExecutable": "a", "cwd": "${workspaceFolder}/web", "url": "https://example.com"}]})",
         "", "a", "http://localhost:3000", "web"},
        {"a folder outside is passed over",
         R"({"configurations": [{"runtimeExecutable": "up", "cwd": "../"}, {"runtimeExecutable": "link", "cwd": "out"},
            {"runtimeExecutable": "here", "port": 70000}]})",
         "", "here", "http://localhost:3000"},
        {"env entries that work, first on the button",
         R"({"configurations": [{"runtimeExecutable": "next", "env": {"PORT": "3001", "BAD-NAME": "x", "N": 5, "": "e", "NODE_ENV": "development"}}]})",
         "", "PORT=3001 NODE_ENV=development next", "http://localhost:3000", ".", {"next"},
         {{"PORT", "3001"}, {"NODE_ENV", "development"}}},
        {"no program", R"({"configurations": [{"name": "x"}]})", R"({"scripts": {"dev": "astro dev"}})", "npm run dev",
         "http://localhost:4321"},
        {"vite without a port", "", R"({"scripts": {"dev": "vite"}})", "npm run dev", "http://localhost:5173"},
        {"a port too large", "", R"({"scripts": {"dev": "vite -p 99999"}})", "npm run dev", "http://localhost:5173"},
        {"anything else", "", R"({"scripts": {"dev": "node serve.js"}})", "npm run dev", "http://localhost:3000"},
        {"Vite in capitals is anything else", "", R"({"scripts": {"dev": "Vite"}})", "npm run dev", "http://localhost:3000"},
        {"no dev script", "", R"({"scripts": {"start": "node ."}})", std::nullopt, ""},
        {"a dev script that is no text", "", R"({"scripts": {"dev": ["vite"]}})", std::nullopt, ""},
        {"nothing at all", "", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        TempDir folder;
        // The subfolder has to exist, because a plan's folder is compared below in its resolved
        // form.
        fs::create_directories(folder / "web");
        // A link inside the folder that leads to its parent. Its path looks as if it stayed
        // inside, so only resolving it shows that the entry must be passed over.
        fs::create_symlink(folder.path().parent_path(), folder / "out");
        if (!c.launch.empty()) write(folder / ".claude/launch.json", c.launch);
        if (!c.package.empty()) write(folder / "package.json", c.package);
        auto plan = dev_server_plan(folder.path());
        if (!c.show) {
            EXPECT_FALSE(plan) << c.name;
            // The checks below read the plan, and this case has none.
            continue;
        }
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->show, *c.show) << c.name;
        EXPECT_EQ(plan->url, c.url) << c.name;
        // Both sides are resolved, so a temporary folder that is itself reached through a link
        // still compares equal.
        EXPECT_EQ(plan->cwd, fs::canonical(folder / c.cwd)) << c.name;
        if (!c.run.empty()) {
            std::vector<std::string> run{plan->program};
            run.insert(run.end(), plan->arguments.begin(), plan->arguments.end());
            EXPECT_EQ(run, c.run) << c.name;
        }
        EXPECT_EQ(plan->env, c.env) << c.name;
    }
}

// The time is passed in, so the pacing of updates is tested without waiting. The first line asks
// for an update, a second at the same moment does not, and one a second later does.
TEST(DevOutput, opens_the_first_local_address_without_its_colours_and_full_stop) {
    DevScan scan;
    const auto now = std::chrono::steady_clock::now();
    auto first = dev_output_scan(scan, "starting...", true, now);
    EXPECT_FALSE(first.address);
    EXPECT_TRUE(first.update);
    // The colour codes are removed before the search, since one stands right before the address
    // and one right after it. The full stop behind the last code is then cut off.
    auto step = dev_output_scan(scan, "\x1b[32m  Local:\x1b[0m \x1b[1mhttp://localhost:5173/app\x1b[22m.", true, now);
    EXPECT_EQ(step.address, "http://localhost:5173/app");
    EXPECT_FALSE(step.update);
    EXPECT_TRUE(dev_output_scan(scan, "more", true, now + std::chrono::seconds(1)).update);
    // Until the flag below is set, each line is searched anew. Brackets and commas around the
    // address do not belong to it.
    EXPECT_EQ(dev_output_scan(scan, "(http://127.0.0.1:8000),", true, now).address, "http://127.0.0.1:8000");
    // The first one found opens, and the scan looks no more.
    scan.opened->store(true);
    EXPECT_FALSE(dev_output_scan(scan, "http://[::1]:9000", true, now).address);
    // Only the search works on cleaned text: the kept output still has the colour codes, with a
    // line feed after each line.
    EXPECT_TRUE(scan.output.starts_with("starting...\n\x1b[32m"));
    EXPECT_TRUE(scan.output.ends_with("\nhttp://[::1]:9000\n"));

    DevScan big;
    const std::string line(99, 'x');
    // Each line takes 100 bytes with its line feed, so 700 of them make 70,000 and pass the limit
    // of 60,000. The lower bound checks that a cut leaves at least half of that.
    for (int i = 0; i < 700; ++i) (void)dev_output_scan(big, line, false, now);
    EXPECT_LE(big.output.size(), 60'000u);
    EXPECT_GE(big.output.size(), 30'000u);
    auto last = dev_output_scan(big, "end", true, now);
    // Sixty lines again, with "end" as the last one and no line feed after it.
    EXPECT_EQ(std::count(last.tail.begin(), last.tail.end(), '\n'), 59);
    EXPECT_TRUE(last.tail.ends_with("\nend"));
}

// The scan as it was when it rebuilt the whole tail for every line, kept as
// the reference that the kept tail must match: the tail and the address
// found, line by line.
std::vector<std::string> reference_scan(const std::vector<std::string>& lines) {
    // Holds two entries for each line: the tail, then the address or "none".
    std::vector<std::string> out;
    std::string output;
    for (const auto& line : lines) {
        // The raw line is kept, and only the copy below loses its colours.
        push_output_tail_plain(output, line);
        std::string plain(line);
        RE2::GlobalReplace(&plain, R"(\x1b\[[0-9;]*[A-Za-z])", "");
        std::string found = "none";
        if (RE2::PartialMatch(plain, R"((https?://(?:localhost|127\.0\.0\.1|\[::1\]):\d{2,5}[^\s'\x22]*))", &found))
            while (!found.empty() && (found.back() == ',' || found.back() == '.' || found.back() == ')')) found.pop_back();
        // Reads all the kept output again for each line. This is slow, but it carries nothing over
        // from the line before, which makes it fit to compare against.
        out.push_back(output_tail(output));
        out.push_back(found);
    }
    return out;
}

// Gives its results in the same layout as the reference. One scan lives through the whole run, its
// opened flag is never set, and so every line is searched for an address.
std::vector<std::string> kept_scan(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    DevScan scan;
    // The time stands still, so hardly any step asks for an update. The tail is compared after
    // each line all the same, and has to be right in those steps too.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& line : lines) {
        auto step = dev_output_scan(scan, line, true, now);
        // Copied before the next line is scanned, because that line changes the kept tail.
        out.emplace_back(step.tail);
        out.push_back(step.address.value_or("none"));
    }
    return out;
}

TEST(DevOutput, the_kept_tail_and_the_address_match_the_whole_tail_read_again_for_every_line) {
    // Each piece aims at an edge: returns at the end, bytes that are not UTF-8, colour codes
    // inside an address, codes that are broken off, a line feed within a line, and lines of great
    // length.
    const std::vector<std::string> pieces = {
        "plain",
        "",
        "\r",
        "ends with a return\r",
        "two\r\r",
        "caf\xc3\xa9 and a cut \xc3 and \xff\xfe bytes",
        "\x1b[32m  Local:\x1b[0m \x1b[1mhttp://localhost:5173/app\x1b[22m.",
        "http:\x1b[2m//127.0.0.1:\x1b[0m8000/x),",
        "\x1b[\x1b[31mhttp://[::1]:9000\x1b[ http://localhost:1 \x1b[12;3",
        "\x1b[9\xc3\xa9m http://localhost:80x",
        "a line\nwith a line feed inside",
        std::string(700, 'y') + "\xe2\x9e\x9c",
        std::string(3000, 'z'),
    };
    // Runs of these lines, long enough that the kept output is cut many
    // times, with lines of every length, so that a cut falls everywhere.
    std::vector<std::vector<std::string>> runs;
    for (std::size_t stride : {1u, 3u, 7u, 12u}) {
        std::vector<std::string> run;
        for (std::size_t i = 0; i < 900; ++i) run.push_back(pieces[(i * stride + i / 13) % pieces.size()]);
        runs.push_back(run);
    }
    runs.push_back({});
    // Seventy tiny lines pass the limit of sixty lines without coming near the limit in bytes. At
    // the end the tail runs from 10 to 69.
    for (std::size_t i = 0; i < 70; ++i) runs.back().push_back(std::to_string(i));
    // Each byte starts a character that never goes on, so the whole text needs replacing. The 200
    // lines take 401 bytes each, 80,200 in all, so this output is cut as well.
    runs.push_back(std::vector<std::string>(200, std::string(400, '\xe2')));
    // Lines so long that the last sixty pass what the output keeps.
    runs.push_back({});
    // Turns through the last three pieces. Any sixty lines hold twenty of 3,000 and twenty of 703
    // bytes, over 74,000 together, so the limit in bytes is reached before the limit in lines. The
    // number at the end makes each line differ, so a tail cut in the wrong place cannot pass by
    // chance.
    for (std::size_t i = 0; i < 300; ++i) runs.back().push_back(pieces[pieces.size() - 1 - i % 3] + "\xc3\xa9" + std::to_string(i));
    for (const auto& run : runs) {
        const auto reference = reference_scan(run);
        const auto kept = kept_scan(run);
        // Checked first, because the loop reads both lists by the same index. As each line has two
        // entries, i / 2 in the message is the line, counted from 0.
        ASSERT_EQ(kept.size(), reference.size());
        for (std::size_t i = 0; i < kept.size(); ++i)
            ASSERT_EQ(kept[i], reference[i]) << "after line " << i / 2 << " of a run of " << run.size();
    }
}

// A folder the user picked, whose launch file runs `script` with sh.
class DevServers : public ::testing::Test {
protected:
    // The timings are shared by the whole process, so the destructor puts the defaults back for
    // the tests that follow.
    DevServers() {
        set_dev_timings_for_tests(DevTimings{.probe_every = std::chrono::milliseconds(100),
                                             .probe_open_after = std::chrono::milliseconds(50),
                                             .running_update = std::chrono::milliseconds(50),
                                             .output_after_exit = std::chrono::milliseconds(1000)});
        // Lists the folder as one the user picked. Without this the commands refuse it with "Pick
        // that folder again".
        write(f.app().data() / "settings.json",
              write_json(json::object{{"folders", json::array{folder.path().string()}}}));
    }
    ~DevServers() override { set_dev_timings_for_tests(DevTimings{}); }

    // Writes the launch file, asks for the plan as the page does, and returns its button text,
    // which start() has to send back unchanged. It returns a value, so it cannot use ASSERT: on
    // failure it records the error and returns an empty text.
    std::string launch(json::object configuration) {
        write(folder / ".claude/launch.json",
              write_json(json::object{{"configurations", json::array{std::move(configuration)}}}));
        auto plan = f.app().call("browser_dev", json::object{{"folder", folder.path().string()}});
        EXPECT_TRUE(plan->value && plan->value->is_object()) << plan->error.value_or("");
        return plan->value && plan->value->is_object() ? std::string(plan->value->at("show").as_string()) : "";
    }

    std::string sh(std::string script) {
        return launch(json::object{{"runtimeExecutable", "sh"}, {"runtimeArgs", json::array{"-c", script}}});
    }

    std::shared_ptr<testing::Answer> start(const std::string& show, std::string pane = "p") {
        return f.app().call("browser_dev_start",
                            json::object{{"pane", pane}, {"folder", folder.path().string()}, {"show", show}});
    }

    // The next `dev` event of the pane in `state`, waiting for it.
    std::optional<json::object> dev_event(std::string_view state, std::string pane = "p") {
        std::optional<json::object> found;
        f.shell().run_until(
            [&] {
                auto events = f.events();
                // Looks on from where the last found event ended, so events must be asked for in
                // the order they come. Those passed over on the way are not seen by later calls,
                // and a search that runs out of time leaves the position alone.
                for (std::size_t i = m_seen; i < events.size(); ++i) {
                    const auto* dev = events[i].as_object().if_contains("dev");
                    if (!dev || events[i].at("pane") != json::value(pane) || dev->at("state") != json::value(state))
                        continue;
                    m_seen = i + 1;
                    found = events[i].as_object();
                    return true;
                }
                return false;
            },
            std::chrono::seconds(15));
        EXPECT_TRUE(found) << "no dev event " << state;
        return found;
    }

    BrowserFixture f;
    TempDir folder;
    // Index of the first event that dev_event() has not passed yet.
    std::size_t m_seen = 0;
};

// Follows one server from its start to its stop: the address it prints opens the panel, and
// stopping it must also end the process it put in the background.
TEST_F(DevServers, open_a_coloured_address_and_stop_with_everything_they_started) {
    const fs::path pid_file = folder / "sleeper.pid";
    const std::string show =
        sh("sleep 300 & echo $! > " + pid_file.string() +
           "; printf '\\033[32mready at \\033[1mhttp://localhost:45678/app\\033[0m.\\n'; wait");
    ASSERT_TRUE(start(show)->value);
    auto starting = dev_event("starting");
    ASSERT_TRUE(starting);
    EXPECT_EQ(starting->at("dev").at("show").as_string(), show);
    // Several running events may come before the one that opens the address. The loop passes over
    // those without `open`, and ends if none arrives in time.
    auto opened = dev_event("running");
    while (opened && !opened->contains("open")) opened = dev_event("running");
    ASSERT_TRUE(opened);
    EXPECT_EQ(write_json(*opened), R"({"pane":"p","open":true,"dev":{"state":"running","url":"http://localhost:45678/app"}})");
    // The event may come before the panel is there, so this waits for the panel before reading it.
    ASSERT_TRUE(f.shell().run_until([&] { return browser_webview(f.browser(), "p").has_value(); }));
    EXPECT_EQ(f.shell().panel("browser-p")->opened, std::vector<std::string>{"http://localhost:45678/app"});
    // The address is clean, but the output goes to the page with its colour codes and its full
    // stop.
    EXPECT_EQ(write_json(*f.app().call("browser_state", json::object{{"pane", "p"}})->value),
              R"({"url":"http://localhost:45678/app","dev":true,"out":"\u001b[32mready at \u001b[1mhttp://localhost:45678/app\u001b[0m."})");

    // The file may be missing or still empty at first, so each try opens it anew until a number
    // above 0 is read. A 0 must not go on to kill(), where it would mean the test's own process
    // group.
    pid_t sleeper = 0;
    ASSERT_TRUE(f.shell().run_until([&] {
        std::ifstream(pid_file) >> sleeper;
        return sleeper > 0;
    }));
    ASSERT_TRUE(f.app().call("browser_dev_stop", json::object{{"pane", "p"}})->value);
    auto stopped = dev_event("stopped");
    ASSERT_TRUE(stopped);
    // Signal 0 sends nothing and only asks whether the process exists, so a result other than 0
    // means the child has gone.
    EXPECT_TRUE(f.shell().run_until([&] { return ::kill(sleeper, 0) != 0; })) << "the server's child lives on";
    // Stopping keeps the pane and its record, unlike closing: `dev` is still there and is now
    // false.
    EXPECT_FALSE(f.app().call("browser_state", json::object{{"pane", "p"}})->value->at("dev").as_bool());
}

TEST_F(DevServers, report_a_server_that_exits_with_its_code_and_last_lines) {
    ASSERT_TRUE(start(sh("echo one; echo two >&2; exit 1"))->value);
    auto ended = dev_event("ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->at("dev").at("code"), json::value(1));
    // Both output streams are gathered, but the order between them is not fixed, so either one is
    // accepted. The line feed at the end is gone.
    const std::string out(ended->at("dev").at("out").as_string());
    EXPECT_TRUE(out == "one\ntwo" || out == "two\none") << out;
}

TEST_F(DevServers, are_found_by_their_port_when_they_print_no_address) {
    // Binding to port 0 lets the system choose a free port, getsockname() tells which, and closing
    // the socket leaves it for the server to bind.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    // The port is stored in network byte order and has to be turned round before it is printed.
    const int port = ntohs(address.sin_port);
    ::close(probe);
    // Its greeting goes nowhere: only the port can give it away.
    const std::string show = launch(json::object{
        {"runtimeExecutable", "sh"},
        {"runtimeArgs", json::array{"-c", "exec /usr/bin/python3 -m http.server --bind 127.0.0.1 " +
                                              std::to_string(port) + " >/dev/null 2>&1"}},
        {"port", port}});
    ASSERT_TRUE(start(show)->value);
    auto opened = dev_event("running");
    while (opened && !opened->contains("open")) opened = dev_event("running");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->at("dev").at("url").as_string(), "http://localhost:" + std::to_string(port) + "/");
    // This time the pane is closed, not just its server, and the server still reports that it
    // stopped.
    ASSERT_TRUE(f.app().call("browser_close", json::object{{"pane", "p"}})->value);
    EXPECT_TRUE(dev_event("stopped"));
}

TEST_F(DevServers, started_twice_keep_only_the_second) {
    const std::string show = sh("echo up; sleep 300");
    ASSERT_TRUE(start(show)->value);
    // Waits until the first server is under way, so the second start really has one to replace.
    ASSERT_TRUE(dev_event("starting"));
    ASSERT_TRUE(start(show)->value);
    // The first one's end may come before or after the second one's start.
    auto count = [&](std::string_view state) {
        std::size_t n = 0;
        for (const auto& e : f.events())
            if (const auto* dev = e.as_object().if_contains("dev"); dev && dev->at("state") == json::value(state)) ++n;
        return n;
    };
    ASSERT_TRUE(f.shell().run_until([&] { return count("starting") == 2 && count("stopped") == 1; },
                                    std::chrono::seconds(15)));
    // Moves past the first server's stopped event, so the wait at the end can be met only by the
    // second one's.
    m_seen = f.events().size();
    auto record = pane_entry(f.browser(), "p");
    {
        // The first server's end must neither clear nor cancel the token that the second one has
        // put in the record.
        std::lock_guard guard(record->dev_task_lock);
        ASSERT_TRUE(record->dev_task);
        EXPECT_FALSE(record->dev_task->is_cancelled());
    }
    ASSERT_TRUE(f.app().call("browser_dev_stop", json::object{{"pane", "p"}})->value);
    EXPECT_TRUE(dev_event("stopped"));
}

// Asking for a plan without a folder, or for a picked folder with no setup, answers null, since
// there is simply no button to show. Starting in the same situations is an error.
TEST_F(DevServers, refuse_a_folder_not_picked_a_changed_setup_and_no_setup) {
    EXPECT_TRUE(f.app().call("browser_dev", json::object{})->value->is_null());
    EXPECT_TRUE(f.app().call("browser_dev", json::object{{"folder", folder.path().string()}})->value->is_null());
    EXPECT_EQ(f.app().error_of("browser_dev", json::object{{"folder", "/tmp/elsewhere"}}), "Pick that folder again");
    EXPECT_EQ(f.app().error_of("browser_dev_start", json::object{{"pane", "p"}, {"show", "x"}}), "Pick a folder first");
    EXPECT_EQ(f.app().error_of("browser_dev_start",
                               json::object{{"pane", "p"}, {"folder", folder.path().string()}, {"show", "x"}}),
              "This folder has no dev server set up");
    // The button text is now "sh -c true". The "sh -c" sent below is only its beginning, which is
    // not enough: the text must match in full, so that what runs is what the user saw.
    sh("true");
    EXPECT_EQ(f.app().error_of("browser_dev_start",
                               json::object{{"pane", "p"}, {"folder", folder.path().string()}, {"show", "sh -c"}}),
              "The dev server setup changed. Look at the button again.");
    // Stopping where nothing runs answers null and sends the page no event.
    const std::size_t before = f.events().size();
    EXPECT_TRUE(f.app().call("browser_dev_stop", json::object{{"pane", "nobody"}})->value->is_null());
    EXPECT_EQ(f.events().size(), before);
}

}  // namespace
}  // namespace qv
