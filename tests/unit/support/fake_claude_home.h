// A temporary home folder with the stand-in Claude Code program in its
// .local/bin, and the record of what each started child got.
#pragma once

#include "support/temp_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

inline const std::filesystem::path kFakeClaudeProgram =
    std::filesystem::path(__FILE__).parent_path() / "../../fakes/claude";

class FakeClaudeHome {
public:
    // Without the program when `with_claude` is false.
    explicit FakeClaudeHome(bool with_claude = true) :
        m_home("HOME", home.path().c_str()), m_runtime_dir("XDG_RUNTIME_DIR", nullptr),
        m_record("FAKE_CLAUDE_RECORD", (home / "record.jsonl").c_str()) {
        std::filesystem::create_directories(home / ".local/bin");
        if (with_claude) std::filesystem::copy_file(kFakeClaudeProgram, program());
    }

    std::filesystem::path program() const { return home / ".local/bin/claude"; }
    // The whole record as text.
    std::string record() const { return read_text(home / "record.jsonl"); }

    // Stand-in children that still run (a child that was killed but not
    // yet reaped has an empty command line and does not count).
    int live_children() const {
        int live = 0;
        const std::string needle = program().string();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            std::string cmdline = read_text(entry.path() / "cmdline");
            for (auto& c : cmdline)
                if (c == '\0') c = ' ';
            if (cmdline.find(needle) != std::string::npos) ++live;
        }
        return live;
    }

    // Every line the children recorded: a start line {args, cwd, door, key,
    // pid} per child, then {input} for each line it read.
    std::vector<json::value> records() const {
        std::vector<json::value> lines;
        std::ifstream file(home / "record.jsonl");
        for (std::string line; std::getline(file, line);)
            if (auto value = parse_json(line)) lines.push_back(std::move(*value));
        return lines;
    }
    // The start lines of the chat children: those given a tool endpoint.
    std::vector<json::value> starts() const {
        std::vector<json::value> found;
        for (auto& line : records())
            if (line.as_object().contains("args") && !line.at("door").is_null()) found.push_back(line);
        return found;
    }
    // The texts of the user turns the children read, in order.
    std::vector<std::string> turn_texts() const {
        std::vector<std::string> texts;
        for (auto& line : records()) {
            const auto* input = line.as_object().if_contains("input");
            if (!input || input->as_object().at("type") != "user") continue;
            std::string text;
            for (const auto& block : input->at_pointer("/message/content").as_array())
                if (block.at("type") == "text") text += block.at("text").as_string();
            texts.push_back(std::move(text));
        }
        return texts;
    }

    TempDir home;

private:
    ScopedEnv m_home, m_runtime_dir, m_record;
};

inline constexpr auto kEventuallyLimit = std::chrono::seconds(15);

// Waits until `done` holds, failing the test when it does not in time.
template <class F>
bool eventually(F done) {
    auto until = std::chrono::steady_clock::now() + kEventuallyLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "a condition did not come true in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qv::testing
