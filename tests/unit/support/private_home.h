// Every test process gets a home and runtime folder of its own, so that
// nothing a test runs (GTK's caches, the program's private temporary folder,
// a child that looks in the home folder) reads or writes the home of whoever
// runs the suite. A test that needs a particular home still sets its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace qv::testing {

class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override {
        // A child of a test process (a helper run of the same binary) keeps its parent's folders.
        if (const char* inherited = std::getenv(kMarker); inherited && *inherited) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-home-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        m_root = pattern;
        const std::filesystem::path home = m_root / "home", run = m_root / "run";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(run);
        ::chmod(run.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            ::unsetenv(name);
        ::setenv(kMarker, m_root.c_str(), 1);
    }
    void TearDown() override {
        if (m_root.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

private:
    static constexpr const char* kMarker = "QUORVANE_TEST_PRIVATE_HOME";
    std::filesystem::path m_root;
};

}  // namespace qv::testing
