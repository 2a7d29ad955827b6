// The stand-in Codex app server and `agy` of tests/fakes, linked into a test
// home's .local/bin, with the records of what each child read; and an agent
// wired to a line queue instead of a child, for tests of the connection's
// own rules.
#pragma once

#include "agents/rpc_agent.h"
#include "support/fake_claude_home.h"
#include "support/run_task.h"
#include "util/async_queue.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

inline const std::filesystem::path kFakesFolder = std::filesystem::path(__FILE__).parent_path() / "../../fakes";

// Links the stand-in `codex` and `agy` into the home's .local/bin; each
// child records to codex.jsonl or agy.jsonl in the home.
class FakeRpcAgents {
public:
    explicit FakeRpcAgents(const std::filesystem::path& home, bool codex = true, bool agy = true) :
        m_home(home), m_profile("USERPROFILE", nullptr),
        m_codex_record("FAKE_CODEX_RECORD", (home / "codex.jsonl").c_str()),
        m_agy_record("FAKE_AGY_RECORD", (home / "agy.jsonl").c_str()) {
        std::filesystem::create_directories(home / ".local/bin");
        if (codex) std::filesystem::create_symlink(std::filesystem::canonical(kFakesFolder / "codex"), home / ".local/bin/codex");
        if (agy) std::filesystem::create_symlink(std::filesystem::canonical(kFakesFolder / "agy"), home / ".local/bin/agy");
    }

    // Every line of a record: a start line {args, cwd, pid, ...} per child,
    // then {pid, input} for each line it read.
    std::vector<json::value> records(std::string_view agent) const {
        std::vector<json::value> lines;
        std::ifstream file(m_home / (std::string(agent) + ".jsonl"));
        for (std::string line; std::getline(file, line);)
            if (auto value = parse_json(line)) lines.push_back(std::move(*value));
        return lines;
    }
    std::vector<json::value> starts(std::string_view agent) const {
        std::vector<json::value> found;
        for (auto& line : records(agent))
            if (line.as_object().contains("args")) found.push_back(line);
        return found;
    }
    // The messages the children read, in order.
    std::vector<json::value> inputs(std::string_view agent) const {
        std::vector<json::value> found;
        for (auto& line : records(agent))
            if (const auto* input = line.as_object().if_contains("input")) found.push_back(*input);
        return found;
    }
    // The requests of `method` the children read.
    std::vector<json::value> requests(std::string_view agent, std::string_view method) const {
        std::vector<json::value> found;
        for (auto& input : inputs(agent))
            if (const auto* m = input.as_object().if_contains("method"); m && m->is_string() && m->as_string() == method)
                found.push_back(input);
        return found;
    }
    std::size_t count(std::string_view agent, std::string_view method) const { return requests(agent, method).size(); }

private:
    std::filesystem::path m_home;
    ScopedEnv m_profile, m_codex_record, m_agy_record;
};

// An agent whose lines go to a queue the test reads, and whose incoming
// lines the test feeds to the reader.
struct WiredAgent {
    WiredAgent(RpcEngine engine, std::shared_ptr<FilesState> files) :
        agent(std::make_shared<RpcAgent>(engine, std::move(files))) {
        agent->set_io(std::make_shared<ChildGuard>(-1, lines, gone));
    }

    // The next line the agent wrote, parsed; none, failing the test, when
    // none comes in time.
    std::optional<json::value> next_line(Runtime& runtime) {
        auto popped = run_task(runtime, lines->pop(), std::chrono::seconds(5));
        if (!popped || !*popped) return std::nullopt;
        auto value = parse_json(**popped);
        EXPECT_TRUE(value) << **popped;
        return value ? std::optional(*value) : std::nullopt;
    }
    // Lines already written, without waiting.
    std::vector<std::string> written_now(Runtime& runtime) {
        std::vector<std::string> found;
        lines->push("<end>");
        for (;;) {
            auto popped = run_task(runtime, lines->pop(), std::chrono::seconds(5));
            if (!popped || !*popped || **popped == "<end>") break;
            found.push_back(**popped);
        }
        return found;
    }
    void feed(std::string_view line) {
        auto value = parse_json(line);
        ASSERT_TRUE(value) << line;
        rpc_read_line(agent, std::move(*value));
    }

    std::shared_ptr<AsyncQueue<std::string>> lines = std::make_shared<AsyncQueue<std::string>>();
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    RpcAgentRef agent;
};

// A session registered on the agent with a running turn whose news goes to `sink`.
inline RpcSessionRef session_with_turn(RpcAgent& agent, std::string id, NewsSink sink,
                                       std::optional<double> limit = std::nullopt, std::string model = "",
                                       std::optional<OneshotSender<RpcTurnOutcome>> outcome = std::nullopt,
                                       std::optional<std::string> server_name = std::nullopt) {
    auto session = std::make_shared<RpcSession>(id, "", std::move(server_name), std::nullopt, nullptr, std::nullopt);
    session->turn.emplace(std::move(sink), limit, std::move(model), std::move(outcome));
    std::lock_guard guard(agent.sessions_lock);
    agent.sessions[id] = session;
    return session;
}

}  // namespace qv::testing
