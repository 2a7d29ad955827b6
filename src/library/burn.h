// The usage scan of the agents' own logs: how many tokens a plan used hour by
// hour over the last seven days, and when its weekly limit was reset. What a
// scan has read stays in `BurnCache` and in burn.json, so that the next scan
// reads only what the logs gained since.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One counted answer.
struct UsageRow {
    std::uint64_t id = 0;  // row_id of the texts that identify the answer
    std::int64_t t = 0;    // Unix seconds of the answer
    std::uint64_t fresh = 0;
    std::uint64_t out = 0;
    std::uint64_t again = 0;  // input read back from the prompt cache

    bool operator==(const UsageRow&) const = default;
};

// One reading of a weekly plan limit.
struct LimitMark {
    std::int64_t t = 0;  // Unix seconds of the reading
    double used = 0;     // percent of the limit used
    std::int64_t resets_at = 0;

    bool operator==(const LimitMark&) const = default;
};
// The `limits` store calls the same readings samples.
using LimitSample = LimitMark;

// What the cache keeps for one log file.
struct Seen {
    std::uint64_t to = 0;     // just past the last complete line read
    std::uint64_t total = 0;  // Codex only: the last cumulative total_tokens
    std::vector<UsageRow> rows;
    std::vector<LimitMark> marks;
    // A hash of the file's first min(to, kHeadBytes) bytes: a file replaced
    // by a longer one is told apart by it and read again from its start.
    std::uint64_t head = 0;

    bool operator==(const Seen&) const = default;
};

// Log files by their path text (invalid UTF-8 replaced).
using SeenMap = std::map<std::string, Seen>;

// The scan's cache in `App`; not loaded until the first scan. Its lock is
// held for a whole scan, so scans never overlap.
struct BurnCache {
    std::mutex lock;
    std::optional<SeenMap> files;
    // burn.json holds `files` as they are: a scan that changed nothing need
    // not write the same bytes again.
    bool saved = false;
};

// {"now", "hours": [[t, fresh, out, again], ...], "resets": [{"at", "used", "early"}, ...]}
using BurnReport = json::object;

// A log file to read, with what was read of it before.
struct LogFile {
    std::filesystem::path path;
    std::string key;  // the path as text
    Seen seen;
};

// SipHash-1-3 with both keys 0 over the number of texts (unsigned 64-bit
// little-endian), then each text's bytes and a 0xFF byte, shifted right by
// 11 bits. Ids are stored in burn.json, so this must never change.
[[nodiscard]] std::uint64_t row_id(std::initializer_list<std::string_view> texts);

// Unix seconds of an RFC 3339 date and time with its offset; the separator
// may be 'T', 't' or a space, and a fraction of a second is dropped (towards
// the past). None for any other text.
[[nodiscard]] std::optional<std::int64_t> parse_log_time(std::string_view text);

// Appends the regular files named *.jsonl under `folder`, entering folders
// (never links) while `depth` is above 0. Folders that cannot be listed add
// nothing.
void find_jsonl_files(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& list);

// The files of `found` modified after `cutoff` whose length is not the
// cached `to`, each with a copy of its cached Seen (an empty one when new).
[[nodiscard]] std::vector<LogFile> pending_log_files(const std::vector<std::filesystem::path>& found,
                                                     std::int64_t cutoff, const SeenMap& cache);

// The folders whose logs belong to the plan `kind` ("claude", "codex", any
// other kind being Gemini's agent tool) under `home`.
[[nodiscard]] std::vector<std::filesystem::path> usage_log_roots(std::string_view kind,
                                                                 const std::filesystem::path& home);

// The resets of a weekly limit in `readings` (sorted here by t, stably), as
// {"at", "used", "early"} objects in the order found.
[[nodiscard]] json::array weekly_resets(std::vector<LimitMark> readings);

// The report of the cache entries under `roots`: their rows of the seven
// days before `now`, each id counted once, summed per hour; and the resets
// in `kept` together with the entries' own readings.
[[nodiscard]] BurnReport burn_report(const SeenMap& cache, const std::vector<std::filesystem::path>& roots,
                                     std::int64_t now, std::vector<LimitMark> kept);

// The scan of one plan's logs under the home folder (USERPROFILE, else
// HOME). `burn_path` is burn.json, read by the first scan and rewritten by
// every scan; `kept` are the plan's readings of its weekly limit. Never fails:
// what cannot be read is left out.
[[nodiscard]] BurnReport scan_agent_usage(BurnCache& cache, std::string_view kind,
                                          const std::filesystem::path& burn_path, std::vector<LimitMark> kept);

// burn.json: one {"to", "total", "rows", "marks", "head"} object per path.
// Any fault in the text makes the whole file count as empty (none).
[[nodiscard]] std::optional<SeenMap> parse_burn_file(std::string_view text);
[[nodiscard]] std::string burn_file_text(const SeenMap& files);

// True when `mark` repeats the last of `marks`: the same used, and a reset
// less than kSameReadingSeconds from it.
[[nodiscard]] bool repeats_last_mark(const std::vector<LimitMark>& marks, const LimitMark& mark);

inline constexpr std::int64_t kRowCutoffSeconds = 691'200;  // eight days
inline constexpr std::int64_t kCountedSeconds = 604'800;    // seven days
inline constexpr std::int64_t kSameReadingSeconds = 61;
inline constexpr std::size_t kHeadBytes = 4096;
inline constexpr int kScanWorkers = 3;

}  // namespace qv
