#include "library/burn.h"

#include "core/store.h"
#include "library/usage_log.h"
#include "util/hash.h"
#include "util/text.h"
#include "util/time.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kHourSeconds = 3600;
// A reading whose reset moved by more than this belongs to another window.
constexpr std::int64_t kWindowSlackSeconds = 3600;
// A window used less than this never counts as reset.
constexpr double kResetMinUsed = 2;
// An early first reading counts as a reset only this far below the old high.
constexpr double kEarlyDropPoints = 1;
constexpr int kClaudeDepth = 8;
constexpr int kCodexDepth = 5;
constexpr std::string_view kAgentToolTranscript = ".system_generated/logs/transcript_full.jsonl";

// a > b + slack, without overflow.
bool more_than_after(std::int64_t a, std::int64_t b, std::int64_t slack) {
    return a > b && static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b) > static_cast<std::uint64_t>(slack);
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// USERPROFILE, which start-up sets from HOME, else HOME; none when neither names a folder.
std::optional<fs::path> home_folder() {
    for (const char* name : {"USERPROFILE", "HOME"})
        if (const char* value = std::getenv(name); value && *value) return fs::path(value);
    return std::nullopt;
}

// Later than `cutoff` seconds, to the nanosecond.
bool modified_after(const struct stat& info, std::int64_t cutoff) {
    return info.st_mtim.tv_sec > cutoff || (info.st_mtim.tv_sec == cutoff && info.st_mtim.tv_nsec > 0);
}

std::vector<FoundLog> collect_log_files(std::string_view kind, const std::vector<fs::path>& roots) {
    std::vector<FoundLog> found;
    for (const auto& root : roots) {
        std::vector<fs::path> files;
        if (kind == "claude" || kind == "codex") {
            find_jsonl_files(root, kind == "claude" ? kClaudeDepth : kCodexDepth, files);
        } else {
            std::error_code ec;
            for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
                files.push_back(it->path() / kAgentToolTranscript);
        }
        for (auto& file : files) found.push_back(FoundLog{.path = std::move(file), .root = root});
    }
    return found;
}

// burn.json as the last scan left it; an empty book when it is missing,
// damaged or too long to be one this version wrote.
BurnBook load_burn_file(const fs::path& path, std::size_t row_cap) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > kBurnFileLimit)
        return BurnBook(row_cap);
    auto text = read_file_string(path);
    if (!text || !*text || (*text)->size() > kBurnFileLimit) return BurnBook(row_cap);
    auto book = parse_burn_file(**text, row_cap);
    return book ? std::move(*book) : BurnBook(row_cap);
}

// A worker's failure is a bug: the others take no more files, and it goes
// up to the scan's task once all have ended, rather than end the program.
void run_workers(UsageLogWork& work) {
    std::mutex failed_lock;
    std::exception_ptr failed;
    auto worker = [&] {
        try {
            read_usage_log(work);
        } catch (...) {
            work.next = work.files.size();
            std::lock_guard guard(failed_lock);
            if (!failed) failed = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> workers;
        try {
            for (int i = 0; i < kScanWorkers; ++i) workers.emplace_back(worker);
        } catch (const std::system_error&) {
            // Fewer threads only make the scan slower.
        }
        if (workers.empty()) worker();
    }
    if (failed) std::rethrow_exception(failed);
}

}  // namespace

std::uint64_t row_id(std::initializer_list<std::string_view> texts) {
    std::string bytes;
    std::uint64_t count = texts.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(count >> (8 * i)));
    for (std::string_view text : texts) {
        bytes.append(text);
        bytes.push_back('\xFF');
    }
    return siphash13(bytes) >> 11;
}

std::optional<std::int64_t> parse_log_time(std::string_view text) {
    auto time = parse_rfc3339(text);
    if (!time) return std::nullopt;
    return std::chrono::floor<std::chrono::seconds>(time->time_since_epoch()).count();
}

void find_jsonl_files(const fs::path& folder, int depth, std::vector<fs::path>& list) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const fs::file_status status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (fs::is_directory(status)) {
            if (depth > 0) find_jsonl_files(it->path(), depth - 1, list);
        } else if (fs::is_regular_file(status) && it->path().extension() == ".jsonl") {
            list.push_back(it->path());
        }
    }
}

std::vector<LogFile> pending_log_files(const std::vector<FoundLog>& found, std::int64_t cutoff, const BurnBook& book) {
    std::vector<LogFile> pending;
    for (const auto& log : found) {
        struct stat info {};
        // Only regular files: a link, a pipe or a device in a log's place is no log.
        if (::lstat(log.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !modified_after(info, cutoff)) continue;
        std::string key = lossy_utf8(log.path.string());
        auto cached = book.logs().find(key);
        Seen seen = cached != book.logs().end() ? cached->second.seen : Seen{};
        if (static_cast<std::uint64_t>(info.st_size) == seen.to) continue;
        pending.push_back(LogFile{.path = log.path, .key = std::move(key), .seen = std::move(seen), .root = log.root});
    }
    return pending;
}

std::vector<fs::path> usage_log_roots(std::string_view kind, const fs::path& home) {
    if (kind == "claude") return {home / ".claude/projects"};
    if (kind == "codex") return {home / ".codex/sessions", home / ".codex/archived_sessions"};
    return {home / ".gemini/antigravity-cli/brain"};
}

bool repeats_last_mark(const std::vector<LimitMark>& marks, const LimitMark& mark) {
    if (marks.empty() || marks.back().used != mark.used) return false;
    const std::int64_t a = marks.back().resets_at;
    const std::int64_t b = mark.resets_at;
    return !more_than_after(a, b, kSameReadingSeconds - 1) && !more_than_after(b, a, kSameReadingSeconds - 1);
}

json::array weekly_resets(std::vector<LimitMark> readings) {
    std::stable_sort(readings.begin(), readings.end(),
                     [](const LimitMark& a, const LimitMark& b) { return a.t < b.t; });
    json::array resets;
    if (readings.size() < 2) return resets;
    std::int64_t announced = readings.front().resets_at;
    double high = readings.front().used;
    for (std::size_t i = 1; i < readings.size(); ++i) {
        const LimitMark& m = readings[i];
        if (more_than_after(m.resets_at, announced, kWindowSlackSeconds)) {
            // A new window: the old one counts when it was used at all, and a
            // first reading long before the announced end only when it fell.
            const bool early = more_than_after(announced, m.t, kWindowSlackSeconds);
            if (high >= kResetMinUsed && (!early || m.used < high - kEarlyDropPoints))
                resets.push_back(json::object{{"at", early ? m.t : announced},
                                              {"used", std::isfinite(high) ? json::value(high) : json::value(nullptr)},
                                              {"early", early}});
            announced = m.resets_at;
            high = m.used;
        } else if (!more_than_after(announced, m.resets_at, kWindowSlackSeconds)) {
            announced = m.resets_at;
            high = std::fmax(high, m.used);
        }
    }
    return resets;
}

BurnReport burn_report(const BurnBook& book, const std::vector<fs::path>& roots, std::int64_t now,
                       std::vector<LimitMark> kept) {
    // An entry belongs to the plan whose log folder holds it; a word in a
    // project's or the home folder's name says nothing.
    std::vector<std::string> prefixes;
    for (const auto& root : roots) prefixes.push_back(lossy_utf8(root.string()) + "/");
    const auto belongs = [&](const std::string& key) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const std::string& prefix) { return key.starts_with(prefix); });
    };

    std::vector<LimitMark> readings = std::move(kept);
    std::map<std::int64_t, std::array<std::uint64_t, 3>> hours;
    const auto add = [&](std::int64_t hour, std::uint64_t fresh, std::uint64_t out, std::uint64_t again) {
        auto& sums = hours[hour];
        sums[0] = plus(sums[0], fresh);
        sums[1] = plus(sums[1], out);
        sums[2] = plus(sums[2], again);
    };
    const std::int64_t from = now - kCountedSeconds;
    std::unordered_set<const BurnBook::Entry*> plan;
    for (const auto& entry : book.logs()) {
        if (!belongs(entry.first)) continue;
        plan.insert(&entry);
        readings.insert(readings.end(), entry.second.seen.marks.begin(), entry.second.seen.marks.end());
        for (const auto& [hour, sums] : entry.second.folded)
            if (hour > from - kHourSeconds) add(hour, sums.fresh, sums.out, sums.again);
    }
    for (const auto& [id, row] : book.rows())
        if (row.t >= from && plan.contains(row.owner)) add(hour_start(row.t), row.fresh, row.out, row.again);
    json::array listed;
    for (const auto& [hour, sums] : hours) listed.push_back(json::array{hour, sums[0], sums[1], sums[2]});
    return BurnReport{{"now", now}, {"hours", std::move(listed)}, {"resets", weekly_resets(std::move(readings))}};
}

BurnReport scan_agent_usage(BurnCache& cache, std::string_view kind, const fs::path& burn_path,
                            std::vector<LimitMark> kept) {
    std::lock_guard guard(cache.lock);
    if (!cache.files) cache.files = load_burn_file(burn_path, cache.row_cap);
    BurnBook& book = *cache.files;
    const std::int64_t now = unix_seconds_now();
    const std::int64_t cutoff = now - kRowCutoffSeconds;

    const auto home = home_folder();
    const std::vector<fs::path> roots = home ? usage_log_roots(kind, *home) : std::vector<fs::path>{};
    const std::vector<FoundLog> found = collect_log_files(kind, roots);
    bool changed = false;
    for (int pass = 0; pass < 2; ++pass) {
        UsageLogWork work;
        work.files = pending_log_files(found, cutoff, book);
        work.kind = std::string(kind);
        work.cutoff = cutoff;
        work.book = &book;
        std::vector<std::string> made;
        for (const auto& file : work.files) {
            if (!book.logs().contains(file.key)) made.push_back(file.key);
            work.entries.push_back(&book.entry(file.key));
        }
        run_workers(work);
        std::unordered_set<std::string> read;
        for (auto& [key, seen] : work.results) {
            book.entry(key).second.seen = std::move(seen);
            read.insert(key);
        }
        changed = changed || !work.results.empty() || work.forgot;
        bool whole = !work.start_over;
        // An entry made for a log that could not be read holds nothing.
        for (const auto& key : made)
            if (!read.contains(key)) whole = book.remove(key) && whole;
        changed = book.prune(cutoff) || changed;
        std::vector<std::string> gone;
        for (const auto& [key, log] : book.logs()) {
            struct stat info {};
            if (::stat(key.c_str(), &info) != 0 || !modified_after(info, cutoff)) gone.push_back(key);
        }
        for (const auto& key : gone) whole = book.remove(key) && whole;
        changed = changed || !gone.empty();
        if (whole || pass > 0) break;
        // What went held an answer that another log holds too, and that log's
        // copy counts now: only reading every log again finds it.
        book.clear();
        changed = true;
    }
    if (changed) cache.saved = false;
    // A failed write only means the next start reads the logs again.
    if (!cache.saved) cache.saved = write_file_atomically(burn_path, burn_file_text(book)).has_value();
    return burn_report(book, roots, now, std::move(kept));
}

}  // namespace qv
