/*
 * Answers how much of a plan is left and builds the chart of its use. A usage call reads the plan,
 * passes the weekly row through a filter into the stored history and then answers with the full
 * record, whether or not the history could be kept. The history is one object with a list of
 * samples per kind, rewritten as a whole under the store's lock. The chart is a separate scan on
 * the blocking pool.
 */
#include "commands/plan_commands.h"

#include "agents/engine_state.h"
#include "core/app.h"
#include "library/burn_task.h"
#include "models/plan_limits.h"
#include "models/plan_usage.h"
#include "util/runtime.h"
#include "util/time.h"

#include <cstdio>
#include <optional>

namespace qv {

namespace {

// The first "Weekly limit" row's reading, when it is usable.
std::optional<LimitSample> weekly_reading(const json::value& usage, std::int64_t now) {
    const auto* object = usage.if_object();
    const auto* rows = object ? object->if_contains("rows") : nullptr;
    if (!rows || !rows->is_array()) return std::nullopt;
    for (const auto& row : rows->get_array()) {
        const auto* fields = row.if_object();
        if (!fields) continue;
        const auto* name = fields->if_contains("name");
        if (!name || !name->is_string() || name->get_string() != kWeeklyLimitName) continue;
        const auto* left = fields->if_contains("left");
        const auto* resets = fields->if_contains("resets");
        // The first row with the right name decides: when its fields are unusable the search ends,
        // and later rows of the same name are not tried.
        if (!left || !left->is_number() || !resets || !resets->is_string()) return std::nullopt;
        auto resets_at = parse_log_time(resets->get_string());
        if (!resets_at) return std::nullopt;
        // The row tells what is left, the sample what is used: 37.5 left is stored as 62.5 used.
        return LimitSample{.t = now, .used = 100.0 - left->to_number<double>(), .resets_at = *resets_at};
    }
    return std::nullopt;
}

}  // namespace

void record_weekly_limit(Store& store, std::string_view kind, const json::value& usage, std::int64_t now) {
    auto reading = weekly_reading(usage, now);
    if (!reading) return;
    // Held from the read to the save, so that another holder of the lock cannot change the file in
    // between and have its change overwritten.
    std::lock_guard guard(store.lock());
    auto read = read_store_file_strict(store.folder(), "limits");
    // A failed read ends here, before the save could replace the other kinds' histories with an
    // almost empty object.
    if (!read) return;
    json::object limits;
    if (*read && (*read)->is_object()) limits = std::move((*read)->get_object());
    std::vector<LimitSample> history;
    if (const auto* kept = limits.if_contains(kind))
        history = limit_samples_from_json(*kept).value_or(std::vector<LimitSample>{});
    // With now at 10,000,000 the limit is 4,816,000: a sample of that very second goes, one of
    // 4,816,001 stays.
    std::erase_if(history, [&](const LimitSample& r) { return r.t <= now - kLimitHistorySeconds; });
    // Nothing is written for a repeat, so samples dropped just above stay in the file until a
    // differing reading is saved.
    if (repeats_last_mark(history, *reading)) return;
    history.push_back(*reading);
    json::array stored;
    for (const auto& r : history) stored.push_back(json::array{r.t, r.used, r.resets_at});
    limits[kind] = std::move(stored);
    // The reading is lost; the next one is kept as usual.
    if (auto saved = save_store_file(store.folder(), "limits", limits); !saved)
        std::fprintf(stderr, "quorvane: a weekly limit reading of %.*s was not kept in limits.json: %s\n",
                     static_cast<int>(kind.size()), kind.data(), saved.error().c_str());
}

boost::asio::awaitable<CommandResult> plan_usage_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    auto app = ctx.state<App>();
    Runtime& runtime = ctx.app().runtime();
    std::shared_ptr<EngineState> engines = app ? app->engine_state : nullptr;
    auto reading = read_plan_usage(runtime, std::move(engines), kind);
    auto usage = co_await std::move(reading);
    if (!usage) co_return std::unexpected(std::move(usage.error()));
    json::value answer = std::move(*usage);
    if (app) {
        Store& store = *app->store;
        // The work borrows `store`, `kind` and `answer` from this coroutine, so it has to be
        // awaited before `answer` is moved into the reply.
        co_await runtime.run_blocking([&] { record_weekly_limit(store, kind, answer, unix_seconds_now()); });
    }
    co_return Reply(std::move(answer));
}

boost::asio::awaitable<CommandResult> burn_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    // An unknown kind is refused before any scan is started.
    if (kind != "claude" && kind != "codex" && kind != "gemini") co_return std::unexpected(std::string(kNoSuchPlan));
    auto app = ctx.state<App>();
    auto scan = [app, kind] { return burn_scan_task(*app, kind); };
    BurnReport report = co_await ctx.app().runtime().run_blocking(std::move(scan));
    co_return Reply(json::value(std::move(report)));
}

}  // namespace qv
