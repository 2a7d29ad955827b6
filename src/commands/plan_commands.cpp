#include "commands/plan_commands.h"

#include "core/app.h"
#include "models/plan_usage.h"
#include "util/runtime.h"
#include "util/time.h"

#include <chrono>
#include <cmath>
#include <optional>

namespace qv {

namespace {

struct Reading {
    std::int64_t at = 0;
    double used = 0;
    std::int64_t resets = 0;
};

std::optional<std::int64_t> whole(const json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get_uint64());
    return std::nullopt;
}

// The history, or none when the value is not a list of three-number readings.
std::optional<std::vector<Reading>> history_of(const json::value* value) {
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<Reading> history;
    for (const auto& item : value->get_array()) {
        const auto* triple = item.if_array();
        if (!triple || triple->size() != 3 || !(*triple)[1].is_number()) return std::nullopt;
        auto at = whole((*triple)[0]);
        auto resets = whole((*triple)[2]);
        if (!at || !resets) return std::nullopt;
        history.push_back(Reading{*at, (*triple)[1].to_number<double>(), *resets});
    }
    return history;
}

// The first "Weekly limit" row's reading, when it is usable.
std::optional<Reading> weekly_reading(const json::value& usage, std::int64_t now) {
    const auto* object = usage.if_object();
    const auto* rows = object ? object->if_contains("rows") : nullptr;
    if (!rows || !rows->is_array()) return std::nullopt;
    for (const auto& row : rows->get_array()) {
        const auto* fields = row.if_object();
        if (!fields) continue;
        const auto* name = fields->if_contains("name");
        if (!name || !name->is_string() || name->get_string() != "Weekly limit") continue;
        const auto* left = fields->if_contains("left");
        const auto* resets = fields->if_contains("resets");
        if (!left || !left->is_number() || !resets || !resets->is_string()) return std::nullopt;
        auto when = parse_rfc3339(resets->get_string());
        if (!when) return std::nullopt;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
        return Reading{now, 100.0 - left->to_number<double>(), static_cast<std::int64_t>(seconds)};
    }
    return std::nullopt;
}

}  // namespace

void record_weekly_limit(Store& store, std::string_view kind, const json::value& usage, std::int64_t now) {
    auto reading = weekly_reading(usage, now);
    if (!reading) return;
    std::lock_guard guard(store.lock());
    auto read = read_store_file_strict(store.folder(), "limits");
    if (!read) return;
    json::object limits;
    if (*read && (*read)->is_object()) limits = std::move((*read)->get_object());
    std::vector<Reading> history = history_of(limits.if_contains(kind)).value_or(std::vector<Reading>{});
    std::erase_if(history, [&](const Reading& r) { return r.at <= now - kLimitHistorySeconds; });
    if (!history.empty() && history.back().used == reading->used &&
        std::llabs(history.back().resets - reading->resets) < kSameResetSeconds)
        return;
    history.push_back(*reading);
    json::array stored;
    for (const auto& r : history) stored.push_back(json::array{r.at, r.used, r.resets});
    limits[kind] = std::move(stored);
    (void)save_store_file(store.folder(), "limits", limits);
}

boost::asio::awaitable<CommandResult> plan_usage_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    auto app = ctx.state<App>();
    Runtime& runtime = ctx.app().runtime();
    auto usage = co_await read_plan_usage(runtime, kind);
    if (!usage) co_return std::unexpected(std::move(usage.error()));
    json::value answer = std::move(*usage);
    if (app) {
        Store& store = *app->store;
        co_await runtime.run_blocking([&] { record_weekly_limit(store, kind, answer, unix_seconds_now()); });
    }
    co_return Reply(std::move(answer));
}

boost::asio::awaitable<CommandResult> burn_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    if (kind != "claude" && kind != "codex" && kind != "gemini") co_return std::unexpected(std::string(kNoSuchPlan));
    // The scan of the agents' own logs comes with the chat library.
    co_return std::unexpected(std::string("The last seven days are not available in this version"));
}

}  // namespace qv
