// burn.json, the scan's cache on disk: compact, keys in the map's order.
#include "library/burn.h"

#include "util/json_read.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>

namespace qv {

// Turns the book into compact JSON text and back. Reading goes through the JsonRead
// specializations: parse_burn_file first reads each member into a StoredLog, and only when all are
// good does take_stored replay them into a new book through offer and add_folded. Writing groups
// the book's answers by owning log and prints one object per log. The inner arrays carry no field
// names, so the order of values in each reader must match that in its append function, and
// changing one side alone would misread existing files.
template <>
struct JsonRead<UsageRow> {
    static std::expected<UsageRow, std::string> read(const json::value& value) {
        const auto* items = value.if_array();
        if (!items || items->size() != 5) return std::unexpected(std::string("a usage row is not five numbers"));
        auto id = read_json<std::uint64_t>((*items)[0]);
        auto t = read_json<std::int64_t>((*items)[1]);
        auto fresh = read_json<std::uint64_t>((*items)[2]);
        auto out = read_json<std::uint64_t>((*items)[3]);
        auto again = read_json<std::uint64_t>((*items)[4]);
        if (!id || !t || !fresh || !out || !again) return std::unexpected(std::string("a usage row has a wrong number"));
        return UsageRow{.id = *id, .t = *t, .fresh = *fresh, .out = *out, .again = *again};
    }
};

template <>
struct JsonRead<LimitMark> {
    // Reads [t, used, resets_at] as append_marks writes it; `used` is the only value that may have
    // a fraction.
    static std::expected<LimitMark, std::string> read(const json::value& value) {
        const auto* items = value.if_array();
        if (!items || items->size() != 3) return std::unexpected(std::string("a reading is not three numbers"));
        auto t = read_json<std::int64_t>((*items)[0]);
        auto used = read_json<double>((*items)[1]);
        auto resets_at = read_json<std::int64_t>((*items)[2]);
        if (!t || !used || !resets_at) return std::unexpected(std::string("a reading has a wrong number"));
        return LimitMark{.t = *t, .used = *used, .resets_at = *resets_at};
    }
};

template <>
struct JsonRead<TailRow> {
    // Reads [id, t, out, counted]; the last is a JSON true or false, not a number.
    static std::expected<TailRow, std::string> read(const json::value& value) {
        const auto* items = value.if_array();
        if (!items || items->size() != 4) return std::unexpected(std::string("a tail row is not four values"));
        auto id = read_json<std::uint64_t>((*items)[0]);
        auto t = read_json<std::int64_t>((*items)[1]);
        auto out = read_json<std::uint64_t>((*items)[2]);
        auto counted = read_json<bool>((*items)[3]);
        if (!id || !t || !out || !counted) return std::unexpected(std::string("a tail row has a wrong value"));
        return TailRow{.id = *id, .t = *t, .out = *out, .counted = *counted};
    }
};

template <>
struct JsonRead<HourSums> {
    // Reads [hour, fresh, out, again]. The hour is taken as it stands and becomes the key under
    // which add_folded files the sums.
    static std::expected<HourSums, std::string> read(const json::value& value) {
        const auto* items = value.if_array();
        if (!items || items->size() != 4) return std::unexpected(std::string("an hour's sums are not four numbers"));
        auto hour = read_json<std::int64_t>((*items)[0]);
        auto fresh = read_json<std::uint64_t>((*items)[1]);
        auto out = read_json<std::uint64_t>((*items)[2]);
        auto again = read_json<std::uint64_t>((*items)[3]);
        if (!hour || !fresh || !out || !again) return std::unexpected(std::string("an hour's sums have a wrong number"));
        return HourSums{.hour = *hour, .fresh = *fresh, .out = *out, .again = *again};
    }
};

namespace {

// One log's entry as burn.json holds it.
struct StoredLog {
    std::uint64_t to = 0;
    std::uint64_t total = 0;
    // Offered to the book one by one, so a row here may still end up counted by another log.
    std::vector<UsageRow> rows;
    std::vector<LimitMark> marks;
    std::uint64_t head = 0;
    // None in a file of an earlier version, whose rows are every row of the log.
    std::optional<std::vector<TailRow>> tail;
    // Ids from `rows`, used to restore a mark that offer cannot find again when the file holds
    // each answer only once.
    std::vector<std::uint64_t> shared;
    std::vector<HourSums> folded;
    bool folded_shared = false;
};

}  // namespace

template <>
struct JsonRead<StoredLog> {
    static std::expected<StoredLog, std::string> read(const json::value& value) {
        return read_record<StoredLog>(value, "Seen", [](RecordReader& r, StoredLog& s) {
            // An entry without one of these four fields is refused, and with it the whole file.
            r.field("to", s.to, Presence::Required);
            r.field("total", s.total, Presence::Required);
            r.field("rows", s.rows, Presence::Required);
            r.field("marks", s.marks, Presence::Required);
            r.field("head", s.head, Presence::Optional);
            // Kept apart from an empty list: an absent tail makes take_stored rebuild it from the
            // rows, while an empty one is taken as it is.
            r.field("tail", s.tail, Presence::Optional);
            r.field("shared", s.shared, Presence::Optional);
            r.field("folded", s.folded, Presence::Optional);
            r.field("folded_shared", s.folded_shared, Presence::Optional);
        });
    }
};

namespace {

template <class Number>
void append_number(std::string& out, Number number) {
    // The longest 64-bit integer, signed or unsigned, takes 20 characters, so to_chars cannot run
    // out of room and its error code needs no check. It writes no closing zero, hence the append
    // by range.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out.append(buffer, end);
}

template <class Item, class Write>
void append_list(std::string& out, const std::vector<Item>& items, Write write) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        write(items[i]);
    }
    out.push_back(']');
}

// Puts one stored entry into the book; the entries come in the map's order,
// so the first log by path that holds an answer is the one that counts it.
void take_stored(BurnBook& book, const std::string& key, StoredLog& stored) {
    BurnBook::Entry& entry = book.entry(key);
    Seen& seen = entry.second.seen;
    seen.to = stored.to;
    seen.total = stored.total;
    seen.head = stored.head;
    seen.marks = std::move(stored.marks);
    // Drops from the front, where the oldest readings are: of 2003 the first 3 go.
    if (seen.marks.size() > kMarksPerLog) seen.marks.erase(seen.marks.begin(), seen.marks.end() - kMarksPerLog);
    // Sums are added rather than set, so rows of this log that offer folds during loading join the
    // same hours.
    for (const auto& sums : stored.folded) book.add_folded(entry, sums, stored.folded_shared);
    std::vector<TailRow> tail;
    for (const auto& row : stored.rows) {
        // Every row is offered, also when the tail is stored. In a file of an earlier version a
        // log earlier by path may already count the answer; offer then returns Held, marks it
        // shared, and the rebuilt tail row gets counted = false.
        const bool counted = book.offer(entry, row) == BurnBook::Offer::Counted;
        if (stored.tail) continue;
        tail.push_back(TailRow{.id = row.id, .t = row.t, .out = row.out, .counted = counted});
        // Trims only past 80 rows, so a long log does not shift the vector at each row: the 81st
        // row removes the oldest 41 and leaves 40.
        if (tail.size() > 2 * kClaudeRepeatRows) tail.erase(tail.begin(), tail.end() - kClaudeRepeatRows);
    }
    if (stored.tail) {
        seen.tail = std::move(*stored.tail);
    } else {
        // The loop can end with up to 80 rows, so the last cut to 40 is made here.
        if (tail.size() > kClaudeRepeatRows) tail.erase(tail.begin(), tail.end() - kClaudeRepeatRows);
        seen.tail = std::move(tail);
    }
    // Must follow the rows, as mark_shared passes over an id the book does not hold.
    for (auto id : stored.shared) book.mark_shared(id);
}

}  // namespace

std::optional<BurnBook> parse_burn_file(std::string_view text, std::size_t row_cap) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    // Sorted by path whatever the order in the text, which take_stored relies on. Collecting
    // everything first also means that a bad entry is found before any book is built.
    std::map<std::string, StoredLog> stored;
    for (const auto& member : value->get_object()) {
        auto log = read_json<StoredLog>(member.value());
        if (!log) return std::nullopt;
        stored.insert_or_assign(std::string(member.key()), std::move(*log));
    }
    BurnBook book(row_cap);
    for (auto& [key, log] : stored) take_stored(book, key, log);
    // The book is moved out, not copied. Moving a std::map keeps its nodes in place, so the owner
    // pointers in the rows still lead to the right entries.
    return book;
}

namespace {

// A log's counted answers: the answer's id and what the book keeps of it.
using OwnedRows = std::vector<std::pair<std::uint64_t, const BurnBook::Kept*>>;

// Each log's counted answers in time order, the ids breaking ties.
std::unordered_map<const BurnBook::Entry*, OwnedRows> rows_by_log(const BurnBook& book) {
    std::unordered_map<const BurnBook::Entry*, OwnedRows> owned;
    // The pointers lead into the book's own table, so the result holds only while the book is
    // unchanged.
    for (const auto& [id, kept] : book.rows()) owned[kept.owner].emplace_back(id, &kept);
    for (auto& [entry, rows] : owned)
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
            // Ids are unique, so this order is complete, and the text does not depend on the hash
            // table's order.
            return a.second->t != b.second->t ? a.second->t < b.second->t : a.first < b.first;
        });
    return owned;
}

// About the length of the text, so that it is allocated once.
std::size_t text_estimate(const BurnBook& book) {
    // Used only for reserve: a low guess costs another allocation, never a wrong text.
    std::size_t estimate = 2 + book.rows().size() * 56;
    for (const auto& [key, log] : book.logs())
        estimate += key.size() + 100 + log.seen.marks.size() * 48 + log.seen.tail.size() * 40 + log.folded.size() * 56;
    return estimate;
}

void append_rows(std::string& out, const OwnedRows& rows) {
    append_list(out, rows, [&](const auto& row) {
        out.push_back('[');
        append_number(out, row.first);
        out.push_back(',');
        append_number(out, row.second->t);
        out.push_back(',');
        append_number(out, row.second->fresh);
        out.push_back(',');
        append_number(out, row.second->out);
        out.push_back(',');
        append_number(out, row.second->again);
        out.push_back(']');
    });
}

void append_marks(std::string& out, const std::vector<LimitMark>& marks) {
    append_list(out, marks, [&](const LimitMark& mark) {
        out.push_back('[');
        append_number(out, mark.t);
        out.push_back(',');
        // The one value that is not an integer, so it does not go through append_number.
        out += format_json_double(mark.used);
        out.push_back(',');
        append_number(out, mark.resets_at);
        out.push_back(']');
    });
}

void append_tail(std::string& out, const std::vector<TailRow>& tail) {
    append_list(out, tail, [&](const TailRow& row) {
        out.push_back('[');
        append_number(out, row.id);
        out.push_back(',');
        append_number(out, row.t);
        out.push_back(',');
        append_number(out, row.out);
        out += row.counted ? ",true]" : ",false]";
    });
}

// ,"folded":[...],"folded_shared":b when the log has folded hours.
void append_folded(std::string& out, const BurnBook::Log& log) {
    // Leaves out both fields; the reader treats them as optional.
    if (log.folded.empty()) return;
    out += ",\"folded\":[";
    bool first_hour = true;
    for (const auto& [hour, sums] : log.folded) {
        out += first_hour ? "[" : ",[";
        first_hour = false;
        append_number(out, sums.hour);
        out.push_back(',');
        append_number(out, sums.fresh);
        out.push_back(',');
        append_number(out, sums.out);
        out.push_back(',');
        append_number(out, sums.again);
        out.push_back(']');
    }
    out += "],\"folded_shared\":";
    out += log.folded_shared ? "true" : "false";
}

// "key":{to, total, rows, marks, head, tail, shared?, folded?}.
void append_log(std::string& out, const BurnBook::Entry& entry, const OwnedRows& rows) {
    const auto& [key, log] = entry;
    append_json_string(out, key);
    out += ":{\"to\":";
    append_number(out, log.seen.to);
    out += ",\"total\":";
    append_number(out, log.seen.total);
    out += ",\"rows\":";
    append_rows(out, rows);
    out += ",\"marks\":";
    append_marks(out, log.seen.marks);
    out += ",\"head\":";
    append_number(out, log.seen.head);
    out += ",\"tail\":";
    append_tail(out, log.seen.tail);
    std::vector<std::uint64_t> shared;
    // Holds only ids this log counts, in the order of its rows. Without the list a loaded book
    // would take these answers for unshared, and forget would return true although another log has
    // a copy.
    for (const auto& row : rows)
        if (row.second->shared) shared.push_back(row.first);
    if (!shared.empty()) {
        out += ",\"shared\":";
        append_list(out, shared, [&](std::uint64_t id) { append_number(out, id); });
    }
    append_folded(out, log);
    out.push_back('}');
}

}  // namespace

std::string burn_file_text(const BurnBook& book) {
    auto owned = rows_by_log(book);
    std::string out;
    out.reserve(text_estimate(book));
    out.push_back('{');
    bool first = true;
    for (const auto& entry : book.logs()) {
        if (!first) out.push_back(',');
        first = false;
        // Looked up by address, so `entry` must be a reference to the map's own element; a copy
        // would match no owner. A log that counts nothing gets an empty list here and is still
        // written with "rows":[], which the reader requires.
        append_log(out, entry, owned[&entry]);
    }
    out.push_back('}');
    return out;
}

}  // namespace qv
