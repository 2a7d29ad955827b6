// The `burn` command's work: the plan's weekly-limit readings from the store
// `limits`, the scan of its agents' logs, and the resets kept in the store
// `resets`, so that a reset stays known after the readings that showed it
// have aged out.
#pragma once

#include "core/app.h"
#include "library/burn.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The report of `kind` ("claude", "codex" or "gemini"), whose "resets" is the
// plan's whole kept list. Blocks: run it on the pool for blocking work.
[[nodiscard]] BurnReport burn_scan_task(App& app, std::string_view kind);

// The readings of one plan in the store `limits`: a list of [t, used, resets]
// with t and resets integers. Any other element makes the whole list an error.
[[nodiscard]] std::expected<std::vector<LimitSample>, std::string> limit_samples_from_json(const json::value& value);

// `kept` with the marks of `found` that are not within kResetMergeSeconds of a
// kept one (nor of one added before them), less those that are
// kKeptResetSeconds old at `now`, sorted by "at".
[[nodiscard]] json::array merge_kept_resets(json::array kept, const json::value& found, std::int64_t now);

inline constexpr std::int64_t kKeptResetSeconds = 7'776'000;  // 90 days
inline constexpr std::int64_t kResetMergeSeconds = 3600;

}  // namespace qv
