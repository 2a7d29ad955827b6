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
#include <unordered_map>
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

// One of the last rows of a Claude transcript as the file itself has it: a
// later line of the same message changes this row instead of adding one.
struct TailRow {
    std::uint64_t id = 0;
    std::int64_t t = 0;
    std::uint64_t out = 0;
    bool counted = false;  // the book counts this file's copy of the answer

    bool operator==(const TailRow&) const = default;
};

// Where the reading of one log file stands.
struct Seen {
    std::uint64_t to = 0;     // just past the last complete line read
    std::uint64_t total = 0;  // Codex only: the last cumulative total_tokens
    std::vector<LimitMark> marks;  // the newest kMarksPerLog readings
    // A hash of the file's first min(to, kHeadBytes) bytes: a file replaced
    // by a longer one is told apart by it and read again from its start.
    std::uint64_t head = 0;
    std::vector<TailRow> tail;  // Claude only: the file's last kClaudeRepeatRows rows

    bool operator==(const Seen&) const = default;
};

// The sums of an hour's answers; `hour` is its first second.
struct HourSums {
    std::int64_t hour = 0;
    std::uint64_t fresh = 0;
    std::uint64_t out = 0;
    std::uint64_t again = 0;

    bool operator==(const HourSums&) const = default;
};

// What the scan keeps between scans: each log file's place, and every answer
// of the last eight days once, however many logs hold it. Only the hours of
// the "Last 7 days" and the ids that keep an answer from being counted twice
// need it, so nothing grows with the logs' size: past `row_cap` answers the
// oldest are kept only as hour sums of their log, and a copy of one of them
// found later in another log is counted again.
class BurnBook {
public:
    struct Log {
        Seen seen;
        std::map<std::int64_t, HourSums> folded;  // by hour
        bool folded_shared = false;  // a folded answer was also in another log

        bool operator==(const Log&) const = default;
    };
    using Logs = std::map<std::string, Log>;
    using Entry = Logs::value_type;

    // An answer as the book counts it: the copy of the log first by path.
    struct Kept {
        std::int64_t t = 0;
        std::uint64_t fresh = 0;
        std::uint64_t out = 0;
        std::uint64_t again = 0;
        Entry* owner = nullptr;
        bool shared = false;  // another log holds a copy too
    };
    enum class Offer { Counted, Held };

    explicit BurnBook(std::size_t row_cap = kKeptRowsDefault) : m_row_cap(row_cap) {}
    BurnBook(const BurnBook&) = delete;
    BurnBook& operator=(const BurnBook&) = delete;
    BurnBook(BurnBook&&) = default;
    BurnBook& operator=(BurnBook&&) = default;

    // The log's entry, made empty when it has none; an entry stays where it
    // is until it is removed, so `Entry&` may be kept meanwhile.
    Entry& entry(const std::string& key);
    [[nodiscard]] const Logs& logs() const { return m_logs; }
    [[nodiscard]] const std::unordered_map<std::uint64_t, Kept>& rows() const { return m_rows; }

    // A row the log holds. Counted: the book now counts the log's copy (the
    // id is new, or the log comes before the one counted so far); Held: the
    // book counts another copy, or an earlier row of the same log.
    Offer offer(Entry& log, const UsageRow& row);
    // The log's copy of row.id changed; it matters when the book counts it.
    void update(const Entry& log, const UsageRow& row);
    // Adds hour sums the log holds (from burn.json).
    void add_folded(Entry& log, const HourSums& sums, bool shared);
    // Marks a kept answer as found in more than one log (from burn.json).
    void mark_shared(std::uint64_t id);

    // Forgets what the log counts. False when any of it was in another log
    // too: that log's copy would have to count now, and only reading the
    // logs again finds it.
    [[nodiscard]] bool forget(Entry& log);
    // Removes the entry and what it counts; false as for forget.
    [[nodiscard]] bool remove(const std::string& key);
    // Drops the answers, and the hour sums, older than `cutoff`; true when
    // there were any.
    bool prune(std::int64_t cutoff);
    void clear();

    [[nodiscard]] std::size_t row_cap() const { return m_row_cap; }

    bool operator==(const BurnBook& other) const;

    // Enough for eight days of heavy use; about 3 MB in memory and on disk.
    static constexpr std::size_t kKeptRowsDefault = 50'000;

private:
    void fold_oldest();

    Logs m_logs;
    std::unordered_map<std::uint64_t, Kept> m_rows;
    std::size_t m_row_cap;
};

// The scan's cache in `App`; not loaded until the first scan. Its lock is
// held for a whole scan, so scans never overlap.
struct BurnCache {
    std::mutex lock;
    std::optional<BurnBook> files;
    // burn.json holds `files` as they are: a scan that changed nothing need
    // not write the same bytes again.
    bool saved = false;
    // The answers the book keeps one by one; tests make it small.
    std::size_t row_cap = BurnBook::kKeptRowsDefault;
};

// {"now", "hours": [[t, fresh, out, again], ...], "resets": [{"at", "used", "early"}, ...]}
using BurnReport = json::object;

// A log file to read, with what was read of it before.
struct LogFile {
    std::filesystem::path path;
    std::string key;  // the path as text
    Seen seen;
    // The folder the log was found in, taken as it stands: the way from it
    // to the log follows no link. Empty: the log's own folder.
    std::filesystem::path root = {};
};

// The first second of the hour that holds `t`, also before 1970.
[[nodiscard]] std::int64_t hour_start(std::int64_t t);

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

// The files of `found` (each with the folder it was found in) modified after
// `cutoff` whose length is not the cached `to`, each with a copy of its
// cached Seen (an empty one when new).
struct FoundLog {
    std::filesystem::path path;
    std::filesystem::path root;
};
[[nodiscard]] std::vector<LogFile> pending_log_files(const std::vector<FoundLog>& found, std::int64_t cutoff,
                                                     const BurnBook& book);

// The folders whose logs belong to the plan `kind` ("claude", "codex", any
// other kind being Gemini's agent tool) under `home`.
[[nodiscard]] std::vector<std::filesystem::path> usage_log_roots(std::string_view kind,
                                                                 const std::filesystem::path& home);

// The resets of a weekly limit in `readings` (sorted here by t, stably), as
// {"at", "used", "early"} objects in the order found.
[[nodiscard]] json::array weekly_resets(std::vector<LimitMark> readings);

// The report of the book's logs under `roots`: the answers they count of
// the seven days before `now`, summed per hour (an hour kept only as sums
// counts whole once any of it is in those days); and the resets in `kept`
// together with the logs' own readings.
[[nodiscard]] BurnReport burn_report(const BurnBook& book, const std::vector<std::filesystem::path>& roots,
                                     std::int64_t now, std::vector<LimitMark> kept);

// The scan of one plan's logs under the home folder (USERPROFILE, else
// HOME). `burn_path` is burn.json, read by the first scan and rewritten by
// every scan; `kept` are the plan's readings of its weekly limit. Never fails:
// what cannot be read is left out.
[[nodiscard]] BurnReport scan_agent_usage(BurnCache& cache, std::string_view kind,
                                          const std::filesystem::path& burn_path, std::vector<LimitMark> kept);

// burn.json: one {"to", "total", "rows", "marks", "head", "tail", "shared",
// "folded"} object per path, "rows" holding the answers the log counts and
// "shared" those of their ids that another log holds too. A file of an
// earlier version, whose "rows" hold every row of the log and which has no
// "tail", reads as the same book. Any fault in the text makes the whole file
// count as empty (none).
[[nodiscard]] std::optional<BurnBook> parse_burn_file(std::string_view text,
                                                      std::size_t row_cap = BurnBook::kKeptRowsDefault);
[[nodiscard]] std::string burn_file_text(const BurnBook& book);

// True when `mark` repeats the last of `marks`: the same used, and a reset
// less than kSameReadingSeconds from it.
[[nodiscard]] bool repeats_last_mark(const std::vector<LimitMark>& marks, const LimitMark& mark);

inline constexpr std::int64_t kRowCutoffSeconds = 691'200;  // eight days
inline constexpr std::size_t kClaudeRepeatRows = 40;
inline constexpr std::size_t kMarksPerLog = 2'000;
// A longer burn.json is not read (the logs are read again): an earlier
// version wrote one row per line of the logs.
inline constexpr std::size_t kBurnFileLimit = 16 * 1024 * 1024;
inline constexpr std::int64_t kCountedSeconds = 604'800;    // seven days
inline constexpr std::int64_t kSameReadingSeconds = 61;
inline constexpr std::size_t kHeadBytes = 4096;
inline constexpr int kScanWorkers = 3;

}  // namespace qv
