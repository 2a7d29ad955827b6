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
    std::vector<BurnBook::Entry*> entries;  // the book's entry of each file
    std::atomic<std::size_t> next{0};
    std::string kind;  // "claude", "codex", any other kind: Google's agent tool
    std::int64_t cutoff = 0;  // rows before this are dropped
    // A line longer than this is skipped and consumed; tests shorten it.
    std::size_t line_limit = kUsageLineLimit;

    // The workers hand every row to the book as they find it, under its lock,
    // so that no more than the book is ever held.
    BurnBook* book = nullptr;
    std::mutex book_lock;
    bool forgot = false;      // under book_lock: a log started over
    bool start_over = false;  // under book_lock: what it held was in another log too

    std::mutex results_lock;
    std::vector<std::pair<std::string, Seen>> results;
};

// One worker: takes files by the shared index until none are left, and
// appends (path text, new Seen) for every file it could read. A read that
// failed part-way keeps what it read.
void read_usage_log(UsageLogWork& work);

// One file read on its own: its Seen continued with the new complete lines,
// and every row those lines give, in the file's order, none before `cutoff`;
// none when the file cannot be opened or read. A file now shorter than `to`,
// or whose first bytes changed, is read from its start with an empty Seen.
struct UsageFileRead {
    Seen seen;
    std::vector<UsageRow> rows;
};
[[nodiscard]] std::optional<UsageFileRead> read_usage_file(const LogFile& file, std::string_view kind,
                                                           std::int64_t cutoff,
                                                           std::size_t line_limit = kUsageLineLimit);

}  // namespace qv
