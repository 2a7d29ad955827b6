// Two computers in two network namespaces for the desktop roads between
// paired computers: each with its own home, data folder, desktop, keyring
// and program, started inside its namespace.
#pragma once

#include "support/net_namespaces.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/test_desktop.h"
#include "util/hash.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace qv::testing {

// The longest wait for anything between the two.
inline constexpr auto kSyncLimit = std::chrono::seconds(90);

struct Side {
    const char* id;
    const char* name;
    const char* address;
};
// The synced folder each computer has.
inline constexpr const char* kFolderId = "00000000-0000-4000-8000-0000000000f0";

// The devices.json record of a paired computer.
inline json::value computer_record(const Side& other, const std::string& out, const std::string& in, bool may_sync = true) {
    return json::object{{"id", other.id},
                        {"name", other.name},
                        {"kind", "computer"},
                        {"os", "linux"},
                        {"may", json::object{{"remote", false}, {"sync", may_sync}, {"work", false}}},
                        {"addr", std::string(other.address) + ":8797"},
                        {"out", out},
                        {"inh", sha256_hex(in)}};
}

// One computer: its folders, desktop, keyring and program, in its namespace.
class Computer {
public:
    Computer(const Side& me, json::array peers) {
        std::filesystem::create_directories(data.path() / "sync");
        std::filesystem::create_directories(folder.path());
        json::object places{{kFolderId, json::object{{"path", folder.path().string()}, {"on", true}, {"full", true}}}};
        const json::value devices = json::object{{"id", me.id}, {"name", me.name}, {"peers", std::move(peers)},
                                                 {"places", std::move(places)}, {"brain", false}, {"on", true},
                                                 {"moved", true}};
        std::ofstream(data.path() / "sync" / "devices.json") << write_json(devices, JsonStyle::Indented);
    }

    // `more` comes on top of the program's environment.
    void start(const std::string& space, const EnvList& more = {}) {
        InNamespace inside(space);
        desktop = std::make_unique<TestDesktop>();
        secrets = keyring.start(*desktop);
        // The program finds its keyring at once, as on a desktop whose login unlocked it.
        EXPECT_TRUE(secret_service_up(desktop->env())) << "gnome-keyring-daemon did not come up";
        EnvList env = keyring.program_env(*desktop);
        env.insert(env.end(), more.begin(), more.end());
        program = std::make_unique<Program>(home.path(), data.path(), env, Program::Marker::None);
        m_space = space;
        m_env = std::move(env);
    }

    // Kills the program's whole process group, as a crash would, and starts
    // it again with the same desktop, keyring, folders and environment.
    void restart() {
        program.reset();
        InNamespace inside(m_space);
        program = std::make_unique<Program>(home.path(), data.path(), m_env, Program::Marker::None);
    }

    std::string devices() const { return read_text(data.path() / "sync" / "devices.json"); }

    std::string chats() const {
        const std::filesystem::path path = data.path() / "chats.json";
        return std::filesystem::exists(path) ? read_text(path) : std::string();
    }

    TempDir home, data, folder;
    LoginKeyring keyring;
    std::unique_ptr<TestDesktop> desktop;
    std::unique_ptr<DesktopChild> secrets;
    std::unique_ptr<Program> program;

private:
    std::string m_space;
    EnvList m_env;
};

template <class F>
bool eventually(F ready, std::chrono::seconds limit = kSyncLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace qv::testing
