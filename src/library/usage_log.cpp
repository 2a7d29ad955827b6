#include "library/usage_log.h"

#include "core/user_files.h"
#include "library/line_reader.h"
#include "util/hash.h"
#include "util/json_member.h"
#include "util/json_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr std::size_t kCodexMarkerBytes = 300;
constexpr std::int64_t kWeekMinutes = 10'080;
constexpr std::size_t kParseBlock = 65'536;

// Claude Code's transcript line, read as strictly as its writer's types.
struct ClaudeUse {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
};

struct ClaudeMessage {
    std::string id;
    ClaudeUse usage;
};

struct ClaudeLine {
    ClaudeMessage message;
    std::string timestamp;
};

}  // namespace

template <>
struct JsonRead<ClaudeUse> {
    static std::expected<ClaudeUse, std::string> read(const json::value& value) {
        return read_record<ClaudeUse>(value, "ClaudeUse", [](RecordReader& r, ClaudeUse& u) {
            r.field("input_tokens", u.input_tokens, Presence::Optional);
            r.field("output_tokens", u.output_tokens, Presence::Optional);
            r.field("cache_read_input_tokens", u.cache_read_input_tokens, Presence::Optional);
            r.field("cache_creation_input_tokens", u.cache_creation_input_tokens, Presence::Optional);
        });
    }
};

template <>
struct JsonRead<ClaudeMessage> {
    static std::expected<ClaudeMessage, std::string> read(const json::value& value) {
        return read_record<ClaudeMessage>(value, "ClaudeMessage", [](RecordReader& r, ClaudeMessage& m) {
            r.field("id", m.id, Presence::Required);
            r.field("usage", m.usage, Presence::Required);
        });
    }
};

template <>
struct JsonRead<ClaudeLine> {
    static std::expected<ClaudeLine, std::string> read(const json::value& value) {
        return read_record<ClaudeLine>(value, "ClaudeLine", [](RecordReader& r, ClaudeLine& l) {
            r.field("message", l.message, Presence::Required);
            r.field("timestamp", l.timestamp, Presence::Required);
        });
    }
};

namespace {

enum class LogKind { Claude, Codex, AgentTool };

LogKind log_kind(std::string_view kind) {
    if (kind == "claude") return LogKind::Claude;
    if (kind == "codex") return LogKind::Codex;
    return LogKind::AgentTool;
}


// A whole number of type T (no fraction, within T's range), or none.
template <class T>
std::optional<T> whole(const json::value* value) {
    if (!value) return std::nullopt;
    auto read = read_json<T>(*value);
    return read ? std::optional<T>(*read) : std::nullopt;
}

std::optional<std::uint64_t> natural(const json::value* value) {
    return whole<std::uint64_t>(value);
}

std::uint64_t count(const json::value* value) {
    return natural(value).value_or(0);
}

std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// glibc's memmem runs through long lines many times faster than a search
// that stops at every quote, and most lines are long and full of quotes.
bool contains(std::string_view line, std::string_view needle) {
    return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

// Where a log's rows go as they are read.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual BurnBook::Offer append(const UsageRow& row) = 0;
    // A later line changed the log's copy of row.id, which the book counts
    // when `counted`.
    virtual void update(const UsageRow& row, bool counted) = 0;
    // The log is read from its start again: what it held goes.
    virtual void restart() = 0;
};

// The scan's: every row goes to the shared book at once.
class BookSink final : public RowSink {
public:
    BookSink(UsageLogWork& work, BurnBook::Entry& entry) : m_work(work), m_entry(entry) {}

    BurnBook::Offer append(const UsageRow& row) override {
        std::lock_guard guard(m_work.book_lock);
        return m_work.book->offer(m_entry, row);
    }
    void update(const UsageRow& row, bool counted) override {
        if (!counted) return;
        std::lock_guard guard(m_work.book_lock);
        m_work.book->update(m_entry, row);
    }
    void restart() override {
        std::lock_guard guard(m_work.book_lock);
        m_work.forgot = true;
        if (!m_work.book->forget(m_entry)) m_work.start_over = true;
    }

private:
    UsageLogWork& m_work;
    BurnBook::Entry& m_entry;
};

// One file on its own: every row it gives, in its order.
class ListSink final : public RowSink {
public:
    BurnBook::Offer append(const UsageRow& row) override {
        rows.push_back(row);
        return BurnBook::Offer::Counted;
    }
    // The row the tail found is the file's last one with that id.
    void update(const UsageRow& row, bool) override {
        for (auto i = rows.size(); i > 0; --i)
            if (rows[i - 1].id == row.id) {
                rows[i - 1] = row;
                return;
            }
    }
    void restart() override { rows.clear(); }

    std::vector<UsageRow> rows;
};

void add_mark(std::vector<LimitMark>& marks, const LimitMark& mark) {
    if (repeats_last_mark(marks, mark)) return;
    marks.push_back(mark);
    // The oldest go in batches, so that a log of many readings costs no more.
    if (marks.size() >= 2 * kMarksPerLog) marks.erase(marks.begin(), marks.end() - kMarksPerLog);
}

void take_codex_line(Seen& seen, RowSink& sink, std::string_view line, const json::storage_ptr& storage) {
    if (!contains(line.substr(0, kCodexMarkerBytes), "\"token_count\"")) return;
    auto value = parse_json(line, storage);
    if (!value) return;
    const json::value* stamp = json_member(*value, "timestamp");
    if (!stamp || !stamp->is_string()) return;
    auto t = parse_log_time(stamp->get_string());
    if (!t) return;
    const json::value* payload = json_member(*value, "payload");

    const json::value* primary = json_member(json_member(payload, "rate_limits"), "primary");
    const json::value* used = json_member(primary, "used_percent");
    auto resets_at = whole<std::int64_t>(json_member(primary, "resets_at"));
    if (whole<std::int64_t>(json_member(primary, "window_minutes")) == kWeekMinutes && used && used->is_number() && resets_at)
        add_mark(seen.marks, LimitMark{.t = *t, .used = used->to_number<double>(), .resets_at = *resets_at});

    // The cumulative total only tells a new event from a repeated one; the
    // tokens counted are the last turn's.
    const json::value* info = json_member(payload, "info");
    auto total = natural(json_member(json_member(info, "total_token_usage"), "total_tokens"));
    if (!total || *total == seen.total) return;
    seen.total = *total;
    const json::value* last = json_member(info, "last_token_usage");
    const std::uint64_t input = count(json_member(last, "input_tokens"));
    const auto cached = natural(json_member(last, "cached_input_tokens"));
    // Counted or held, the book has the row; only Claude's repeats need to know which.
    (void)sink.append(UsageRow{.id = row_id({std::string_view(stamp->get_string()), std::to_string(*total)}),
                               .t = *t,
                               .fresh = cached ? minus(input, *cached) : input,
                               .out = count(json_member(last, "output_tokens")),
                               .again = cached.value_or(0)});
}

void take_claude_line(Seen& seen, RowSink& sink, std::string_view line, const json::storage_ptr& storage) {
    if (!contains(line, "\"usage\":{") || !contains(line, "\"type\":\"assistant\"")) return;
    auto value = parse_json(line, storage);
    if (!value) return;
    auto parsed = read_json<ClaudeLine>(*value);
    if (!parsed) return;
    auto t = parse_log_time(parsed->timestamp);
    if (!t) return;
    const ClaudeUse& use = parsed->message.usage;
    const UsageRow row{.id = row_id({parsed->message.id}),
                       .t = *t,
                       .fresh = plus(use.input_tokens, use.cache_creation_input_tokens),
                       .out = use.output_tokens,
                       .again = use.cache_read_input_tokens};
    // Claude Code writes one line per part of an answer, each with the
    // answer's usage so far; the one with the most output is the final one.
    auto& tail = seen.tail;
    for (std::size_t i = tail.size(); i > 0; --i) {
        TailRow& earlier = tail[i - 1];
        if (earlier.id != row.id) continue;
        if (earlier.out < row.out) {
            earlier.t = row.t;
            earlier.out = row.out;
            sink.update(row, earlier.counted);
        }
        return;
    }
    const bool counted = sink.append(row) == BurnBook::Offer::Counted;
    tail.push_back(TailRow{.id = row.id, .t = row.t, .out = row.out, .counted = counted});
    if (tail.size() > kClaudeRepeatRows) tail.erase(tail.begin());
}

void take_agent_tool_line(RowSink& sink, std::string_view key, std::string_view line, const json::storage_ptr& storage) {
    if (!contains(line, "\"output_tokens\"")) return;
    auto value = parse_json(line, storage);
    if (!value) return;
    const json::value* created = json_member(*value, "created_at");
    if (!created || !created->is_string()) return;
    auto t = parse_log_time(created->get_string());
    if (!t) return;
    const std::uint64_t input = count(json_member(*value, "input_tokens"));
    const std::uint64_t cached = count(json_member(*value, "cache_read_tokens"));
    const json::value* step = json_member(*value, "step_index");
    const std::string step_text = step ? write_json(*step) : "null";
    // Counted or held, the book has the row; only Claude's repeats need to know which.
    (void)sink.append(UsageRow{.id = row_id({key, step_text}),
                               .t = *t,
                               .fresh = minus(input, cached),
                               .out = count(json_member(*value, "output_tokens")),
                               .again = cached});
}

// What a worker keeps from file to file: the read buffer, and the memory of
// the values parsed from one line, given back after each line.
struct Scratch {
    LineReader lines{kUsageReadBuffer, kUsageLineLimit};
    std::unique_ptr<unsigned char[]> first_block{new unsigned char[kParseBlock]};
    json::monotonic_resource values{first_block.get(), kParseBlock};
};

void take_line(Seen& seen, RowSink& sink, LogKind kind, std::string_view key, std::string_view line,
               Scratch& scratch) {
    const json::storage_ptr storage(&scratch.values);
    switch (kind) {
    case LogKind::Claude: take_claude_line(seen, sink, line, storage); break;
    case LogKind::Codex: take_codex_line(seen, sink, line, storage); break;
    case LogKind::AgentTool: take_agent_tool_line(sink, key, line, storage); break;
    }
    scratch.values.release();
}

// The hash of the first `length` bytes, or none when they cannot be read.
std::optional<std::uint64_t> head_hash(int fd, std::uint64_t length) {
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(length, kHeadBytes)), '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        ssize_t got = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return siphash13(bytes);
}

// Another program's log, opened beneath the folder it was found in without
// a link on the way and without waiting on a FIFO, if it is a regular file.
std::optional<UniqueFd> open_log(const LogFile& file, struct stat& info) {
    const std::filesystem::path root = file.root.empty() ? file.path.parent_path() : file.root;
    auto below = path_below(root, file.path);
    if (!below || below->empty()) return std::nullopt;
    auto folder = open_checked_folder(root);
    if (!folder) return std::nullopt;
    auto fd = open_beneath(folder->get(), *below, O_RDONLY | O_NONBLOCK);
    if (!fd || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::move(*fd);
}

std::optional<Seen> read_log(const LogFile& file, LogKind kind, std::int64_t cutoff, std::size_t line_limit,
                             Scratch& scratch, RowSink& sink) {
    struct stat info {};
    auto opened = open_log(file, info);
    if (!opened) return std::nullopt;
    const int fd = opened->get();
    Seen seen = file.seen;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size < seen.to || (seen.to > 0 && head_hash(fd, seen.to) != seen.head)) {
        seen = Seen{};
        sink.restart();
    }
    if (kind != LogKind::Claude) seen.tail.clear();
    if (::lseek(fd, static_cast<off_t>(seen.to), SEEK_SET) < 0) return std::nullopt;

    scratch.lines.set_line_limit(line_limit);
    try {
        // A read error or a line too big for memory ends the reading there;
        // the rows found so far are in the book, so what was read is kept.
        // Anything else thrown is a bug and goes up.
        (void)scratch.lines.read(
            fd,
            [&](std::string_view line) {
                take_line(seen, sink, kind, file.key, line, scratch);
                seen.to += line.size();
            },
            [&](std::uint64_t bytes) { seen.to += bytes; });
    } catch (const std::bad_alloc&) {
        scratch.values.release();
    }
    // A last line without its line end stays for the next scan.

    auto head = head_hash(fd, seen.to);
    if (seen.to > 0 && !head) {
        // Its place cannot be kept: the log is read again from its start.
        sink.restart();
        return Seen{};
    }
    seen.head = seen.to > 0 ? *head : 0;
    std::erase_if(seen.tail, [cutoff](const TailRow& row) { return row.t < cutoff; });
    if (seen.marks.size() > kMarksPerLog) seen.marks.erase(seen.marks.begin(), seen.marks.end() - kMarksPerLog);
    return seen;
}

}  // namespace

void read_usage_log(UsageLogWork& work) {
    const LogKind kind = log_kind(work.kind);
    Scratch scratch;
    for (;;) {
        const std::size_t index = work.next.fetch_add(1);
        if (index >= work.files.size()) return;
        const LogFile& file = work.files[index];
        BookSink sink(work, *work.entries[index]);
        auto seen = read_log(file, kind, work.cutoff, work.line_limit, scratch, sink);
        if (!seen) continue;
        std::lock_guard guard(work.results_lock);
        work.results.emplace_back(file.key, std::move(*seen));
    }
}

std::optional<UsageFileRead> read_usage_file(const LogFile& file, std::string_view kind, std::int64_t cutoff,
                                             std::size_t line_limit) {
    Scratch scratch;
    ListSink sink;
    auto seen = read_log(file, log_kind(kind), cutoff, line_limit, scratch, sink);
    if (!seen) return std::nullopt;
    std::erase_if(sink.rows, [cutoff](const UsageRow& row) { return row.t < cutoff; });
    return UsageFileRead{std::move(*seen), std::move(sink.rows)};
}

}  // namespace qv
