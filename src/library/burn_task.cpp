#include "library/burn_task.h"

#include "core/store.h"
#include "util/json_read.h"
#include "util/time.h"

#include <algorithm>
#include <cstdio>

namespace qv {

namespace {

std::optional<std::int64_t> whole(const json::value& value) {
    auto read = read_json<std::int64_t>(value);
    return read ? std::optional<std::int64_t>(*read) : std::nullopt;
}

// A mark's "at"; 0 when it has none that is a whole number.
std::int64_t at_of(const json::value& mark) {
    const auto* object = mark.if_object();
    const auto* at = object ? object->if_contains("at") : nullptr;
    return at ? whole(*at).value_or(0) : 0;
}

bool within(std::int64_t a, std::int64_t b, std::int64_t seconds) {
    const std::uint64_t gap = a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                    : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    return gap < static_cast<std::uint64_t>(seconds);
}

std::vector<LimitSample> plan_samples(Store& store, std::string_view kind) {
    auto limits = read_store_file_locked(store, "limits");
    const auto* object = limits ? limits->if_object() : nullptr;
    const auto* member = object ? object->if_contains(kind) : nullptr;
    if (!member) return {};
    return limit_samples_from_json(*member).value_or(std::vector<LimitSample>{});
}

}  // namespace

std::expected<std::vector<LimitSample>, std::string> limit_samples_from_json(const json::value& value) {
    const std::string refused = "The weekly-limit history is not a list of readings";
    if (!value.is_array()) return std::unexpected(refused);
    std::vector<LimitSample> samples;
    for (const auto& item : value.get_array()) {
        const auto* triple = item.if_array();
        if (!triple || triple->size() != 3 || !(*triple)[1].is_number()) return std::unexpected(refused);
        auto t = whole((*triple)[0]);
        auto resets = whole((*triple)[2]);
        if (!t || !resets) return std::unexpected(refused);
        samples.push_back(LimitSample{.t = *t, .used = (*triple)[1].to_number<double>(), .resets_at = *resets});
    }
    return samples;
}

json::array merge_kept_resets(json::array kept, const json::value& found, std::int64_t now) {
    std::vector<json::value> marks(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    if (const auto* fresh = found.if_array()) {
        for (const auto& mark : *fresh) {
            const std::int64_t at = at_of(mark);
            const bool known = std::any_of(marks.begin(), marks.end(),
                                           [&](const json::value& k) { return within(at, at_of(k), kResetMergeSeconds); });
            if (!known) marks.push_back(mark);
        }
    }
    std::erase_if(marks, [now](const json::value& mark) { return at_of(mark) <= now - kKeptResetSeconds; });
    std::stable_sort(marks.begin(), marks.end(),
                     [](const json::value& a, const json::value& b) { return at_of(a) < at_of(b); });
    return json::array(std::make_move_iterator(marks.begin()), std::make_move_iterator(marks.end()));
}

BurnReport burn_scan_task(App& app, std::string_view kind) {
    Store& store = *app.store;
    BurnReport report = scan_agent_usage(*app.burn_cache, kind, store.folder() / "burn.json", plan_samples(store, kind));
    const json::value found = std::move(report["resets"]);
    std::optional<json::array> merged;
    // The read and the save hold the Store lock together, so two scans at
    // once cannot lose each other's marks. A store that cannot be read is
    // left as it is rather than overwritten. The answer holds the marks
    // either way; the next scan finds those still in the logs again.
    auto saved = update_store_file(store, "resets", [&](json::object& resets) {
        const auto* listed = resets.if_contains(kind);
        json::array kept = listed && listed->is_array() ? listed->get_array() : json::array{};
        merged = merge_kept_resets(std::move(kept), found, unix_seconds_now());
        resets[kind] = *merged;
    });
    if (!saved)
        std::fprintf(stderr, "quorvane: the resets of %.*s were not kept in resets.json: %s\n",
                     static_cast<int>(kind.size()), kind.data(), saved.error().c_str());
    // When the store could not be read, the answer holds this scan's marks alone.
    if (!merged) merged = merge_kept_resets(json::array{}, found, unix_seconds_now());
    report["resets"] = std::move(*merged);
    return report;
}

}  // namespace qv
