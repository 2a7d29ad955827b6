// The Hive's "Show in the file manager" inside the real program, outside a
// test run: the file manager on the session bus (a stand-in speaking
// org.freedesktop.FileManager1) gets the file's address; without one the
// desktop's handler of folders opens the file's folder; with neither, the
// page hears why.
#include "support/program.h"
#include "support/quiet_bus.h"
#include "support/screen_road.h"
#include "support/temp_dir.h"
#include "support/test_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::EnvList;
using testing::Program;
using testing::TempDir;
using testing::TestDesktop;

constexpr auto kRevealLimit = std::chrono::seconds(15);

bool within_limit(const std::function<bool()>& ready) { return testing::poll_until(ready, kRevealLimit); }

std::string text_of(const fs::path& path) { return fs::exists(path) ? testing::read_text(path) : std::string(); }

class HiveRevealInProgram : public ::testing::Test {
protected:
    HiveRevealInProgram() {
        // A folder name that an address must spell in percent form.
        testing::write_bytes(file, "# rules\n");
        fs::create_directories(home / "apps");
        fs::create_directories(home / "config");
        fs::create_directories(home / "system-apps");
    }

    // The desktop's handler of folders in this home: it writes what it gets to opened.txt.
    void install_folder_handler() {
        const fs::path script = home / "catch-folder";
        testing::write_bytes(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (home / "opened.txt").string() + "\"\n");
        fs::permissions(script, fs::perms::owner_all);
        testing::write_bytes(home / "apps/applications/catch-folder.desktop",
                             "[Desktop Entry]\nType=Application\nName=Catch folder\nExec=" + script.string() +
                                 " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
        testing::write_bytes(home / "config/mimeapps.list", "[Default Applications]\ninode/directory=catch-folder.desktop\n");
    }

    // Only the home's own handlers, none of the machine's.
    EnvList program_env() const {
        EnvList env = quiet.env();
        env.emplace_back("XDG_DATA_HOME", (home / "apps").string());
        env.emplace_back("XDG_CONFIG_HOME", (home / "config").string());
        env.emplace_back("XDG_DATA_DIRS", (home / "system-apps").string());
        env.emplace_back("XDG_CURRENT_DESKTOP", "");
        return env;
    }

    std::string map_path(Program& program) {
        auto map = program.call("hive_map", json::object{{"folders", json::array{work.string()}}});
        EXPECT_TRUE(map.ok) << map.error.value_or("");
        if (!map.ok) return "";
        const auto& nodes = map.ok->at("nodes").as_array();
        EXPECT_EQ(nodes.size(), 1u) << write_json(*map.ok);
        return nodes.empty() ? "" : std::string(nodes.front().at("path").as_string());
    }

    static std::string reveal(Program& program, const std::string& path) {
        auto shown = program.call("hive_reveal", json::object{{"path", path}});
        return shown.ok ? write_json(*shown.ok) : shown.error.value_or("<nothing>");
    }

    TempDir root, data;
    fs::path home = root.path() / "home";
    fs::path work = home / "my work" / "Café";
    fs::path file = work / "CLAUDE.md";
    std::string folder_address = "file://" + (home / "my%20work/Caf%C3%A9").string();
    TestDesktop desktop;
    testing::QuietBus quiet{desktop};
};

TEST_F(HiveRevealInProgram, the_file_manager_on_the_bus_shows_the_file_else_its_folder_opens) {
    ASSERT_TRUE(quiet.ready()) << "the test's session bus did not start";
    install_folder_handler();
    auto file_manager = quiet.start_file_manager(home / "calls.jsonl");
    ASSERT_TRUE(file_manager) << "the stand-in file manager did not start";

    Program program(home, data.path(), program_env(), Program::Marker::None);
    ASSERT_TRUE(program.connected());
    const std::string path = map_path(program);
    ASSERT_EQ(path, file.string());

    EXPECT_EQ(reveal(program, path), "null");
    EXPECT_EQ(text_of(home / "calls.jsonl"),
              R"({"method": "ShowItems", "uris": [")" + folder_address + R"(/CLAUDE.md"], "startup": ""})" "\n");

    // No file manager on the bus: the file's folder opens instead.
    file_manager.reset();
    EXPECT_EQ(reveal(program, path), "null");
    ASSERT_TRUE(within_limit([&] { return !text_of(home / "opened.txt").empty(); })) << "the folder did not open";
    // GIO hands a local file's address to the handler as its path.
    EXPECT_EQ(text_of(home / "opened.txt"), work.string() + "\n");
    EXPECT_EQ(text_of(home / "calls.jsonl").find("\n"), text_of(home / "calls.jsonl").size() - 1);

    fs::remove(file);
    EXPECT_EQ(reveal(program, path), "That file is not there any more");
    EXPECT_EQ(reveal(program, (work / "AGENTS.md").string()), "That file is not on the map");
}

TEST_F(HiveRevealInProgram, with_nothing_to_show_it_the_page_hears_why) {
    ASSERT_TRUE(quiet.ready()) << "the test's session bus did not start";
    Program program(home, data.path(), program_env(), Program::Marker::None);
    ASSERT_TRUE(program.connected());
    const std::string path = map_path(program);
    ASSERT_EQ(path, file.string());
    const std::string answer = reveal(program, path);
    EXPECT_TRUE(answer.starts_with("It did not open: ") && answer.size() > 17) << answer;
}

}  // namespace
}  // namespace qv
