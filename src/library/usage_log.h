// The reader of the agents' usage logs, files of JSON lines: Claude Code
// transcripts, Codex session logs and the transcripts of Google's agent tool.
// Each file is continued from the end of the last complete line read before,
// and every new complete line may give a UsageRow or, for Codex, a reading
// of the weekly limit.
#pragma once

#include "library/burn.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

inline constexpr std::size_t kUsageReadBuffer = 1'048'576;
inline constexpr std::size_t kUsageLineLimit = 268'435'456;

// The work the scan's worker threads share.
struct UsageLogWork {
    std::vector<LogFile> files;
    std::atomic<std::size_t> next{0};
    std::string kind;  // "claude", "codex", any other kind: Google's agent tool
    std::int64_t cutoff = 0;  // rows before this are dropped
    // A line longer than this is skipped and consumed; tests shorten it.
    std::size_t line_limit = kUsageLineLimit;

    std::mutex results_lock;
    std::vector<std::pair<std::string, Seen>> results;
};

// One worker: takes files by the shared index until none are left, and
// appends (path text, new Seen) for every file it could read.
void read_usage_log(UsageLogWork& work);

// One file: `seen` continued with the file's new complete lines, or none when
// the file cannot be opened or read. A file now shorter than `to`, or whose
// first bytes changed, is read from its start with an empty Seen.
[[nodiscard]] std::optional<Seen> read_usage_file(const LogFile& file, std::string_view kind, std::int64_t cutoff,
                                                  std::size_t line_limit = kUsageLineLimit);

}  // namespace qv
