/*
 * Builds the rows of a change card from two texts, and turns text or finished rows into other
 * forms for the same card. change_diff sets aside the lines both texts share at the start and the
 * end, lets middle_entries align the rest, then keeps the changes with their nearby lines. The
 * entries passed between these steps only point at lines, so the two line vectors in change_diff
 * must outlive them.
 */
#include "tools/diff.h"

#include "tools/path_guard.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv {

namespace {

struct Entry {
    char kind;  // ' ', '-' or '+'
    const std::string* text;
};

// Fills a table with the length of the longest common run of lines, gaps allowed, for each pair of
// remaining ends, then walks it from the top to write the entries in order.
void middle_entries(const std::vector<std::string>& a, std::size_t a_from, std::size_t n,
                    const std::vector<std::string>& b, std::size_t b_from, std::size_t m, std::vector<Entry>& out) {
    // 2000 by 2000 lines (4,000,000 pairs) still get the table; 2001 by 2000 do not.
    if (n * m > kDiffPairLimit || n == 0 || m == 0) {
        for (std::size_t i = 0; i < n; ++i) out.push_back({'-', &a[a_from + i]});
        for (std::size_t j = 0; j < m; ++j) out.push_back({'+', &b[b_from + j]});
        return;
    }
    const std::size_t width = m + 1;
    // The extra row and column stay zero, so the fill below can read i + 1 and j + 1 at the edges.
    std::vector<std::uint32_t> table((n + 1) * width, 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * width + j]; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = a[a_from + i] == b[b_from + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[a_from + i] == b[b_from + j]) {
            out.push_back({' ', &a[a_from + i]});
            ++i;
            ++j;
        } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
            // A tie goes to the removal, so a replaced line shows "-" before "+".
            out.push_back({'-', &a[a_from + i++]});
        } else {
            out.push_back({'+', &b[b_from + j++]});
        }
    }
}

}  // namespace

ChangeDiff change_diff(const std::optional<std::string>& before, const std::optional<std::string>& after) {
    const auto a = text_lines(before);
    const auto b = text_lines(after);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    // The limits leave out the head: for "x", "x" against "x" the head takes one line, the tail
    // none, and one removal remains.
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;

    std::vector<Entry> entries;
    entries.reserve(a.size() + b.size());
    for (std::size_t i = 0; i < head; ++i) entries.push_back({' ', &a[i]});
    middle_entries(a, head, a.size() - head - tail, b, head, b.size() - head - tail, entries);
    for (std::size_t i = a.size() - tail; i < a.size(); ++i) entries.push_back({' ', &a[i]});

    ChangeDiff result;
    std::vector<bool> shown(entries.size(), false);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].kind == ' ') continue;
        (entries[k].kind == '+' ? result.add : result.del) += 1;
        // The index is unsigned, so the start is clamped at 0 instead of wrapping.
        const std::size_t from = k >= kDiffContext ? k - kDiffContext : 0;
        const std::size_t to = std::min(entries.size() - 1, k + kDiffContext);
        for (std::size_t s = from; s <= to; ++s) shown[s] = true;
    }
    std::size_t line = 1;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // Six unchanged lines between two changes still give one run; seven give two, each with
        // its own "Line" row.
        if (shown[k] && (k == 0 || !shown[k - 1]))
            result.diff.push_back(json::array{"@", "Line " + std::to_string(line)});
        if (shown[k]) result.diff.push_back(json::array{std::string(1, entries[k].kind), *entries[k].text});
        // Added lines do not exist in the old text and do not advance its count.
        if (entries[k].kind != '+') ++line;
    }
    return result;
}

std::string changed_lines(const json::array& diff) {
    std::string out;
    for (const auto& pair : diff) {
        const auto* items = pair.if_array();
        if (!items || items->size() != 2 || !(*items)[0].is_string() || !(*items)[1].is_string()) continue;
        const auto& kind = (*items)[0].get_string();
        if (kind != "-" && kind != "+") continue;
        if (!out.empty()) out += '\n';
        out.append(kind.data(), kind.size());
        out += ' ';
        out.append((*items)[1].get_string().data(), (*items)[1].get_string().size());
    }
    return out;
}

// An empty text gives one empty row, and "a\n" gives two, "a" and "".
json::array context_rows(std::string_view text) {
    json::array rows;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        rows.push_back(json::array{" ", text.substr(start, end == std::string_view::npos ? end : end - start)});
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return rows;
}

}  // namespace qv
