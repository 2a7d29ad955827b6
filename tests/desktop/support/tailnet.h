// The fake tailscale at the fixed place where the program looks for the
// command, /usr/local/bin, in a mount namespace of the test's own, and what
// it tells each computer of the tailnet.
#pragma once

#include "util/json.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::testing {

inline constexpr const char* kOwnMountMark = "QUORVANE_TEST_OWN_MOUNTS";

// Runs the current test again, alone, in a mount namespace of its own
// within `limit_seconds`; true in that run, false (with the run's outcome
// as a failure) in the one that started it.
inline bool in_own_mounts(int limit_seconds = 600) {
    if (std::getenv(kOwnMountMark)) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string command = std::string(kOwnMountMark) + "=1 timeout " + std::to_string(limit_seconds) +
                                " unshare --mount -- '" + std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=" + info->test_suite_name() + "." + info->name();
    EXPECT_EQ(std::system(command.c_str()), 0) << "the test failed in its own mount namespace";
    return false;
}

// Puts the fake over /usr/local/bin; only inside in_own_mounts' run.
inline bool install_fake_tailscale() {
    namespace fs = std::filesystem;
    const fs::path installed = "/usr/local/bin/tailscale";
    if (::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755") != 0) return false;
    fs::copy_file(fs::path(__FILE__).parent_path() / "../../fakes/tailscale", installed);
    fs::permissions(installed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    return true;
}

struct TailnetSide {
    const char* name;
    const char* address;
    const char* ipv6;
};

inline json::value tailnet_node(const TailnetSide& side) {
    const std::string host = ascii_lower(side.name);
    return json::object{{"HostName", host},
                        {"DNSName", host + ".tail11.ts.net."},
                        {"TailscaleIPs", json::array{side.address, side.ipv6}}};
}

// What the fake tailscale tells `me`: itself, and the other one as its peer.
inline void write_tailnet_scenario(const std::filesystem::path& home, const TailnetSide& me, const TailnetSide& other) {
    std::filesystem::create_directories(home / ".tailscale-fake");
    std::ofstream(home / ".tailscale-fake" / "scenario.json")
        << write_json(json::object{{"self", tailnet_node(me)}, {"peers", json::array{tailnet_node(other)}}});
}

}  // namespace qv::testing
