// Which model drives the screen for the persona: the list on offer, the
// pick from the settings, the warm-up of the helper for that pick, the one
// slot that lets a single screen job run at a time, and the point of a
// command line.
#pragma once

#include "core/chat_records.h"
#include "screen/model/model_list.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace qv {

struct App;

// The cached model groups when set, else models.json, else an empty array.
[[nodiscard]] json::value read_persona_groups(App& app);

// The `pemmo_model` setting, or on "auto" (or nothing) the last speed test's
// winner, or Haiku; an id no longer offered is used as it reads.
[[nodiscard]] PemmoModel pemmo_model_pick(App& app);

// The pick a helper call runs with; fast is never on for the screen.
[[nodiscard]] Pick helper_pick(const PemmoModel& model);

// Readies the helper for the current pick, so that a job's first step does
// not wait for it; the outcome is dropped.
boost::asio::awaitable<void> warm_screen_helper(std::shared_ptr<App> app);

// {offered, pick, winner, uses, last, starts}: the answer of every model command.
[[nodiscard]] json::object pemmo_models_answer(App& app);

// Held by the one screen job (a persona job or a speed test) that runs in the
// whole program; the slot is free again when the permit is destroyed.
class ScreenJobPermit {
public:
    ScreenJobPermit(ScreenJobPermit&& other) noexcept : m_held(std::exchange(other.m_held, false)) {}
    ScreenJobPermit& operator=(ScreenJobPermit&& other) noexcept;
    ScreenJobPermit(const ScreenJobPermit&) = delete;
    ScreenJobPermit& operator=(const ScreenJobPermit&) = delete;
    ~ScreenJobPermit();

private:
    friend std::optional<ScreenJobPermit> try_take_screen_job_slot();
    ScreenJobPermit() = default;
    void release();

    bool m_held = true;
};

// Never waits: none when another screen job holds the slot.
[[nodiscard]] std::optional<ScreenJobPermit> try_take_screen_job_slot();

// The refusal of a second screen job.
inline constexpr std::string_view kScreenJobBusyText = "Pemmo is already working in another chat. Stop it there first.";

// The point of the first command of the text when it is a move, a click or a
// double click; none for any other command, a bad line or no command.
[[nodiscard]] std::optional<std::pair<std::int32_t, std::int32_t>> first_action_point(std::string_view line);

}  // namespace qv
