// The usage page's plan commands: what is left of a plan's limits, with a
// 60-day history of its weekly limit, and the chart of its last seven days.
#pragma once

#include "commands/command.h"
#include "core/store.h"

#include <cstdint>

namespace qv {

[[nodiscard]] boost::asio::awaitable<CommandResult> plan_usage_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> burn_command(CommandContext& ctx);

// Keeps the reading of the first "Weekly limit" row of a plan usage record
// in the `limits` store under `kind`, unless it repeats the last one.
void record_weekly_limit(Store& store, std::string_view kind, const json::value& usage, std::int64_t now);

inline constexpr std::int64_t kLimitHistorySeconds = 5'184'000;

}  // namespace qv
