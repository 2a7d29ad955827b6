// The usage scan's book: each log's place and every answer once.
#include "library/burn.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace qv {

namespace {

// Keeps answers in one table by id, each with a pointer to the log entry that counts it, and hour
// sums inside the entries themselves. offer and update fill the table; once it passes the cap,
// fold_oldest moves the oldest answers through add_folded into their owners' sums. forget takes
// one log's answers and sums out again, and prune does so by age. The owner pointers lead into
// m_logs, so a log's answers must leave the table before its entry is erased.
constexpr std::int64_t kHourSeconds = 3600;
// Only a log whose times spread over more than ten days needs more hours.
constexpr std::size_t kFoldedHoursPerLog = 240;

// Sums stop at the largest value instead of wrapping. The test subtracts because a + b could
// itself wrap: with a one below the maximum and b = 3, 3 > 1 gives the maximum.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void add_to(HourSums& sums, std::uint64_t fresh, std::uint64_t out, std::uint64_t again) {
    sums.fresh = plus(sums.fresh, fresh);
    sums.out = plus(sums.out, out);
    sums.again = plus(sums.again, again);
}

}  // namespace

std::int64_t hour_start(std::int64_t t) {
    // C++ gives a negative remainder for a negative t; adding an hour and taking the remainder
    // again brings it into 0 to 3599. For t = -1 it is 3599, so the hour starts at -3600.
    return t - ((t % kHourSeconds) + kHourSeconds) % kHourSeconds;
}

BurnBook::Entry& BurnBook::entry(const std::string& key) {
    return *m_logs.try_emplace(key).first;
}

BurnBook::Offer BurnBook::offer(Entry& log, const UsageRow& row) {
    auto [found, made] = m_rows.try_emplace(row.id);
    Kept& kept = found->second;
    if (made) {
        kept = Kept{.t = row.t, .fresh = row.fresh, .out = row.out, .again = row.again, .owner = &log};
        // Folding may erase the very row just added, so `kept` must not be used after this call.
        if (m_rows.size() > m_row_cap) fold_oldest();
        return Offer::Counted;
    }
    // A second row of one log counts as its first; so does a log read again.
    if (kept.owner == &log) return Offer::Held;
    // Set before the paths are compared, so the mark stands whichever copy wins; forget depends on
    // it.
    kept.shared = true;
    if (kept.owner->first <= log.first) return Offer::Held;
    kept = Kept{.t = row.t, .fresh = row.fresh, .out = row.out, .again = row.again, .owner = &log, .shared = true};
    return Offer::Counted;
}

void BurnBook::update(const Entry& log, const UsageRow& row) {
    auto found = m_rows.find(row.id);
    if (found == m_rows.end() || found->second.owner != &log) return;
    Kept& kept = found->second;
    kept.t = row.t;
    kept.fresh = row.fresh;
    kept.out = row.out;
    kept.again = row.again;
}

void BurnBook::add_folded(Entry& log, const HourSums& sums, bool shared) {
    auto& folded = log.second.folded;
    auto found = folded.find(sums.hour);
    if (found == folded.end()) {
        // At the limit a new hour is dropped, while hours already present keep growing.
        if (folded.size() >= kFoldedHoursPerLog) return;
        found = folded.emplace(sums.hour, HourSums{.hour = sums.hour}).first;
    }
    add_to(found->second, sums.fresh, sums.out, sums.again);
    log.second.folded_shared = log.second.folded_shared || shared;
}

void BurnBook::mark_shared(std::uint64_t id) {
    if (auto found = m_rows.find(id); found != m_rows.end()) found->second.shared = true;
}

// Down to seven eighths of the cap at once, so that folding is rare.
void BurnBook::fold_oldest() {
    // With a cap of 50000 this keeps 43750, so the row that makes 50001 folds 6251 at once. A cap
    // below 8 keeps the whole cap.
    const std::size_t keep = m_row_cap - m_row_cap / 8;
    if (m_rows.size() <= keep) return;
    std::vector<std::pair<std::int64_t, std::uint64_t>> ages;
    ages.reserve(m_rows.size());
    for (const auto& [id, kept] : m_rows) ages.emplace_back(kept.t, id);
    const std::size_t count = m_rows.size() - keep;
    // Only splits off the `count` oldest, in no particular order; equal times are decided by id,
    // not by the table's order. The early return above makes `count` at least 1, so count - 1
    // cannot wrap.
    std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(count - 1), ages.end());
    for (std::size_t i = 0; i < count; ++i) {
        auto found = m_rows.find(ages[i].second);
        const Kept& kept = found->second;
        add_folded(*kept.owner, HourSums{.hour = hour_start(kept.t), .fresh = kept.fresh, .out = kept.out, .again = kept.again},
                   kept.shared);
        m_rows.erase(found);
    }
}

bool BurnBook::forget(Entry& log) {
    // One flag covers all folded hours, since the sums no longer tell which answer was shared.
    bool alone = !log.second.folded_shared;
    std::erase_if(m_rows, [&](const auto& row) {
        if (row.second.owner != &log) return false;
        alone = alone && !row.second.shared;
        return true;
    });
    log.second.folded.clear();
    log.second.folded_shared = false;
    return alone;
}

bool BurnBook::remove(const std::string& key) {
    auto found = m_logs.find(key);
    if (found == m_logs.end()) return true;
    const bool alone = forget(*found);
    m_logs.erase(found);
    return alone;
}

bool BurnBook::prune(std::int64_t cutoff) {
    std::size_t dropped = std::erase_if(m_rows, [cutoff](const auto& row) { return row.second.t < cutoff; });
    for (auto& [key, log] : m_logs) {
        // Every answer of an hour that ended by the cutoff is older than it.
        dropped += std::erase_if(log.folded, [cutoff](const auto& hour) { return hour.first <= cutoff - kHourSeconds; });
        // The flag can go only with the last hour: it does not say which hour held the shared
        // answer.
        if (log.folded.empty()) log.folded_shared = false;
    }
    return dropped > 0;
}

void BurnBook::clear() {
    m_rows.clear();
    m_logs.clear();
}

bool BurnBook::operator==(const BurnBook& other) const {
    if (m_logs != other.m_logs || m_rows.size() != other.m_rows.size()) return false;
    for (const auto& [id, kept] : m_rows) {
        auto found = other.m_rows.find(id);
        if (found == other.m_rows.end()) return false;
        const Kept& theirs = found->second;
        // Owners are compared by path, because two equal books hold their entries at different
        // addresses.
        if (kept.t != theirs.t || kept.fresh != theirs.fresh || kept.out != theirs.out || kept.again != theirs.again ||
            kept.shared != theirs.shared || kept.owner->first != theirs.owner->first)
            return false;
    }
    return true;
}

}  // namespace qv
