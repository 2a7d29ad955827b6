// The scan's book against what the scan counted when it kept every row of
// every log, and its size however large and many the logs are.
#include "library/burn.h"
#include "library/usage_log.h"

#include "support/usage_logs.h"
#include "util/hash.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <unordered_set>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::agent_tool_line;
using testing::claude_line;
using testing::codex_line;
using testing::LogHome;

using testing::at_seconds;
using testing::kBase;
using testing::kDay;
using testing::kHour;
using testing::minute;

// Checks the usage scan against a plain recount that reads the logs from their start and keeps
// their rows in memory. The recount walks the logs in path order and lets the first row of an id
// within the counted days win; the scan must report the same hours and resets after each change to
// the logs or burn.json. The cache carries the book between scans, and burn.json carries it to a
// new cache. The other tests add up their hour sums while writing the logs, then bound the book's
// rows and the size of burn.json.
std::vector<FoundLog> found_logs(std::string_view kind, const fs::path& home) {
    std::vector<FoundLog> found;
    for (const auto& root : usage_log_roots(kind, home)) {
        std::vector<fs::path> files;
        if (kind == "gemini") {
            std::error_code ec;
            // The transcript's path is built for each entry of the root without a check that the
            // file exists. A root that cannot be opened sets ec and ends the loop before its first
            // pass.
            for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
                files.push_back(it->path() / ".system_generated/logs/transcript_full.jsonl");
        } else {
            find_jsonl_files(root, 8, files);
        }
        for (auto& file : files) found.push_back({file, root});
    }
    return found;
}

// Each log read whole on its own, by path.
struct EveryRow {
    std::map<std::string, UsageFileRead> logs;
};

// The empty book holds nothing from an earlier scan, so the choice of files cannot depend on one.
// The map sorts by file key, which every_row_report relies on to find the first copy of an answer.
// A log for which read_usage_file gives no result is left out.
EveryRow every_row(std::string_view kind, const fs::path& home) {
    const std::int64_t cutoff = unix_seconds_now() - kRowCutoffSeconds;
    EveryRow all;
    BurnBook none;
    for (const auto& file : pending_log_files(found_logs(kind, home), cutoff, none))
        if (auto read = read_usage_file(file, kind, cutoff)) all.logs.insert_or_assign(file.key, std::move(*read));
    return all;
}

// The report as the scan made it when it kept every row: the logs in path
// order, each id counted at the first of its rows within the seven days.
json::object every_row_report(std::string_view kind, const fs::path& home, std::vector<LimitMark> kept = {}) {
    const std::int64_t from = unix_seconds_now() - kCountedSeconds;
    std::unordered_set<std::uint64_t> counted;
    std::map<std::int64_t, std::array<std::uint64_t, 3>> hours;
    for (const auto& [key, log] : every_row(kind, home).logs) {
        // Marks are taken with no time limit of their own, unlike the rows below. The list is this
        // function's own copy, so the caller's stays as it was.
        kept.insert(kept.end(), log.seen.marks.begin(), log.seen.marks.end());
        for (const auto& row : log.rows) {
            // The age test has to come first: an old row then leaves its id free, and a later copy
            // within the window still counts. Swapped, the old row would claim the id and both
            // would be lost. A row exactly at the limit counts.
            if (row.t < from || !counted.insert(row.id).second) continue;
            // An hour seen for the first time starts with three zeros, since the map
            // value-initialises the array.
            auto& sums = hours[hour_start(row.t)];
            sums[0] += row.fresh;
            sums[1] += row.out;
            sums[2] += row.again;
        }
    }
    json::array listed;
    for (const auto& [hour, sums] : hours) listed.push_back(json::array{hour, sums[0], sums[1], sums[2]});
    return json::object{{"hours", std::move(listed)}, {"resets", weekly_resets(std::move(kept))}};
}

// burn.json as the earlier version wrote it: every row of every log.
std::string earlier_burn_file(const fs::path& home) {
    json::object file;
    for (const char* kind : {"claude", "codex", "gemini"}) {
        // The logs of all three kinds go side by side into one object, as the three scans share
        // one burn.json.
        for (const auto& [key, log] : every_row(kind, home).logs) {
            json::array rows, marks;
            for (const auto& r : log.rows) rows.push_back(json::array{r.id, r.t, r.fresh, r.out, r.again});
            for (const auto& m : log.seen.marks) marks.push_back(json::array{m.t, m.used, m.resets_at});
            file[key] = json::object{{"to", log.seen.to}, {"total", log.seen.total}, {"rows", std::move(rows)},
                                     {"marks", std::move(marks)}, {"head", log.seen.head}};
        }
    }
    return write_json(file);
}

const std::string kA = ".claude/projects/p1/a.jsonl";
const std::string kB = ".claude/projects/p2/b.jsonl";  // a chat continued from a
const std::string kC = ".claude/projects/p0/c.jsonl";  // first by path
const std::string kCodex = ".codex/sessions/2027/01/15/rollout-x.jsonl";
const std::string kArchived = ".codex/archived_sessions/rollout-x.jsonl";
const std::string kTool1 = ".gemini/antigravity-cli/brain/b1/.system_generated/logs/transcript_full.jsonl";
const std::string kTool2 = ".gemini/antigravity-cli/brain/b2/.system_generated/logs/transcript_full.jsonl";

// Fresh is input plus cache creation, so answer(22, 7000, 61) should count as fresh 23, out 7000
// and again 3.
std::string answer(int i, std::uint64_t out, int at_minute) {
    return claude_line("m" + std::to_string(i), minute(at_minute),
                       {.input = static_cast<std::uint64_t>(i), .output = out, .cache_read = 3, .cache_creation = 1});
}

void first_logs(const LogHome& home, const fs::path&) {
    std::string a = answer(1, 10, 0) + answer(1, 50, 1) + answer(1, 50, 2);
    for (int i = 2; i <= 45; ++i) a += answer(i, static_cast<std::uint64_t>(i), i + 1);
    a += answer(2, 99, 50);  // again after more than 40 rows: a second row
    // This answer lies two hours outside the seven days, so it must not show up in the hours.
    a += claude_line("m_old", at_seconds(unix_seconds_now() - 7 * kDay - 2 * kHour), {.output = 7});
    home.write(kA, a);
    // These are copies of answers in a; m3 to m9 have the same counts and minutes there. Only m60
    // to m64, at minutes 180 to 184, are b's own.
    std::string b = answer(1, 50, 1);
    for (int i = 3; i <= 9; ++i) b += answer(i, static_cast<std::uint64_t>(i), i + 1);
    for (int i = 60; i <= 64; ++i) b += answer(i, 1, 120 + i);
    home.write(kB, b);
    std::string c;
    // c sorts before a, so its copies win: m20 counts with output 1020, not with the 20 that a
    // holds.
    for (int i = 20; i <= 25; ++i) c += answer(i, 1000 + static_cast<std::uint64_t>(i), i + 1);
    home.write(kC, c);

    // The running total repeats at 100, rises to 160 on a line with more cached than input, then
    // falls back to 90, so the two counts have to agree on all three movements.
    const std::string codex = codex_line(minute(0), 100, {.input = 50, .cached = 20, .output = 30},
                                         testing::CodexWeek{50, kBase + 600}) +
                              codex_line(minute(1), 100, {.input = 9, .output = 9}) +
                              codex_line(minute(2), 160, {.input = 40, .cached = 50, .output = 20},
                                         testing::CodexWeek{3, kBase + 700'000}) +
                              codex_line(minute(3), 90, {.input = 7, .output = 2});
    home.write(kCodex, codex);
    home.write(kArchived, codex);
    // Step 1 is written twice here, and the second transcript has a step 1 of its own with other
    // counts.
    home.write(kTool1, agent_tool_line(minute(0), 1, 100, 30, 7) + agent_tool_line(minute(1), 1, 100, 30, 7) +
                           agent_tool_line(minute(2), 2, 10, 0, 1));
    home.write(kTool2, agent_tool_line(minute(5), 1, 5, 0, 5));
}

TEST(BurnBook, the_scan_counts_as_it_did_when_it_kept_every_row) {
    struct Step {
        std::string name;
        std::function<void(const LogHome&, const fs::path& burn)> change;
        bool restart = false;  // a new cache, read from burn.json
    };
    // The steps build on each other: logs, burn.json and, without a restart, the cache stay as the
    // step before left them, so their order matters.
    const std::vector<Step> steps = {
        {"logs that hold copies of each other's answers, some with other counts", first_logs},
        {"a message updated in its place, and one whose first log by path counts another copy",
         [](auto& h, auto&) {
             // m22 also stands in c, which comes first by path, so its 1022 still counts and the
             // 7000 does not. Once the next step removes c, the count has to come from a.
             h.append(kA, answer(45, 500, 60) + answer(22, 7000, 61));
             h.append(kCodex, codex_line(minute(70), 200, {.input = 1, .output = 1}));
             h.append(kTool2, agent_tool_line(minute(71), 2, 5, 1, 5));
         }},
        {"the first log by path is gone, so the copies of the others count",
         [](auto& h, auto&) { fs::remove(h / kC); }},
        {"a restart from burn.json, then more lines",
         [](auto& h, auto&) { h.append(kB, answer(1, 60, 90) + answer(70, 3, 91)); },
         true},
        {"burn.json of the earlier version, with every row, and nothing new",
         [](auto& h, auto& burn) { std::ofstream(burn, std::ios::trunc) << earlier_burn_file(h.path()); }, true},
        {"burn.json of the earlier version, then more lines",
         [](auto& h, auto& burn) {
             // The file has to be written before the appends. Written after them, it would already
             // contain the new rows, and the scan would have nothing left to add to the old book.
             std::ofstream(burn, std::ios::trunc) << earlier_burn_file(h.path());
             h.append(kA, answer(44, 900, 95) + answer(80, 8, 96));
             h.append(kArchived, codex_line(minute(97), 300, {.input = 2, .output = 2}));
         },
         true},
    };
    LogHome home;
    testing::TempDir data;
    const fs::path burn = data / "burn.json";
    auto cache = std::make_unique<BurnCache>();
    // A reading from three days before kBase, handed to both sides, so the resets also draw on
    // marks that are in no log.
    const std::vector<LimitMark> kept = {{kBase - 3 * kDay, 70, kBase - 3 * kDay + 100}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The new cache has no book yet, so the scan below starts from burn.json, including what
        // step.change may write there first.
        if (step.restart) cache = std::make_unique<BurnCache>();
        step.change(home, burn);
        for (const char* kind : {"claude", "codex", "gemini"}) {
            SCOPED_TRACE(kind);
            const auto expected = every_row_report(kind, home.path(), kept);
            // Two empty reports would agree as well, so each kind must have something to count.
            ASSERT_FALSE(expected.at("hours").as_array().empty());
            BurnReport report = scan_agent_usage(*cache, kind, burn, kept);
            EXPECT_EQ(write_json(report.at("hours")), write_json(expected.at("hours")));
            EXPECT_EQ(write_json(report.at("resets")), write_json(expected.at("resets")));
        }
        auto saved = parse_burn_file(testing::read_text(burn));
        ASSERT_TRUE(saved);
        EXPECT_TRUE(*saved == *cache->files) << "burn.json holds the book after every scan";
    }
}

// Writes the sums in the layout of the report's hours, [hour, fresh, out, again] by rising hour,
// so the two can be compared as text.
std::string hours_of(const std::map<std::int64_t, std::array<std::uint64_t, 3>>& hours) {
    json::array listed;
    for (const auto& [hour, sums] : hours) listed.push_back(json::array{hour, sums[0], sums[1], sums[2]});
    return write_json(listed);
}

TEST(BurnBook, many_names_of_one_big_log_keep_the_book_and_burn_json_to_its_answers) {
    LogHome home;
    testing::TempDir data;
    constexpr int kAnswers = 2000;
    constexpr int kNames = 300;
    std::string log;
    std::map<std::int64_t, std::array<std::uint64_t, 3>> hours;
    for (int i = 0; i < kAnswers; ++i) {
        const int at = i % 600;
        const auto out = static_cast<std::uint64_t>(1 + i % 7);
        log += claude_line("msg_" + std::to_string(i), minute(at), {.input = 2, .output = out, .cache_read = 5});
        // The key matches the report's only because kBase is the start of an hour. For i = 725, at
        // is 125, the division gives 2, and the answer belongs to the hour at kBase + 2 * kHour.
        auto& sums = hours[kBase + at / 60 * kHour];
        sums[0] += 2;
        sums[1] += out;
        sums[2] += 5;
    }
    const fs::path first = home.write(".claude/projects/p0/s0.jsonl", log);
    // Hard links: every name a log of the same answers, at no cost of disk.
    for (int i = 1; i < kNames; ++i) {
        // The number in the file name keeps the names apart within the ten folders. The loop
        // starts at 1 because p0/s0 is the file written above.
        const fs::path name = home / (".claude/projects/p" + std::to_string(i % 10) + "/s" + std::to_string(i) + ".jsonl");
        fs::create_directories(name.parent_path());
        fs::create_hard_link(first, name);
    }
    const fs::path burn = data / "burn.json";
    BurnCache cache;
    BurnReport report = scan_agent_usage(cache, "claude", burn, {});
    EXPECT_EQ(write_json(report.at("hours")), hours_of(hours));
    ASSERT_TRUE(cache.files);
    // All 300 names are known as logs, yet the 2000 answers they share are held once, not once for
    // each name.
    EXPECT_EQ(cache.files->logs().size(), static_cast<std::size_t>(kNames));
    EXPECT_EQ(cache.files->rows().size(), static_cast<std::size_t>(kAnswers));
    // Every row of every name would be 600,000 rows, about 30 MB.
    EXPECT_LT(fs::file_size(burn), 1'000'000U);

    // A new cache has only burn.json to start from and must still reach the same sums.
    BurnCache restarted;
    EXPECT_EQ(write_json(scan_agent_usage(restarted, "claude", burn, {}).at("hours")), hours_of(hours));
}

TEST(BurnBook, past_its_cap_the_oldest_answers_are_kept_as_their_logs_hour_sums) {
    LogHome home;
    testing::TempDir data;
    constexpr std::size_t kCap = 100;
    std::string log;
    std::map<std::int64_t, std::array<std::uint64_t, 3>> hours;
    // Adding 1, 10 and 100 makes a mixed-up column show. In the first batch hour 0 takes i = 0 to
    // 59 and 600 to 659, which gives 120, 1200 and 12000.
    const auto add = [&](int i, int at) {
        log += claude_line("msg_" + std::to_string(i), minute(at), {.input = 1, .output = 10, .cache_read = 100});
        auto& sums = hours[kBase + at / 60 * kHour];
        sums[0] += 1;
        sums[1] += 10;
        sums[2] += 100;
    };
    for (int i = 0; i < 1000; ++i) add(i, i % 600);
    home.write(".claude/projects/p/s.jsonl", log);
    const fs::path burn = data / "burn.json";
    BurnCache cache;
    // Set before the first scan, so 1000 answers meet a cap of 100 and at least 900 of them cannot
    // stay as rows.
    cache.row_cap = kCap;
    EXPECT_EQ(write_json(scan_agent_usage(cache, "claude", burn, {}).at("hours")), hours_of(hours));
    EXPECT_LE(cache.files->rows().size(), kCap);
    // The home holds a single log, so begin() is that log. The equal hours above do not show by
    // themselves that anything was folded; this does.
    EXPECT_FALSE(cache.files->logs().begin()->second.folded.empty());

    // Only the new lines may be appended, so log is emptied, while hours runs on because the
    // report still covers the folded answers. The 500 new ones all fall in hour 10 and add 500,
    // 5000 and 50000.
    log.clear();
    for (int i = 1000; i < 1500; ++i) add(i, 600 + i % 60);
    home.append(".claude/projects/p/s.jsonl", log);
    EXPECT_EQ(write_json(scan_agent_usage(cache, "claude", burn, {}).at("hours")), hours_of(hours));
    EXPECT_LE(cache.files->rows().size(), kCap);
    EXPECT_LT(fs::file_size(burn), 20'000U);

    BurnCache restarted;
    // The cap is a field of the cache, so the new one needs it set again before it scans.
    restarted.row_cap = kCap;
    EXPECT_EQ(write_json(scan_agent_usage(restarted, "claude", burn, {}).at("hours")), hours_of(hours));
}

}  // namespace
}  // namespace qv
