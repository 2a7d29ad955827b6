// A session bus of a test's own that starts nothing on demand, so that no
// service of the machine answers in a stand-in's place, and the stand-in
// file manager that answers on it.
#pragma once

#include "support/screen_road.h"
#include "support/temp_dir.h"
#include "support/test_desktop.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace qv::testing {

inline constexpr auto kQuietBusLimit = std::chrono::seconds(15);
inline const std::filesystem::path kFileManagerStandIn =
    std::filesystem::path(__FILE__).parent_path() / "../../fakes/file-manager1";

class QuietBus {
public:
    explicit QuietBus(const TestDesktop& desktop) : m_desktop(desktop) {
        const auto socket = m_dir.path() / "bus";
        write_bytes(m_dir.path() / "bus.conf",
                    "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                        "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                        "<allow own=\"*\"/></policy></busconfig>\n");
        m_daemon = desktop.start(
            {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (m_dir.path() / "bus.conf").string()});
        m_ready = poll_until([&] { return std::filesystem::exists(socket); }, kQuietBusLimit);
    }

    [[nodiscard]] bool ready() const { return m_ready; }

    // The desktop's environment with this bus in place of its own.
    [[nodiscard]] EnvList env() const {
        EnvList env = m_desktop.env();
        for (auto& [name, value] : env)
            if (name == "DBUS_SESSION_BUS_ADDRESS") value = "unix:path=" + (m_dir.path() / "bus").string();
        env.emplace_back("NO_AT_BRIDGE", "1");
        return env;
    }

    // The stand-in file manager, writing each call it gets to `calls` as a
    // JSON line; none when it did not come up within the limit.
    [[nodiscard]] std::unique_ptr<DesktopChild> start_file_manager(const std::filesystem::path& calls) const {
        const auto ready = calls.parent_path() / (calls.filename().string() + ".ready");
        auto child = std::make_unique<DesktopChild>(
            std::vector<std::string>{kFileManagerStandIn.string(), calls.string(), ready.string()}, env(), false);
        if (!poll_until([&] { return std::filesystem::exists(ready); }, kQuietBusLimit)) return nullptr;
        return child;
    }

private:
    const TestDesktop& m_desktop;
    TempDir m_dir;
    std::unique_ptr<DesktopChild> m_daemon;
    bool m_ready = false;
};

}  // namespace qv::testing
