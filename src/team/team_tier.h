// The tiers of team work: how hard a task is, which decides the model and
// the thought level its turns get.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

enum class TeamTier : std::uint8_t { Think, Code, Quick };

// Always in this order, which is also the order of the settings' tiers.
inline constexpr std::array<TeamTier, 3> kTeamTiers = {TeamTier::Think, TeamTier::Code, TeamTier::Quick};

// "think", "code" or "quick".
[[nodiscard]] constexpr std::string_view team_tier_text(TeamTier tier) {
    switch (tier) {
    case TeamTier::Think: return "think";
    case TeamTier::Code: return "code";
    case TeamTier::Quick: return "quick";
    }
    return "code";
}

// The tier that a text names exactly; none for any other text.
[[nodiscard]] constexpr std::optional<TeamTier> team_tier_of(std::string_view text) {
    for (TeamTier tier : kTeamTiers)
        if (team_tier_text(tier) == text) return tier;
    return std::nullopt;
}

}  // namespace qv
