// Team mode's settings (which company to try first for each kind of work,
// and how many tasks run at once), the choice of company and model for a
// kind of work, and the team turn: one answer through the answer runner on
// the company's plan that moves on when a plan is out of usage.
#pragma once

#include "core/chat_records.h"
#include "core/news.h"
#include "core/store.h"
#include "core/turn_error.h"
#include "team/team_jobs.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace asio = boost::asio;

// The companies, in their default order.
inline constexpr std::array<std::string_view, 3> kTeamCompanies = {"claude", "codex", "gemini"};

struct TeamSettings {
    // Per tier of kTeamTiers, in that order: every company, the stored ones first.
    std::array<std::vector<std::string>, kTeamTiers.size()> order;
    std::uint32_t parallel = 3;  // 1 to 3

    [[nodiscard]] const std::vector<std::string>& order_for(TeamTier tier) const;
};

// The settings key `team` as read: a stored order keeps its companies and
// gets the missing ones at its end; a missing or wrong value is the default.
[[nodiscard]] TeamSettings read_team_settings(Store& store);
// {order, parallel} as the pages see it.
[[nodiscard]] json::object team_settings_json(const TeamSettings& settings);

// The page's order, tier to companies, as it was sent.
struct TeamOrder {
    json::object tiers;
};
template <>
struct JsonRead<TeamOrder> {
    static std::expected<TeamOrder, std::string> read(const json::value& value);
};

// Checks the order ("That order is not valid"), clamps `parallel` to 1..3
// and saves {order, parallel} as the key `team` under the Store lock.
[[nodiscard]] std::expected<void, std::string> save_team_settings(Store& store, const TeamOrder& order,
                                                                  std::uint64_t parallel);

struct TeamChoice {
    std::string company;
    std::string model;
    std::optional<std::string> level;
    bool fast = false;
};

// The first company of `order`, not skipped, whose group in the model list
// has a model for the tier's words, with the tier's level when the model
// takes it, else the model's own. None when no company gives one.
[[nodiscard]] std::optional<TeamChoice> choose_tier_model(const json::value& models, TeamTier tier,
                                                          const std::vector<std::string>& order,
                                                          const std::set<std::string, std::less<>>& skipped);

struct TeamTurn {
    std::string text;  // every `text` news value of the turn, joined
    TeamChoice choice;
};

struct TeamTurnRequest {
    std::optional<std::string> folder;  // the task copy for a worker; none for the planner and reviewer
    TeamContext team;
    TeamTier tier = TeamTier::Code;
    std::string pane;
    std::vector<Message> messages;
    std::string role;  // "planner", "worker" or "reviewer": where the usage is booked
    std::optional<TeamChoice> preferred;
    std::optional<std::string> task;  // a worker's task, which records the choice, usage and moves
};

// One team turn, moved to the next company whenever a plan runs out of
// usage (each such company is skipped for the rest of the job). Sends
// {end: {pane, error}} after every turn. Fails with "Stopped", the turn's
// own error, or "No company has usage left for {tier} work..." when no
// company is left.
[[nodiscard]] asio::awaitable<std::expected<TeamTurn, TurnError>> pick_team_model(TeamTurnRequest request);

// A turn's answer text as its news arrives; shared by the sink and the turn.
struct TeamTurnText {
    std::mutex lock;
    std::string text;
};

// The extra news sink of a team turn: collects the answer's text and books
// each usage report on the job's role and the task, sending the snapshot at
// most once per kUsageSnapshotGap.
[[nodiscard]] NewsSink add_team_usage(TeamContext team, std::string role, std::optional<std::string> task,
                                      std::shared_ptr<TeamTurnText> text);

// A usage snapshot goes out only when more than this has passed since the last one.
inline constexpr auto kUsageSnapshotGap = std::chrono::milliseconds(300);

}  // namespace qv
