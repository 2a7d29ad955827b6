// The signals with which the system asks the program to end (a logout, a
// session manager, a closed terminal): the program leaves through its own
// road, its pages save, and nothing it started lives on.
#include "support/processes.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;
using testing::child_that_read;

const fs::path kPeers = fs::absolute(fs::path(__FILE__).parent_path() / "../peers");
constexpr auto kEndLimit = std::chrono::seconds(15);

// The whole file, or what could be read of it: a process's files under /proc
// fail to read once it is gone, which libstdc++'s streams would throw for.
std::string read_file(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

// The process group of a process; 0 when it is gone.
pid_t group_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold blanks: the fields after it are plain.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state;
    pid_t parent = 0, group = 0;
    rest >> state >> parent >> group;
    return group;
}

// The live processes of a process group.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    for (pid_t pid : all_processes())
        if (group_of(pid) == group && testing::alive(pid)) members.push_back(pid);
    return members;
}

// Every live process that inherited the test's own home folder: the program
// and whatever it started, and what those started in turn, however far from
// the program they have moved.
std::vector<pid_t> processes_of_home(const fs::path& home) {
    const std::string wanted = "HOME=" + home.string();
    std::vector<pid_t> found;
    for (pid_t pid : all_processes()) {
        const std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = environment.find('\0', start);
            if (environment.compare(start, end - start, wanted) == 0) {
                if (testing::alive(pid)) found.push_back(pid);
                break;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return found;
}

std::string described(const std::vector<pid_t>& pids) {
    std::string text;
    for (pid_t pid : pids) {
        std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        text += std::to_string(pid) + ": " + line + "\n";
    }
    return text;
}

// Waits until no process of the home is left; those still there when the time is up.
std::vector<pid_t> left_after(const fs::path& home) {
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    for (;;) {
        auto left = processes_of_home(home);
        if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Kills what a failed case left of the home's processes, so it cannot outlive the test.
struct EndLeftovers {
    const fs::path& home;
    ~EndLeftovers() {
        for (pid_t pid : processes_of_home(home)) ::kill(pid, SIGKILL);
    }
};

class QuitSignal : public ::testing::Test {
protected:
    void SetUp() override {
        everything = kPeers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
        ASSERT_TRUE(fs::exists(everything)) << "the npm test peers are not installed: run scripts/install-test-peers";
    }

    // A home with the stand-in Claude Code and the user's own MCP server
    // "everything", started through a script that notes its process id.
    void make_home(const fs::path& home) {
        testing::install_fake_claude(home);
        const fs::path launcher = home / "everything.sh";
        std::ofstream(launcher) << "#!/bin/sh\necho $$ > '" << (home / "everything.pid").string() << "'\nexec node '"
                                << everything.string() << "' stdio\n";
        fs::permissions(launcher, fs::perms::owner_all);
        json::object settings{{"mcpServers", json::object{{"everything", json::object{{"command", launcher.string()}}}}}};
        std::ofstream(home / ".claude.json") << write_json(settings);
    }

    static bool page_shown(Program& program) {
        for (int i = 0; i < 200; ++i) {
            auto shown = program.eval("return typeof all === 'function' && all().length > 0 && !!window.askIn");
            if (shown.ok && shown.ok->is_bool() && shown.ok->as_bool()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Types the text into the first view's box on Claude and presses Send
    // once the page has taken in the last answer's end (Send on a busy pane
    // stops it); the pane id.
    static std::string send(Program& program, const std::string& text) {
        bool idle = false;
        for (int i = 0; i < 400 && !idle; ++i) {
            auto answered = program.eval("return !anyBusy(all()[0])");
            idle = answered.ok && answered.ok->is_bool() && answered.ok->as_bool();
            if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_TRUE(idle) << "the page still waits for an answer";
        auto sent = program.eval("const v = all()[0]; paneOf(v.chat).pick = {kind: 'claude', model: 'sonnet', fast: false};"
                                 " v.text.value = " + write_json(json::value(text)) +
                                 "; v.text.dispatchEvent(new Event('input')); v.go.click(); return paneOf(v.chat).id");
        EXPECT_TRUE(sent.ok) << sent.error.value_or("");
        return sent.ok ? std::string(sent.ok->as_string()) : std::string();
    }

    static std::optional<Program::Event> end_of(Program& program, const std::string& pane) {
        return program.wait_event([&](const auto& e) {
            return e.event == "reply" && e.payload.as_object().contains("end") && e.payload.at("pane").as_string() == pane;
        });
    }

    fs::path everything;
};

TEST_F(QuitSignal, the_program_saves_and_leaves_nothing_running_when_the_system_asks_it_to_end) {
    struct Case {
        const char* name;
        int signal;
        // To the program's whole process group, its web processes too, as a
        // terminal sends it; else to the program alone.
        bool whole_group;
    };
    const Case cases[] = {
        {"a session manager's SIGTERM", SIGTERM, false},
        {"Ctrl+C in the terminal", SIGINT, true},
        {"the terminal closed", SIGHUP, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home, data;
        EndLeftovers leftovers{home.path()};
        make_home(home.path());
        const fs::path record = home.path() / "record.jsonl";
        Program program(home.path(), data.path(), {{"FAKE_CLAUDE_RECORD", record.string()}});
        ASSERT_TRUE(program.connected());
        ASSERT_TRUE(page_shown(program)) << "the main page did not load";

        // The agent starts the user's server, leaves a child of its own
        // running, and is then in the middle of a turn.
        json::object list{{"name", "mcp_tools"}, {"arguments", json::object{{"server", "everything"}}}};
        const std::string pane = send(program, "scenario:call:" + write_json(list));
        auto listed = end_of(program, pane);
        ASSERT_TRUE(listed) << "the tool list never ended";
        EXPECT_EQ(write_json(listed->payload.at("end")), "{}");
        send(program, "scenario:background");
        auto background = end_of(program, pane);
        ASSERT_TRUE(background) << "the background turn never ended";
        send(program, "scenario:hang");
        const pid_t agent = child_that_read(record, "scenario:hang");
        ASSERT_GT(agent, 0) << "the agent never got the turn";
        EXPECT_GE(group_members(agent).size(), 2u) << "the agent's own child is not in its group";
        pid_t server = 0;
        std::ifstream(home.path() / "everything.pid") >> server;
        ASSERT_GT(server, 0);
        ASSERT_TRUE(testing::alive(server));

        // A change the page has not saved yet: only the road out saves it.
        ASSERT_TRUE(program.eval("clearTimeout(saveTimer); all()[0].chat.title = 'Kept at the end';"
                                 " saveTimer = setTimeout(() => {}, 3600000); return 1")
                        .ok);
        ASSERT_EQ(::kill(c.whole_group ? -program.pid() : program.pid(), c.signal), 0);

        auto status = program.wait_exit(kEndLimit);
        ASSERT_TRUE(status) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(*status)) << "the signal killed the program instead of letting it end itself";
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        const auto left = left_after(home.path());
        EXPECT_TRUE(left.empty()) << "still running:\n" << described(left);
        EXPECT_TRUE(group_members(agent).empty()) << "the agent's group lives on";
        EXPECT_TRUE(group_members(server).empty()) << "the user's server lives on";

        auto saved = parse_json(read_file(data.path() / "chats.json"));
        ASSERT_TRUE(saved && saved->is_array()) << read_file(data.path() / "chats.json");
        bool kept = false;
        for (const auto& chat : saved->as_array())
            kept = kept || (chat.is_object() && chat.as_object().contains("title") && chat.at("title") == "Kept at the end" &&
                            write_json(chat).find("scenario:hang") != std::string::npos);
        EXPECT_TRUE(kept) << "the chat was not saved on the way out";
    }
}

}  // namespace
}  // namespace qv
