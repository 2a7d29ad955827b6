// The agents' usage logs as they write them, in a temporary home folder:
// Claude Code transcript lines, Codex token_count events and the transcript
// lines of Google's agent tool.
#pragma once

#include "support/temp_dir.h"
#include "util/json.h"
#include "util/time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace qv::testing {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86'400;
// The start of the hour a day ago: every line of a case lies in the hours
// after it, far from the edge of the seven days.
inline const std::int64_t kBase = unix_seconds_now() / kHour * kHour - kDay;

inline std::string at_seconds(std::int64_t t) {
    return rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(t)));
}
inline std::string minute(int m) { return at_seconds(kBase + m * 60); }

struct ClaudeUseCounts {
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
};

// One assistant line of a Claude Code transcript; `text` pads the answer.
inline std::string claude_line(std::string_view id, std::string_view time, ClaudeUseCounts use,
                               std::string_view text = "Done.") {
    json::object usage{{"input_tokens", use.input},
                       {"cache_creation_input_tokens", use.cache_creation},
                       {"cache_read_input_tokens", use.cache_read},
                       {"output_tokens", use.output},
                       {"service_tier", "standard"}};
    json::object message{{"id", id},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", "claude-sonnet-4-5"},
                         {"content", json::array{json::object{{"type", "text"}, {"text", text}}}},
                         {"usage", std::move(usage)}};
    json::object line{{"parentUuid", "7d1f0c9e-2b7a-4b8e-9f59-1d2f4c1b9a10"},
                      {"isSidechain", false},
                      {"cwd", "/home/ann/work"},
                      {"sessionId", "a3c9e7d2-5b1f-4f7e-8c6d-2e9b0a4d1c33"},
                      {"type", "assistant"},
                      {"message", std::move(message)},
                      {"uuid", "0f6e2a8b-3c4d-4e5f-8a9b-1c2d3e4f5a6b"},
                      {"timestamp", time}};
    return write_json(line) + "\n";
}

struct CodexTokens {
    std::uint64_t input = 0, cached = 0, output = 0;
};

struct CodexWeek {
    double used = 0;
    std::int64_t resets_at = 0;
    std::int64_t window_minutes = 10080;
};

// A Codex token_count event: the session's running total, the last turn's
// tokens (none: `info` is null, as Codex writes it before the first turn)
// and the weekly window's reading.
inline std::string codex_line(std::string_view time, std::optional<std::uint64_t> total, CodexTokens last,
                              std::optional<CodexWeek> week = std::nullopt) {
    json::value info = nullptr;
    if (total)
        info = json::object{{"total_token_usage", json::object{{"input_tokens", last.input * 3},
                                                               {"cached_input_tokens", last.cached},
                                                               {"output_tokens", last.output * 3},
                                                               {"total_tokens", *total}}},
                            {"last_token_usage", json::object{{"input_tokens", last.input},
                                                              {"cached_input_tokens", last.cached},
                                                              {"output_tokens", last.output},
                                                              {"total_tokens", last.input + last.output}}},
                            {"model_context_window", 272000}};
    json::value limits = nullptr;
    if (week)
        limits = json::object{{"primary", json::object{{"used_percent", week->used},
                                                       {"window_minutes", week->window_minutes},
                                                       {"resets_at", week->resets_at}}},
                              {"secondary", nullptr}};
    json::object line{{"timestamp", time},
                      {"type", "event_msg"},
                      {"payload", json::object{{"type", "token_count"}, {"info", std::move(info)},
                                               {"rate_limits", std::move(limits)}}}};
    return write_json(line) + "\n";
}

// One step of a transcript of Google's agent tool.
inline std::string agent_tool_line(std::string_view time, json::value step, std::uint64_t input,
                                   std::uint64_t cached, std::uint64_t output) {
    json::object line{{"step_index", std::move(step)}, {"type", "PLANNER_RESPONSE"}, {"created_at", time},
                      {"input_tokens", input},  {"cache_read_tokens", cached},      {"output_tokens", output}};
    return write_json(line) + "\n";
}

// A temporary home folder (USERPROFILE and HOME) to put logs in; `name` is
// the home folder's own name inside the temporary folder.
class LogHome {
public:
    explicit LogHome(std::string_view name = "ann") :
        m_home(m_base.path() / std::string(name)), m_profile("USERPROFILE", m_home.c_str()),
        m_home_env("HOME", m_home.c_str()) {
        std::filesystem::create_directories(m_home);
    }

    const std::filesystem::path& path() const { return m_home; }
    std::filesystem::path operator/(std::string_view relative) const { return m_home / std::string(relative); }

    // Writes the file anew, last modified `age` ago.
    std::filesystem::path write(std::string_view relative, std::string_view text,
                                std::chrono::seconds age = std::chrono::seconds(60)) const {
        const auto path = *this / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        set_age(path, age);
        return path;
    }

    void append(std::string_view relative, std::string_view text) const {
        std::ofstream(*this / relative, std::ios::binary | std::ios::app) << text;
    }

    static void set_age(const std::filesystem::path& path, std::chrono::seconds age) {
        const auto when = std::chrono::system_clock::now() - age;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

private:
    TempDir m_base;
    std::filesystem::path m_home;
    ScopedEnv m_profile;
    ScopedEnv m_home_env;
};

}  // namespace qv::testing
